/*
 * Looks up a request header by linear scan, ignoring case.
 */
#include "Request.h"

#include "Http1.h"

namespace host {

std::string SRequest::Header(const char* pszName) const {
    for (const auto& [strName, strValue] : headers) {
        if (CHttp1::EqualsNoCase(strName, pszName)) {
            return strValue;
        }
    }
    // A header sent with an empty value looks the same.
    return {};
}

}  // namespace host

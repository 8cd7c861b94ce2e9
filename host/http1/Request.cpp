#include "Request.h"

#include <strings.h>

namespace host {

std::string SRequest::Header(const char* pszName) const {
    for (const auto& [strName, strValue] : headers) {
        if (strcasecmp(strName.c_str(), pszName) == 0) {
            return strValue;
        }
    }
    return {};
}

}  // namespace host

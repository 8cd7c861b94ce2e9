#include "HeaderLine.h"

bool SplitHeaderLine(const CByteString& strLine, CByteString& strName, CByteString& strValue) {
    const size_t nColon = strLine.Find(':');
    if (nColon == CByteString::npos) {
        return false;
    }
    strName = strLine.Left(nColon);
    strName.TrimRight();
    strValue = strLine.Mid(nColon + 1);
    strValue.TrimLeft();
    return true;
}

bool ParseContentLength(const CByteString& strValue, uint32_t& dwLength) {
    std::string_view value = strValue.View();
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    if (value.empty()) {
        return false;
    }
    uint64_t nValue = 0;
    for (const char ch : value) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        nValue = nValue * 10 + static_cast<uint64_t>(ch - '0');
        if (nValue > UINT32_MAX) {
            return false;
        }
    }
    dwLength = static_cast<uint32_t>(nValue);
    return true;
}

/*
 * Takes header lines and values apart for the relay and reports unusable input by returning false.
 * Callers should read an output only after true, since ParseContentLengthList may have written to
 * its own before it fails.
 */
#include "HeaderLine.h"

#include "Http1.h"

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
    while (!value.empty() && CHttp1::IsOptionalWhiteSpace(value.back())) {
        value.remove_suffix(1);
    }
    uint64_t nValue = 0;
    // The limit keeps the value within 32 bits, so the cast below loses nothing.
    if (!CHttp1::ParseDigits(value, UINT32_MAX, nValue)) {
        return false;
    }
    dwLength = static_cast<uint32_t>(nValue);
    return true;
}

bool ParseContentLengthList(const CByteString& strValue, uint32_t& dwLength) {
    bool bValid = true;
    bool bFirst = true;
    // Each element is compared with the one before: "5, 5" yields 5, while "5, 6" fails at the
    // second. Once bValid is false it stays so.
    CHttp1::ForEachListElement(strValue.View(), [&](std::string_view element) {
        uint32_t dwElement = 0;
        bValid = bValid && ParseContentLength(CByteString(element), dwElement) &&
                 (bFirst || dwElement == dwLength);
        dwLength = dwElement;
        bFirst = false;
    });
    return bValid;
}

bool PromoteToHttps(CByteString& strValue, std::string_view host) {
    static constexpr std::string_view kHttp = "http://";
    const std::string_view value = strValue.View();
    if (host.empty() || !CHttp1::StartsWithNoCase(value, kHttp)) {
        return false;
    }
    const std::string_view rest = value.substr(kHttp.size());
    const std::string_view authority = CHttp1::UriAuthority(rest);
    if (authority.size() != host.size() || CByteString(authority).CompareNoCase(host) != 0) {
        return false;
    }
    // Built apart from strValue, because rest still points into its bytes until the assignment.
    CByteString strPromoted("https://");
    strPromoted.Append(rest);
    strValue = strPromoted;
    return true;
}

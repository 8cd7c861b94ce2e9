#include "RequestBuilder.h"

#include <string>

#include "Http1.h"

namespace {
bool IsOptionalWhiteSpace(char ch) {
    return ch == ' ' || ch == '\t';
}

std::string_view TrimOptionalWhiteSpace(std::string_view text) {
    while (!text.empty() && IsOptionalWhiteSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsOptionalWhiteSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool EqualsNoCase(std::string_view text, std::string_view ascii) {
    return text.size() == ascii.size() && CByteString(text).CompareNoCase(ascii) == 0;
}

// The value of a line whose name is exactly Connection (any letter case).
bool ConnectionValue(std::string_view line, std::string_view& value) {
    const size_t nColon = line.find(':');
    if (nColon == std::string_view::npos || !EqualsNoCase(line.substr(0, nColon), "Connection")) {
        return false;
    }
    value = line.substr(nColon + 1);
    return true;
}

bool IsTokenChar(char ch) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool NeedsEncoding(unsigned char ch) {
    return ch <= 0x20 || ch >= 0x7F;
}
}  // namespace

bool CRequestBuilder::IsHttpToken(std::string_view method) {
    if (method.empty()) {
        return false;
    }
    for (const char ch : method) {
        if (!IsTokenChar(ch)) {
            return false;
        }
    }
    return true;
}

void CRequestBuilder::AppendTarget(CByteString& strOut, std::string_view target) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : target) {
        const auto byte = static_cast<unsigned char>(ch);
        if (NeedsEncoding(byte)) {
            const char encoded[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
            strOut.Append(encoded, sizeof(encoded));
        } else {
            strOut.AppendChar(ch);
        }
    }
}

CByteString CRequestBuilder::BuildRequestLine(std::string_view method, std::string_view path,
                                              std::string_view query, bool bHttp10) {
    CByteString strLine;
    strLine.Reserve(method.size() + path.size() + query.size() + 16);
    strLine.Append(method);
    strLine.AppendChar(' ');
    AppendTarget(strLine, path);
    strLine.AppendChar('?');
    AppendTarget(strLine, query);
    strLine.Append(bHttp10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    return strLine;
}

bool CRequestBuilder::IsKeepAliveLine(std::string_view line) {
    std::string_view value;
    return ConnectionValue(line, value) &&
           EqualsNoCase(TrimOptionalWhiteSpace(value), "keep-alive");
}

size_t CRequestBuilder::RemoveKeepAliveLines(CByteString& strBlock) {
    const std::string_view block = strBlock.View();
    std::string strKept;
    size_t nRemoved = 0;
    size_t nStart = 0;
    CHttp1::ForEachLine(block, [&](std::string_view line, bool bLineEnd) {
        const size_t nLength = line.size() + (bLineEnd ? 2 : 0);
        if (bLineEnd && IsKeepAliveLine(line)) {
            if (nRemoved++ == 0) {
                strKept.assign(block.substr(0, nStart));
            }
        } else if (nRemoved != 0) {
            strKept.append(block.substr(nStart, nLength));
        }
        nStart += nLength;
    });
    if (nRemoved != 0) {
        strBlock = CByteString(strKept);
    }
    return nRemoved;
}

bool CRequestBuilder::HasCloseOption(std::string_view block) {
    bool bClose = false;
    CHttp1::ForEachLine(block, [&](std::string_view line, bool /*bLineEnd*/) {
        std::string_view value;
        if (!ConnectionValue(line, value)) {
            return;
        }
        while (!bClose) {
            const size_t nComma = value.find(',');
            bClose = EqualsNoCase(TrimOptionalWhiteSpace(value.substr(0, nComma)), "close");
            if (nComma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(nComma + 1);
        }
    });
    return bClose;
}

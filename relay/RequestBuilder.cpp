#include "RequestBuilder.h"

#include <string>

namespace {
constexpr std::string_view kKeepAliveLine = "Connection: Keep-Alive\r\n";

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
                                              std::string_view query) {
    CByteString strLine;
    strLine.Reserve(method.size() + path.size() + query.size() + 16);
    strLine.Append(method);
    strLine.AppendChar(' ');
    AppendTarget(strLine, path);
    strLine.AppendChar('?');
    AppendTarget(strLine, query);
    strLine.Append(" HTTP/1.1\r\n");
    return strLine;
}

size_t CRequestBuilder::RemoveKeepAliveLines(CByteString& strBlock) {
    const std::string_view block = strBlock.View();
    std::string strKept;
    size_t nRemoved = 0;
    size_t nStart = 0;
    while (nStart < block.size()) {
        const size_t nEnd = block.find("\r\n", nStart);
        const size_t nNext = nEnd == std::string_view::npos ? block.size() : nEnd + 2;
        const std::string_view line = block.substr(nStart, nNext - nStart);
        if (line == kKeepAliveLine) {
            if (nRemoved++ == 0) {
                strKept.assign(block.substr(0, nStart));
            }
        } else if (nRemoved != 0) {
            strKept.append(line);
        }
        nStart = nNext;
    }
    if (nRemoved != 0) {
        strBlock = CByteString(strKept);
    }
    return nRemoved;
}

/*
 * Turns a scenario file into request plans, and converts between raw bytes and hex text. Load goes
 * line by line and keeps a pointer to the plan being filled: a request line opens a plan, the
 * lines after it fill it, and end closes it. The first line found bad stops the load with its
 * number in the error text. Plans read up to then stay in m_requests, so a caller must go by the
 * return value.
 */
#include "Scenario.h"

#include <fstream>
#include <sstream>

namespace {
int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}
}  // namespace

// Two digits make one byte: "4a" is 4 and 10, so (4 << 4) | 10 = 74. An odd length gives no bytes
// at all, and a bad digit stops the loop after its pair, so the result counts only when bValid
// comes back true. Empty text is valid and gives an empty string.
std::string CScenario::FromHex(const std::string& strHex, bool& bValid) {
    std::string strBytes;
    bValid = strHex.size() % 2 == 0;
    for (size_t i = 0; bValid && i < strHex.size(); i += 2) {
        const int nHigh = HexValue(strHex[i]);
        const int nLow = HexValue(strHex[i + 1]);
        bValid = nHigh >= 0 && nLow >= 0;
        strBytes.push_back(static_cast<char>((nHigh << 4) | nLow));
    }
    return strBytes;
}

std::string CScenario::ToHex(const std::string& strBytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string strHex;
    strHex.reserve(strBytes.size() * 2);
    for (const char ch : strBytes) {
        // Through unsigned char, since a negative char would index before kDigits; byte 0xE9 gives
        // 14 and 9, hence "e9".
        const auto nByte = static_cast<unsigned char>(ch);
        strHex.push_back(kDigits[nByte >> 4]);
        strHex.push_back(kDigits[nByte & 0x0F]);
    }
    return strHex;
}

// One keyword per line: "request NAME", "var NAME HEX", "fail NAME CODE",
// "body HEX", "total N", "available N", "readpiece N", "failwrite N", "end".
bool CScenario::Load(const char* pszPath, std::string& strError) {
    std::ifstream file(pszPath, std::ios::binary);
    if (!file) {
        strError = std::string("cannot open ") + pszPath;
        return false;
    }
    std::string strLine;
    SRequestPlan* pCurrent = nullptr;
    for (unsigned nLine = 1; std::getline(file, strLine); ++nLine) {
        std::istringstream fields(strLine);
        std::string strKey;
        std::string strName;
        std::string strValue;
        fields >> strKey;
        bool bValid = true;
        if (strKey.empty()) {
            continue;
        }
        if (strKey == "request") {
            m_requests.emplace_back();
            // Taken afresh after each emplace_back, which may move the plans and leave an older
            // pointer dangling.
            pCurrent = &m_requests.back();
            bValid = static_cast<bool>(fields >> pCurrent->strName);
        } else if (pCurrent == nullptr) {
            bValid = false;
        } else if (strKey == "var") {
            bValid = static_cast<bool>(fields >> strName);
            fields >> strValue;  // an empty value has no hex text
            pCurrent->variables[strName] = FromHex(strValue, bValid);
        } else if (strKey == "fail") {
            DWORD dwCode = 0;
            bValid = static_cast<bool>(fields >> strName >> dwCode);
            pCurrent->failures[strName] = dwCode;
        } else if (strKey == "body") {
            fields >> strValue;
            pCurrent->strBody = FromHex(strValue, bValid);
        } else if (strKey == "total") {
            // Numbers are read as decimal, so 0xFFFFFFFF has to be written 4294967295. The flag
            // tells an explicit total of 0 from no total line.
            bValid = static_cast<bool>(fields >> pCurrent->dwTotalBytes);
            pCurrent->bTotalGiven = true;
        } else if (strKey == "available") {
            bValid = static_cast<bool>(fields >> pCurrent->dwAvailable);
        } else if (strKey == "readpiece") {
            // Zero is refused because ReadClient would then give no bytes, which means the end of
            // the body.
            bValid =
                static_cast<bool>(fields >> pCurrent->dwReadPiece) && pCurrent->dwReadPiece != 0;
        } else if (strKey == "failwrite") {
            bValid = static_cast<bool>(fields >> pCurrent->nFailingWrite);
        } else if (strKey == "end") {
            pCurrent = nullptr;
        } else {
            bValid = false;
        }
        if (!bValid) {
            strError = "bad scenario line " + std::to_string(nLine) + ": " + strLine;
            return false;
        }
    }
    // A plan still open here means the last end line is missing, as in a file cut short.
    if (pCurrent != nullptr) {
        strError = "scenario ends inside request " + pCurrent->strName;
        return false;
    }
    return true;
}

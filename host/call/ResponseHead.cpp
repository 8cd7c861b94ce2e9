#include "ResponseHead.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Http1.h"

namespace host {

namespace {
constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr std::string_view kConnection = "connection:";
constexpr std::string_view kClose = "close";
// m_nNameMatched for a line that is no Connection field.
constexpr int kOtherField = -1;

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

size_t CResponseHead::Scan(const char* pData, size_t nSize) {
    const size_t nKeep = std::min(nSize, m_statusLine.size() - m_nStatusLineSize);
    std::memcpy(m_statusLine.data() + m_nStatusLineSize, pData, nKeep);
    m_nStatusLineSize += nKeep;
    for (size_t i = 0; i < nSize && m_nEndMatched < kEndSize; ++i) {
        const char c = pData[i];
        if (c == kHeadEnd[m_nEndMatched]) {
            ++m_nEndMatched;
        } else {
            m_nEndMatched = c == '\r' ? 1 : 0;
        }
        if (m_bPastStatusLine) {
            ScanFieldByte(c);
        } else if (c == '\n') {
            m_bPastStatusLine = true;
        }
        if (m_nEndMatched == kEndSize) {
            return i + 1;
        }
    }
    return kNotEnded;
}

void CResponseHead::ScanFieldByte(char c) {
    const auto nName = static_cast<int>(kConnection.size());
    if (m_nNameMatched == nName) {
        // The value: a list of elements (RFC 9110 §7.6.1), "close" one of them?
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            m_bSaysClose = m_bSaysClose || m_nTokenMatched == static_cast<int>(kClose.size());
            m_nTokenMatched = 0;
        } else if (m_nTokenMatched >= 0 && m_nTokenMatched < static_cast<int>(kClose.size()) &&
                   Lower(c) == kClose[static_cast<size_t>(m_nTokenMatched)]) {
            ++m_nTokenMatched;
        } else {
            m_nTokenMatched = -1;
        }
    } else if (m_nNameMatched != kOtherField) {
        m_nNameMatched = Lower(c) == kConnection[static_cast<size_t>(m_nNameMatched)]
                             ? m_nNameMatched + 1
                             : kOtherField;
    }
    if (c == '\n') {
        m_nNameMatched = 0;
        m_nTokenMatched = 0;
    }
}

unsigned CResponseHead::StatusCode() const {
    // The status line as far as it came: its line end is no part of it.
    const std::string_view start(m_statusLine.data(), m_nStatusLineSize);
    return static_cast<unsigned>(
        CHttp1::ParseStatusCode(start.substr(0, start.find_first_of("\r\n"))));
}

}  // namespace host

#include "ResponseHead.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Http1.h"

namespace host {

namespace {
constexpr char kHeadEnd[] = "\r\n\r\n";
// How a Connection field line begins, in any letter case.
constexpr std::string_view kConnectionField = "Connection:";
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
    if (c == '\n') {
        // The line whole, without its CR: does its Connection list "close"?
        std::string_view line(m_fieldLine.data(), m_nFieldLineSize);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        std::string_view name;
        std::string_view value;
        if (!m_bOtherLine && CHttp1::SplitFieldLine(line, name, value) &&
            CHttp1::HasListElement(value, "close")) {
            m_bSaysClose = true;
        }
        m_nFieldLineSize = 0;
        m_bOtherLine = false;
        return;
    }
    if (m_bOtherLine) {
        return;
    }
    if (m_nFieldLineSize == m_fieldLine.size()) {
        m_bOtherLine = true;
        return;
    }
    m_fieldLine[m_nFieldLineSize++] = c;
    // A line whose first bytes are not those of "Connection:" is another field.
    const std::string_view line(m_fieldLine.data(), m_nFieldLineSize);
    m_bOtherLine =
        !CHttp1::StartsWithNoCase(kConnectionField, line.substr(0, kConnectionField.size()));
}

unsigned CResponseHead::StatusCode() const {
    // The status line as far as it came: its line end is no part of it.
    const std::string_view start(m_statusLine.data(), m_nStatusLineSize);
    return static_cast<unsigned>(
        CHttp1::ParseStatusCode(start.substr(0, start.find_first_of("\r\n"))));
}

}  // namespace host

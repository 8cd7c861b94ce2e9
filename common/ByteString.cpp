/*
 * Searches, replaces, trims and compares text that may mix one- and two-byte characters. A trail
 * byte can have the same value as an ASCII character, so the walks start at the front and step by
 * CCodePage::CharLength; starting in the middle could split a character. Results thus depend on
 * the lead bytes in force at the time.
 */
#include "ByteString.h"

#include "CodePage.h"

namespace {
char FoldAsciiLetter(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}
}  // namespace

bool CByteString::IsWhiteSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

size_t CByteString::Find(char ch) const {
    const char* p = m_str.data();
    const size_t nLength = m_str.size();
    for (size_t i = 0; i < nLength; i += CCodePage::CharLength(p, nLength, i)) {
        // The length test keeps a lead byte from matching on its own.
        if (p[i] == ch && CCodePage::CharLength(p, nLength, i) == 1) {
            return i;
        }
    }
    return npos;
}

size_t CByteString::Replace(std::string_view strOld, std::string_view strNew) {
    // An empty pattern would match at every position without moving i, and the loop would never
    // end.
    if (strOld.empty()) {
        return 0;
    }
    std::string strResult;
    size_t nReplaced = 0;
    const char* p = m_str.data();
    const size_t nLength = m_str.size();
    size_t i = 0;
    while (i < nLength) {
        if (std::string_view(m_str).substr(i, strOld.size()) == strOld) {
            // Copying starts at the first match, so text without one is left untouched. Replacing
            // "--" by "+" in "a--b" copies "a", adds "+", then "b".
            if (nReplaced == 0) {
                strResult.reserve(nLength);
                strResult.assign(m_str, 0, i);
            }
            strResult.append(strNew);
            // Continues after the match, so inserted text is never searched again.
            i += strOld.size();
            ++nReplaced;
            continue;
        }
        const size_t nChar = CCodePage::CharLength(p, nLength, i);
        if (nReplaced != 0) {
            strResult.append(p + i, nChar);
        }
        i += nChar;
    }
    if (nReplaced != 0) {
        m_str.swap(strResult);
    }
    return nReplaced;
}

void CByteString::TrimLeft() {
    size_t i = 0;
    while (i < m_str.size() && CCodePage::CharLength(m_str.data(), m_str.size(), i) == 1 &&
           IsWhiteSpace(m_str[i])) {
        ++i;
    }
    m_str.erase(0, i);
}

void CByteString::TrimRight() {
    // Walk forward so a trail byte is never mistaken for white space.
    const char* p = m_str.data();
    const size_t nLength = m_str.size();
    size_t nKeep = 0;
    for (size_t i = 0; i < nLength;) {
        const size_t nChar = CCodePage::CharLength(p, nLength, i);
        i += nChar;
        // nKeep is the end of the last character that is not white space: for "ab  " it stays at
        // 2.
        if (nChar != 1 || !IsWhiteSpace(p[i - 1])) {
            nKeep = i;
        }
    }
    m_str.resize(nKeep);
}

int CByteString::CompareNoCase(std::string_view sv) const {
    const char* p = m_str.data();
    const size_t nLength = m_str.size();
    size_t i = 0;
    while (i < nLength && i < sv.size()) {
        const size_t nChar = CCodePage::CharLength(p, nLength, i);
        for (size_t k = 0; k < nChar && i + k < sv.size(); ++k) {
            // Only single bytes are folded, since a trail byte may look like a capital letter.
            const char a = nChar == 1 ? FoldAsciiLetter(p[i + k]) : p[i + k];
            const char b = nChar == 1 ? FoldAsciiLetter(sv[i + k]) : sv[i + k];
            if (a != b) {
                return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
            }
        }
        i += nChar;
    }
    if (nLength == sv.size()) {
        return 0;
    }
    // One text is the start of the other, and the shorter sorts first.
    return nLength < sv.size() ? -1 : 1;
}

uint32_t CByteString::ParseDecimal(std::string_view sv) {
    size_t i = 0;
    while (i < sv.size() && IsWhiteSpace(sv[i])) {
        ++i;
    }
    bool bNegative = false;
    if (i < sv.size() && (sv[i] == '+' || sv[i] == '-')) {
        bNegative = sv[i] == '-';
        ++i;
    }
    uint32_t dwValue = 0;
    for (; i < sv.size() && sv[i] >= '0' && sv[i] <= '9'; ++i) {
        // Unsigned arithmetic wraps by definition: "4294967297" gives 1, and "-1" ends as
        // 4294967295.
        dwValue = dwValue * 10u + static_cast<uint32_t>(sv[i] - '0');
    }
    return bNegative ? 0u - dwValue : dwValue;
}

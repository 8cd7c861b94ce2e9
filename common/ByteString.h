// Counted 8-bit text, used for every line, header and request piece. Bytes are
// kept as they came: no encoding conversion and no terminator needed inside.
// Searches, white-space tests and comparisons step over two-byte characters as
// the code page says.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CByteString {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    CByteString() = default;
    CByteString(const char* psz) : m_str(psz) {}
    CByteString(const char* pBytes, size_t nLength) : m_str(pBytes, nLength) {}
    explicit CByteString(std::string_view sv) : m_str(sv) {}

    void Append(const char* pBytes, size_t nLength) { m_str.append(pBytes, nLength); }
    void Append(std::string_view sv) { m_str.append(sv); }
    void Append(const char* psz) { m_str.append(psz); }
    void Append(const CByteString& str) { m_str.append(str.m_str); }
    void AppendChar(char ch) { m_str.push_back(ch); }

    // Index of the first character equal to ch, or npos.
    size_t Find(char ch) const;

    // Replaces every occurrence of strOld (letter case must match) and returns
    // how many there were.
    size_t Replace(std::string_view strOld, std::string_view strNew);

    void TrimLeft();
    void TrimRight();

    CByteString Left(size_t nCount) const { return CByteString(m_str.substr(0, nCount)); }
    CByteString Mid(size_t nFirst) const {
        return nFirst >= m_str.size() ? CByteString() : CByteString(m_str.substr(nFirst));
    }

    // Whole-text comparison ignoring ASCII letter case; 0 when equal.
    int CompareNoCase(std::string_view sv) const;

    bool IsEmpty() const { return m_str.empty(); }
    size_t GetLength() const { return m_str.size(); }
    const char* GetString() const { return m_str.c_str(); }
    std::string_view View() const { return m_str; }
    void Empty() { m_str.clear(); }
    void Truncate(size_t nLength) { m_str.resize(std::min(nLength, m_str.size())); }
    void Reserve(size_t nCapacity) { m_str.reserve(nCapacity); }

    bool operator==(const CByteString& other) const = default;

    static bool IsWhiteSpace(char ch);

    // The decimal number at the start of the text: leading white space, an
    // optional sign, digits up to the first other character; 0 when there are
    // none. Too large a number wraps at 32 bits, and a negative one becomes a
    // large unsigned count, as callers of this reading expect.
    static uint32_t ParseDecimal(std::string_view sv);

private:
    std::string m_str;
};

// What the host reads of a response's head as the extension writes it: the
// status line's first bytes (for the status code), where the head ends, and
// whether a Connection field says close. Byte by byte, across writes.
#pragma once

#include <array>
#include <cstddef>

namespace host {

class CResponseHead {
public:
    static constexpr size_t kNotEnded = static_cast<size_t>(-1);

    // The response's next bytes; the offset just past the head's blank line
    // when the head ends in them, else kNotEnded.
    size_t Scan(const char* pData, size_t nSize);
    bool Ended() const { return m_nEndMatched == kEndSize; }
    // Bytes "\r\n\r" of the head's end came, its last line feed not yet.
    bool AtBlankLine() const { return m_nEndMatched == kEndSize - 1; }
    bool SaysClose() const { return m_bSaysClose; }
    unsigned StatusCode() const;

private:
    static constexpr unsigned kEndSize = 4;  // CR LF CR LF
    void ScanFieldByte(char c);

    // The response's first bytes, where its status code is read.
    std::array<char, 32> m_statusLine{};
    size_t m_nStatusLineSize = 0;
    unsigned m_nEndMatched = 0;  // bytes of CR LF CR LF seen so far
    bool m_bPastStatusLine = false;
    // The field line being read, kept while it may be a Connection field (a
    // longer one is taken for not saying close); m_bOtherLine once it is not.
    static constexpr size_t kFieldLineMax = 256;
    std::array<char, kFieldLineMax> m_fieldLine{};
    size_t m_nFieldLineSize = 0;
    bool m_bOtherLine = false;
    bool m_bSaysClose = false;
};

}  // namespace host

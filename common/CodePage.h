// Which bytes start a two-byte character. Under a double-byte code page a lead
// byte and the byte after it are one character, so the trail byte is never
// taken for a colon, white space or a letter. Windows follows the process's
// ANSI code page; elsewhere every byte stands alone unless a table is selected.
#pragma once

#include <array>
#include <cstddef>

class CCodePage {
public:
    static bool IsLeadByte(unsigned char ch);

    // Length of the character that starts at pText[nPos], 1 or 2 bytes; a lead
    // byte at the very end stands alone.
    static size_t CharLength(const char* pText, size_t nLength, size_t nPos);

    // Selects lead-byte ranges (pairs of first and last byte); an empty list
    // returns to single bytes. Not for use while requests run.
    static void SelectLeadByteRanges(const std::array<unsigned char, 2>* pRanges, size_t nCount);
};

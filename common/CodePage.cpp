/*
 * Decides whether a character takes one or two bytes, using a selected lead-byte table or, without
 * one, the system's code page on Windows and single bytes elsewhere.
 */
#include "CodePage.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {
std::array<bool, 256> g_leadBytes{};
bool g_bTableSelected = false;
}  // namespace

bool CCodePage::IsLeadByte(unsigned char ch) {
    if (g_bTableSelected) {
        return g_leadBytes[ch];
    }
#ifdef _WIN32
    return IsDBCSLeadByte(ch) != FALSE;
#else
    return false;
#endif
}

size_t CCodePage::CharLength(const char* pText, size_t nLength, size_t nPos) {
    // A lead byte at the very end counts as one, so a walk never steps past the text.
    if (nPos + 1 < nLength && IsLeadByte(static_cast<unsigned char>(pText[nPos]))) {
        return 2;
    }
    return 1;
}

void CCodePage::SelectLeadByteRanges(const std::array<unsigned char, 2>* pRanges, size_t nCount) {
    g_leadBytes.fill(false);
    for (size_t i = 0; i < nCount; ++i) {
        // Ranges include both ends; a counter wider than a byte lets one end at 255 without
        // looping forever.
        for (unsigned nByte = pRanges[i][0]; nByte <= pRanges[i][1]; ++nByte) {
            g_leadBytes[nByte] = true;
        }
    }
    g_bTableSelected = nCount != 0;
}

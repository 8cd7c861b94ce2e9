// The byte string operations, the decimal reader, the chunk-size reader and
// the header-line split, each against a plain model written from what they
// promise, under single-byte and double-byte code pages.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ByteString.h"
#include "CodePage.h"
#include "HeaderLine.h"
#include "Http1.h"
#include "ResponseBodyRelay.h"

namespace {

// Lead-byte ranges shaped like real double-byte code pages.
constexpr std::array<std::array<unsigned char, 2>, 2> kShiftJisLike = {
    {{0x81, 0x9F}, {0xE0, 0xFC}}};
// Both ends belong to the range, so 0x80 and 0xFF remain single-byte characters.
constexpr std::array<std::array<unsigned char, 2>, 1> kGbkLike = {{{0x81, 0xFE}}};

// The model's own lead-byte table, indexed by unsigned byte value. SelectCodePage rebuilds it for
// each input, so nothing carries over from the run before.
std::array<bool, 256> g_modelLeads{};

// Gives CCodePage and the model the same ranges. It has to run before any string is compared, or
// the two would split characters differently.
void SelectCodePage(unsigned nChoice) {
    g_modelLeads.fill(false);
    // A generic lambda, because the two range tables differ in length and so in type.
    const auto select = [](const auto& ranges) {
        CCodePage::SelectLeadByteRanges(ranges.data(), ranges.size());
        for (const auto& range : ranges) {
            for (unsigned n = range[0]; n <= range[1]; ++n) {
                g_modelLeads[n] = true;
            }
        }
    };
    switch (nChoice % 3) {
        case 0:
            CCodePage::SelectLeadByteRanges(nullptr, 0);
            break;
        case 1:
            select(kShiftJisLike);
            break;
        default:
            select(kGbkLike);
            break;
    }
}

// Aborting is what makes libFuzzer report the input as a crash and keep it.
[[noreturn]] void Fail(const char* pszWhat) {
    std::fprintf(stderr, "byte string disagrees with the model: %s\n", pszWhat);
    std::abort();
}

void Check(bool bOk, const char* pszWhat) {
    if (!bOk) {
        Fail(pszWhat);
    }
}

// Length of the character at nPos: a lead byte takes the next byte with it,
// unless it is the last byte.
size_t ModelCharLength(std::string_view s, size_t nPos) {
    // With 0x81 as a lead byte, 81 41 is one character of length 2, but a lone 81 at the end has
    // length 1. The cast keeps bytes above 0x7F from becoming negative indexes where char is
    // signed.
    return (nPos + 1 < s.size() && g_modelLeads[static_cast<unsigned char>(s[nPos])]) ? 2 : 1;
}

bool ModelIsSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

char ModelFold(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
}

// The pieces are views into s, so the bytes behind s must outlive the result. Together they cover
// s without gaps.
std::vector<std::string_view> ModelChars(std::string_view s) {
    std::vector<std::string_view> chars;
    for (size_t i = 0; i < s.size();) {
        const size_t n = ModelCharLength(s, i);
        chars.push_back(s.substr(i, n));
        i += n;
    }
    return chars;
}

// Returns a byte offset, not a character index. A trail byte never matches: with 0x81 as a lead
// byte, searching 81 3A 3A for a colon gives 2, not 1.
size_t ModelFind(std::string_view s, char ch) {
    size_t nPos = 0;
    for (std::string_view c : ModelChars(s)) {
        if (c.size() == 1 && c[0] == ch) {
            return nPos;
        }
        nPos += c.size();
    }
    return CByteString::npos;
}

std::string ModelTrimLeft(std::string_view s) {
    size_t nPos = 0;
    for (std::string_view c : ModelChars(s)) {
        if (c.size() != 1 || !ModelIsSpace(c[0])) {
            break;
        }
        nPos += 1;
    }
    return std::string(s.substr(nPos));
}

std::string ModelTrimRight(std::string_view s) {
    // Splitting has to start from the left, because a trail byte cannot be recognised from the
    // right. With 0x81 as a lead byte, the 20 in 81 20 belongs to a character and must not be
    // trimmed as a space.
    std::vector<std::string_view> chars = ModelChars(s);
    while (!chars.empty() && chars.back().size() == 1 && ModelIsSpace(chars.back()[0])) {
        chars.pop_back();
    }
    std::string strResult;
    for (std::string_view c : chars) {
        strResult += c;
    }
    return strResult;
}

bool ModelEqualNoCase(std::string_view a, std::string_view b) {
    const std::vector<std::string_view> charsA = ModelChars(a);
    const std::vector<std::string_view> charsB = ModelChars(b);
    if (charsA.size() != charsB.size()) {
        return false;
    }
    for (size_t i = 0; i < charsA.size(); ++i) {
        if (charsA[i].size() != charsB[i].size()) {
            return false;
        }
        // Case is folded for single bytes only. With 0x81 as a lead byte, 81 41 and 81 61 differ
        // although 41 and 61 alone are equal.
        if (charsA[i].size() == 1 ? ModelFold(charsA[i][0]) != ModelFold(charsB[i][0])
                                  : charsA[i] != charsB[i]) {
            return false;
        }
    }
    return true;
}

// Matches start only where a character starts, scanning left to right.
std::string ModelReplace(std::string_view s, std::string_view strOld, std::string_view strNew,
                         size_t& nCount) {
    nCount = 0;
    // An empty pattern would match everywhere without moving i forward, so the loop would never
    // end.
    if (strOld.empty()) {
        return std::string(s);
    }
    std::string strResult;
    for (size_t i = 0; i < s.size();) {
        if (s.substr(i).starts_with(strOld)) {
            strResult += strNew;
            // Scanning resumes after the match and does not look at the inserted text: replacing
            // "aa" with "a" in "aaa" gives "aa" and a count of 1.
            i += strOld.size();
            ++nCount;
        } else {
            const size_t n = ModelCharLength(s, i);
            strResult += s.substr(i, n);
            i += n;
        }
    }
    return strResult;
}

// Leading white space, a sign, digits; wrapping at 32 bits.
uint32_t ModelDecimal(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && ModelIsSpace(s[i])) {
        ++i;
    }
    bool bNegative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        // Steps over either sign, but only one: "--5" stops at the second sign and gives 0.
        bNegative = s[i++] == '-';
    }
    uint64_t nValue = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Masking at each step keeps the value below 2^32, so the next multiplication fits in 64
        // bits. "4294967296" wraps to 0.
        nValue = (nValue * 10 + static_cast<uint64_t>(s[i] - '0')) & 0xFFFFFFFFu;
    }
    // Negation is modulo 2^32: "-1" gives 0xFFFFFFFF, and the outer mask turns "-0" back into 0.
    return static_cast<uint32_t>(bNegative ? (0x100000000ull - nValue) & 0xFFFFFFFFu : nValue);
}

void CheckNumbers(std::string_view text) {
    const uint32_t dwDecimal = CByteString::ParseDecimal(text);
    Check(dwDecimal == ModelDecimal(text), "ParseDecimal");
    // The C library reads the same shape; where it does not overflow, its
    // result cut to 32 bits must agree too.
    const std::string strText(text);
    if (strText.find('\0') == std::string::npos) {
        // strtoull sets errno on overflow but does not clear it on success, so an old error would
        // skip the comparison.
        errno = 0;
        char* pEnd = nullptr;
        const unsigned long long nLibrary = std::strtoull(strText.c_str(), &pEnd, 10);
        if (errno == 0) {
            Check(dwDecimal == static_cast<uint32_t>(nLibrary), "ParseDecimal against strtoull");
        }
    }

    // Starts out different from dwModel, so a reader that reports success on "0" without storing a
    // value is caught.
    uint32_t dwHex = 0xDEADBEEF;
    const bool bHex = CResponseBodyRelay::ParseHexNumber(CByteString(text), dwHex);
    uint32_t dwModel = 0;
    // from_chars takes no leading space, sign or "0x" prefix, stops at the first non-digit and
    // fails above 32 bits. "1F;x" therefore counts as 0x1F, and the text after the digits is no
    // error.
    const auto [pEnd, eError] =
        std::from_chars(text.data(), text.data() + text.size(), dwModel, 16);
    (void)pEnd;
    Check(bHex == (eError == std::errc()), "ParseHexNumber accepts what from_chars does");
    if (bHex) {
        Check(dwHex == dwModel, "ParseHexNumber value");
    }
}

void CheckSplit(std::string_view line) {
    // The old contents reveal a split that appends to its outputs or leaves one unset. Without a
    // colon the outputs are not checked.
    CByteString strName = "stale";
    CByteString strValue = "stale";
    const bool bSplit = SplitHeaderLine(CByteString(line), strName, strValue);
    const size_t nColon = ModelFind(line, ':');
    Check(bSplit == (nColon != CByteString::npos), "SplitHeaderLine finds a colon");
    if (bSplit) {
        // Only the sides next to the colon are trimmed: "A : b " gives "A" and "b " with its
        // trailing space.
        Check(strName.View() == ModelTrimRight(line.substr(0, nColon)), "SplitHeaderLine name");
        Check(strValue.View() == ModelTrimLeft(line.substr(nColon + 1)), "SplitHeaderLine value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzedDataProvider provider(pData, nSize);
    SelectCodePage(provider.ConsumeIntegral<uint8_t>());
    const std::string strOld = provider.ConsumeRandomLengthString(8);
    const std::string strNew = provider.ConsumeRandomLengthString(8);
    const std::string strOther = provider.ConsumeRandomLengthString(64);
    const std::string strText = provider.ConsumeRemainingBytesAsString();
    const CByteString str(strText);

    // The pattern may be empty, and then there is no first byte to search for.
    if (!strOld.empty()) {
        Check(str.Find(strOld[0]) == ModelFind(strText, strOld[0]), "Find");
    }
    // The trims work in place, so they get copies and str stays intact for the later checks.
    CByteString strLeft = str;
    strLeft.TrimLeft();
    Check(strLeft.View() == ModelTrimLeft(strText), "TrimLeft");
    CByteString strRight = str;
    strRight.TrimRight();
    Check(strRight.View() == ModelTrimRight(strText), "TrimRight");

    size_t nModelCount = 0;
    const std::string strModel = ModelReplace(strText, strOld, strNew, nModelCount);
    CByteString strReplaced = str;
    Check(strReplaced.Replace(strOld, strNew) == nModelCount, "Replace count");
    Check(strReplaced.View() == strModel, "Replace result");

    // The length of strOther, 0 to 64, serves as the cut, so it can fall past the end of the text.
    // Left is then expected to give the whole text and Mid nothing; the model tests for that case
    // first because substr throws when the start lies beyond the end.
    const size_t nCut = strOther.size();
    Check(str.Left(nCut).View() == std::string_view(strText).substr(0, nCut), "Left");
    Check(str.Mid(nCut).View() == (nCut >= strText.size() ? std::string_view()
                                                          : std::string_view(strText).substr(nCut)),
          "Mid");

    const int nCompare = str.CompareNoCase(strOther);
    const int nReverse = CByteString(strOther).CompareNoCase(strText);
    Check((nCompare == 0) == ModelEqualNoCase(strText, strOther), "CompareNoCase equality");
    // Only the signs have to mirror each other; the sizes of the two results may differ.
    Check((nCompare < 0) == (nReverse > 0) && (nCompare > 0) == (nReverse < 0),
          "CompareNoCase order is antisymmetric");
    Check(str.CompareNoCase(strText) == 0, "CompareNoCase with itself");

    for (const std::string_view text : {std::string_view(strText), std::string_view(strOther)}) {
        CheckNumbers(text);
        CheckSplit(text);
    }
    // The pattern's bytes double as digit candidates. 'F' folds to 'f' and gives 15, while a byte
    // that is no hex digit must give -1.
    for (const char ch : strOld) {
        int nModel = -1;
        if (ch >= '0' && ch <= '9') {
            nModel = ch - '0';
        } else if (ModelFold(ch) >= 'a' && ModelFold(ch) <= 'f') {
            nModel = ModelFold(ch) - 'a' + 10;
        }
        Check(CHttp1::HexDigitValue(ch) == nModel, "HexDigitValue");
    }
    return 0;
}

/*
 * Checks and splits HTTP/1 text by scanning it byte by byte, with no state kept between calls. The
 * local helpers take a position and return the one just past what they matched, and the public
 * functions chain them: a chunk-size line passes its rest to the extension scan, and an authority
 * splits off its host before the port is read. Views handed out point into the caller's text, so
 * that text must outlive them. Parts may be half filled when a parser returns false, so they are
 * read only after true.
 */
#include "Http1.h"

namespace {
size_t SkipWhiteSpace(std::string_view text, size_t nPos) {
    while (nPos < text.size() && CHttp1::IsOptionalWhiteSpace(text[nPos])) {
        ++nPos;
    }
    return nPos;
}

// Returns nPos unchanged when no token starts there, which the callers take as a missing name or
// value.
size_t SkipToken(std::string_view text, size_t nPos) {
    while (nPos < text.size() && CHttp1::IsTokenChar(text[nPos])) {
        ++nPos;
    }
    return nPos;
}

// quoted-string: qdtext or quoted-pair up to the closing quote, from the
// opening one at nPos. Returns just past the closing quote, npos when it is bad.
size_t SkipQuotedString(std::string_view text, size_t nPos) {
    for (++nPos;; ++nPos) {
        if (nPos == text.size()) {
            return std::string_view::npos;  // unclosed
        }
        if (text[nPos] == '"') {
            return nPos + 1;
        }
        // The byte after a backslash cannot close the string, so "a\"b" ends at its last quote. It
        // still goes through the check below, so a control byte is refused even when escaped.
        if (text[nPos] == '\\') {
            if (++nPos == text.size()) {
                return std::string_view::npos;
            }
        }
        if (!CHttp1::IsFieldValueChar(text[nPos])) {
            return std::string_view::npos;
        }
    }
}

// BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ], from nPos.
// Returns where it ends, npos when it is bad.
size_t SkipChunkExtension(std::string_view text, size_t nPos) {
    // White space is accepted only when a ";" follows it, so blanks at the end of a chunk-size
    // line make the line bad.
    nPos = SkipWhiteSpace(text, nPos);
    if (nPos == text.size() || text[nPos] != ';') {
        return std::string_view::npos;
    }
    nPos = SkipWhiteSpace(text, nPos + 1);
    const size_t nNameEnd = SkipToken(text, nPos);
    if (nNameEnd == nPos) {
        return std::string_view::npos;
    }
    nPos = SkipWhiteSpace(text, nNameEnd);
    if (nPos == text.size() || text[nPos] != '=') {
        // Gives back the white space skipped while looking for "=", since it belongs to the next
        // extension: in ";a ;b" the first call returns 2 and the second starts at the space.
        return nNameEnd;  // a name alone
    }
    nPos = SkipWhiteSpace(text, nPos + 1);
    if (nPos < text.size() && text[nPos] == '"') {
        return SkipQuotedString(text, nPos);
    }
    const size_t nValueEnd = SkipToken(text, nPos);
    return nValueEnd == nPos ? std::string_view::npos : nValueEnd;
}

bool IsAlpha(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

char FoldLetter(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// reg-name: unreserved, sub-delims but the comma, and %XX escapes; not empty.
bool IsRegName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const char ch = name[i];
        if (ch == '%') {
            if (!CHttp1::IsPercentEscape(name, i)) {
                return false;
            }
            // Steps over the two digits, and the loop's own increment over the "%": in "a%2Fb" i
            // goes from 1 to 3, then to 4.
            i += 2;
            continue;
        }
        // A view made from a literal leaves out its terminating zero, so a NUL byte is not found
        // in it and is refused.
        if (!CHttp1::IsDigit(ch) && !IsAlpha(ch) &&
            std::string_view("-._~!$&'()*+;=").find(ch) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// [ ":" port ] after the host; an empty port leaves nPort unset.
bool ParsePort(std::string_view rest, std::optional<unsigned>& nPort) {
    static constexpr size_t kMaxPortDigits = 5;
    static constexpr unsigned kMaxPort = 65535;
    nPort.reset();
    if (rest.empty()) {
        return true;
    }
    // Catches text stuck to a bracketed host, as in "[::1]x".
    if (rest.front() != ':') {
        return false;
    }
    const std::string_view port = rest.substr(1);
    if (port.empty()) {
        return true;  // "host:" means the default port
    }
    uint64_t nValue = 0;
    // The length limit also bounds leading zeros: "00080" is port 80, while "000080" is refused.
    // 65536 has five digits and fails on the value.
    if (port.size() > kMaxPortDigits || !CHttp1::ParseDigits(port, kMaxPort, nValue)) {
        return false;
    }
    nPort = static_cast<unsigned>(nValue);
    return true;
}

// Four dotted decimal octets, none with a leading zero, each within 255.
bool IsIpv4Address(std::string_view text) {
    static constexpr unsigned kMaxOctet = 255;
    static constexpr unsigned kOctets = 4;
    unsigned nOctets = 0;
    unsigned nValue = 0;
    bool bDigitSeen = false;
    for (const char ch : text) {
        if (CHttp1::IsDigit(ch)) {
            // A second digit after a zero is a leading zero: "0" passes, "01" does not.
            if (bDigitSeen && nValue == 0) {
                return false;
            }
            nValue = nValue * 10 + static_cast<unsigned>(ch - '0');
            // Checked after each digit, so nValue never passes 2559 and cannot overflow however
            // long the text is.
            if (nValue > kMaxOctet) {
                return false;
            }
            // An octet is counted at its first digit; the increment runs only while bDigitSeen is
            // false.
            if (!bDigitSeen && ++nOctets > kOctets) {
                return false;
            }
            bDigitSeen = true;
        } else if (ch == '.' && bDigitSeen && nOctets < kOctets) {
            nValue = 0;
            bDigitSeen = false;
        } else {
            return false;
        }
    }
    return nOctets == kOctets && bDigitSeen;
}
}  // namespace

int CHttp1::ParseStatusCode(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") {
        return 0;
    }
    const size_t nSpace = line.find(' ');
    // Makes sure three bytes follow the space before they are read: "HTTP/1.1 204" has its space
    // at 8 and needs 12 bytes.
    if (nSpace == std::string_view::npos || line.size() < nSpace + 4) {
        return 0;
    }
    int nStatus = 0;
    for (size_t i = nSpace + 1; i < nSpace + 4; ++i) {
        if (!IsDigit(line[i])) {
            return 0;
        }
        nStatus = nStatus * 10 + (line[i] - '0');
    }
    // A fourth digit must not be dropped silently: "HTTP/1.1 2040" gives 0, not 204.
    if (line.size() > nSpace + 4 && line[nSpace + 4] != ' ') {
        return 0;
    }
    return nStatus;
}

bool CHttp1::ParseDigits(std::string_view text, uint64_t nMax, uint64_t& nValue) {
    if (text.empty()) {
        return false;
    }
    uint64_t nSoFar = 0;
    for (const char ch : text) {
        const auto nDigit = static_cast<uint64_t>(ch - '0');
        // Tests nSoFar * 10 + nDigit against nMax without computing it, so nothing overflows. With
        // nMax 65535 and nSoFar 6553, a 5 passes (limit 6553) and a 6 fails (limit 6552). The test
        // of nDigit against nMax comes first because nMax - nDigit would wrap below zero.
        if (!IsDigit(ch) || nDigit > nMax || nSoFar > (nMax - nDigit) / 10) {
            return false;
        }
        nSoFar = nSoFar * 10 + nDigit;
    }
    nValue = nSoFar;
    return true;
}

int CHttp1::HexDigitValue(char ch) {
    if (IsDigit(ch)) {
        return ch - '0';
    }
    const char chLower = FoldLetter(ch);
    if (chLower >= 'a' && chLower <= 'f') {
        return chLower - 'a' + 10;
    }
    return -1;
}

bool CHttp1::IsTokenChar(char ch) {
    return IsDigit(ch) || IsAlpha(ch) ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool CHttp1::IsToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char ch : text) {
        if (!IsTokenChar(ch)) {
            return false;
        }
    }
    return true;
}

bool CHttp1::IsVisibleChar(char ch) {
    static constexpr unsigned char kDelete = 0x7f;
    // Where char is signed, bytes from 0x80 up would be negative and compare below the space; as
    // unsigned they count as visible.
    const auto byte = static_cast<unsigned char>(ch);
    return byte > ' ' && byte != kDelete;
}

bool CHttp1::IsFieldValueChar(char ch) {
    return IsVisibleChar(ch) || IsOptionalWhiteSpace(ch);
}

std::string_view CHttp1::TrimOptionalWhiteSpace(std::string_view text) {
    while (!text.empty() && IsOptionalWhiteSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsOptionalWhiteSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool CHttp1::EqualsNoCase(std::string_view text, std::string_view other) {
    if (text.size() != other.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (FoldLetter(text[i]) != FoldLetter(other[i])) {
            return false;
        }
    }
    return true;
}

bool CHttp1::StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool CHttp1::HasListElement(std::string_view value, std::string_view element) {
    bool bFound = false;
    // The visitor cannot stop the walk, so bFound must hold on to a match while later elements are
    // visited.
    ForEachListElement(
        value, [&](std::string_view listed) { bFound = bFound || EqualsNoCase(listed, element); });
    return bFound;
}

bool CHttp1::IsBadLineByte(std::string_view text, size_t nPos) {
    const char ch = text[nPos];
    // Looks back one byte, so a caller that gets its text in pieces must keep the CR in the same
    // text as its LF; a LF at position 0 counts as bare.
    const bool bBareLf = ch == '\n' && (nPos == 0 || text[nPos - 1] != '\r');
    const bool bBareCr = ch == '\r' && nPos + 1 < text.size() && text[nPos + 1] != '\n';
    return ch == '\0' || bBareLf || bBareCr;
}

bool CHttp1::ParseRequestLine(std::string_view line, SRequestLine& parts) {
    const size_t nFirst = line.find(' ');
    if (nFirst == std::string_view::npos) {
        return false;
    }
    parts.strMethod = line.substr(0, nFirst);
    const std::string_view rest = line.substr(nFirst + 1);
    const size_t nSecond = rest.find(' ');
    if (nSecond == std::string_view::npos) {
        return false;  // no version: an HTTP/0.9 request
    }
    parts.strTarget = rest.substr(0, nSecond);
    // Takes everything after the second space, so a third space lands here and fails the length
    // check below. Two spaces in a row give an empty target instead.
    const std::string_view version = rest.substr(nSecond + 1);
    if (!IsToken(parts.strMethod) || parts.strTarget.empty()) {
        return false;
    }
    for (const char ch : parts.strTarget) {
        if (!IsVisibleChar(ch)) {
            return false;
        }
    }
    // The length is tested first, which makes the fixed positions valid to read; "HTTP/1.10" has
    // nine bytes and fails.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) ||
        version[6] != '.' || !IsDigit(version[7])) {
        return false;
    }
    parts.nMajor = static_cast<unsigned>(version[5] - '0');
    parts.nMinor = static_cast<unsigned>(version[7] - '0');
    return true;
}

bool CHttp1::IsFoldedLine(std::string_view line) {
    return !line.empty() && IsOptionalWhiteSpace(line.front());
}

bool CHttp1::SplitFieldLine(std::string_view line, std::string_view& name,
                            std::string_view& value) {
    const size_t nColon = line.find(':');
    if (nColon == std::string_view::npos) {
        return false;
    }
    // The name is left untrimmed, so "Host : a" gives "Host " with its space. Later colons stay in
    // the value: "Host: a:80" gives "a:80".
    name = line.substr(0, nColon);
    value = TrimOptionalWhiteSpace(line.substr(nColon + 1));
    return true;
}

bool CHttp1::HasFieldLineForm(std::string_view line) {
    const size_t nColon = line.find(':');
    // The test for a colon at 0 must come before the byte in front of the colon is read.
    return !IsFoldedLine(line) && nColon != std::string_view::npos && nColon != 0 &&
           !IsOptionalWhiteSpace(line[nColon - 1]);
}

bool CHttp1::IsChunkExtensions(std::string_view text) {
    for (size_t nPos = 0; nPos < text.size();) {
        // A good extension takes at least its ";" and one name byte, so the position moves on and
        // the loop ends.
        nPos = SkipChunkExtension(text, nPos);
        if (nPos == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool CHttp1::IsChunkSizeLine(std::string_view line, bool& bLast) {
    size_t nDigits = 0;
    while (nDigits < line.size() && IsHexDigit(line[nDigits])) {
        ++nDigits;
    }
    if (nDigits == 0) {
        return false;
    }
    // The size is never computed, so no number of digits can overflow it. The first byte other
    // than "0" is at 1 in "0a", inside its two digits, so it is not the last chunk; in "000;x" it
    // is at 3, past them.
    bLast = line.find_first_not_of('0') >= nDigits;
    return IsChunkExtensions(line.substr(nDigits));
}

std::string_view CHttp1::UriAuthority(std::string_view afterSlashes) {
    return afterSlashes.substr(0, afterSlashes.find_first_of("/?#"));
}

bool CHttp1::ParseAuthority(std::string_view text, SAuthority& authority) {
    std::string_view rest;
    // The brackets are needed to tell the address's own colons from the one before the port.
    if (!text.empty() && text.front() == '[') {
        const size_t nClose = text.find(']');
        if (nClose == std::string_view::npos || !IsIpv6Address(text.substr(1, nClose - 1))) {
            return false;
        }
        authority.strHost = text.substr(0, nClose + 1);
        rest = text.substr(nClose + 1);
    } else {
        const size_t nColon = text.find(':');
        authority.strHost = text.substr(0, nColon);
        // substr throws when its start is past the end, so a missing colon needs its own case.
        // With "a:80:90" the rest is ":80:90", which ParsePort refuses.
        rest = nColon == std::string_view::npos ? std::string_view() : text.substr(nColon);
        if (!IsRegName(authority.strHost)) {
            return false;
        }
    }
    return ParsePort(rest, authority.nPort);
}

bool CHttp1::IsIpv6Address(std::string_view text) {
    // Sixteen bytes in groups of two; "::" stands for at least one group of
    // zeros, and the last four bytes may be written as an IPv4 address.
    static constexpr size_t kBytes = 16;
    static constexpr size_t kMaxGroupDigits = 4;
    if (text.empty()) {
        return false;
    }
    size_t nPos = 0;
    if (text[0] == ':' && (text.size() < 2 || text[1] != ':')) {
        return false;
    }
    // Starts at the second colon of a leading "::", which the loop then reads as a gap because no
    // digits came before it.
    if (text[0] == ':') {
        nPos = 1;
    }
    size_t nBytes = 0;
    bool bGap = false;
    size_t nGroupStart = nPos;
    size_t nDigits = 0;
    while (nPos < text.size()) {
        const char ch = text[nPos++];
        if (IsHexDigit(ch)) {
            if (nDigits == kMaxGroupDigits) {
                return false;
            }
            ++nDigits;
            continue;
        }
        if (ch == ':') {
            // Remembers where the group starts, so that a later "." can have its digits read again
            // as decimal.
            nGroupStart = nPos;
            if (nDigits == 0) {
                if (bGap) {
                    return false;
                }
                bGap = true;
                continue;
            }
            // A single colon may not end the address: "1:" fails here, while "1::" goes on to its
            // gap.
            if (nPos == text.size() || nBytes + 2 > kBytes) {
                return false;
            }
            nBytes += 2;
            nDigits = 0;
            continue;
        }
        if (ch == '.' && nBytes + 4 <= kBytes && IsIpv4Address(text.substr(nGroupStart))) {
            nBytes += 4;
            nDigits = 0;
            break;
        }
        return false;
    }
    // The last group has no colon after it and is counted here.
    if (nDigits > 0) {
        if (nBytes + 2 > kBytes) {
            return false;
        }
        nBytes += 2;
    }
    if (bGap) {
        // Groups count two bytes each, so fewer than 16 leaves room for at least one group of
        // zeros; eight written groups plus a "::" fail.
        return nBytes < kBytes;
    }
    return nBytes == kBytes;
}

bool CHttp1::IsPercentEscape(std::string_view text, size_t nPos) {
    return nPos + 2 < text.size() && text[nPos] == '%' && IsHexDigit(text[nPos + 1]) &&
           IsHexDigit(text[nPos + 2]);
}

bool CHttp1::PercentDecode(std::string_view text, std::string& strOut) {
    strOut.clear();
    strOut.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!IsPercentEscape(text, i)) {
            strOut += text[i];
            continue;
        }
        // "%2F" gives 2 * 16 + 15 = 47, a "/". Output is not scanned again, so "%2541" becomes
        // "%41" and not "A".
        const int nByte = HexDigitValue(text[i + 1]) << 4 | HexDigitValue(text[i + 2]);
        if (nByte == 0) {
            return false;
        }
        strOut += static_cast<char>(nByte);
        i += 2;
    }
    return true;
}

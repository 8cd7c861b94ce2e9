/*
 * Reads a tab-separated text file of requests into rows with the status each is to get. Read takes
 * the file line by line, passes over comments and empty lines, hands limits lines to ReadLimits
 * and has Decode turn the request field of the others into raw bytes. Order in the file matters: a
 * row counts as one at the limits once a limits line has come before it. The first faulty line
 * ends the reading, and the rows stored up to then stay.
 */
#include "HostileRequests.h"

#include <charconv>
#include <fstream>

namespace host {

namespace {
// The whole text must be the number: empty text, a sign, a trailing letter or a value past 64 bits
// is refused.
bool ParseNumber(std::string_view text, uint64_t& nValue) {
    const auto [pEnd, eError] = std::from_chars(text.data(), text.data() + text.size(), nValue);
    return eError == std::errc() && pEnd == text.data() + text.size();
}

// The fields of a line, split at its tabs.
std::vector<std::string_view> SplitAtTabs(std::string_view line) {
    // The views point into the line, which must stay unchanged while they are used. Two tabs in a
    // row give an empty field between them.
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t nTab = line.find('\t');
        fields.push_back(line.substr(0, nTab));
        if (nTab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(nTab + 1);
    }
}
}  // namespace

// Reads one plain character or one escape at nPos and moves nPos past it. On failure neither nPos
// nor ch is changed.
bool CHostileRequests::DecodeByte(std::string_view text, size_t& nPos, char& ch) {
    if (nPos >= text.size()) {
        return false;
    }
    if (text[nPos] != '\\') {
        ch = text[nPos++];
        return true;
    }
    if (nPos + 1 >= text.size()) {
        return false;
    }
    const char chEscape = text[nPos + 1];
    if (chEscape == 'x') {
        uint64_t nByte = 0;
        const std::string_view hex = text.substr(nPos + 2, 2);
        const auto [pEnd, eError] = std::from_chars(hex.data(), hex.data() + hex.size(), nByte, 16);
        // Both digits must be there and be used: \x0a gives 10, while \x1g stops after one digit
        // and is refused.
        if (hex.size() != 2 || eError != std::errc() || pEnd != hex.data() + 2) {
            return false;
        }
        ch = static_cast<char>(nByte);
        nPos += 4;
        return true;
    }
    static constexpr std::string_view kNames = "rnt0\\{}";
    // Each byte stands at the index of its name above. The length is given because the zero byte
    // at index 3 would otherwise end the view.
    static constexpr std::string_view kBytes("\r\n\t\0\\{}", 7);
    const size_t nName = kNames.find(chEscape);
    if (nName == std::string_view::npos) {
        return false;
    }
    ch = kBytes[nName];
    nPos += 2;
    return true;
}

// Besides escapes it expands braces: {a*3} gives aaa and {a-d} gives abcd.
bool CHostileRequests::Decode(std::string_view text, std::string& strBytes) {
    strBytes.clear();
    for (size_t nPos = 0; nPos < text.size();) {
        char ch = 0;
        if (text[nPos] != '{') {
            if (!DecodeByte(text, nPos, ch)) {
                return false;
            }
            strBytes += ch;
            continue;
        }
        ++nPos;
        if (!DecodeByte(text, nPos, ch) || nPos >= text.size()) {
            return false;
        }
        const size_t nClose = text.find('}', nPos);
        if (nClose == std::string_view::npos) {
            return false;
        }
        if (text[nPos] == '*') {
            uint64_t nCount = 0;
            if (!ParseNumber(text.substr(nPos + 1, nClose - nPos - 1), nCount)) {
                return false;
            }
            strBytes.append(static_cast<size_t>(nCount), ch);
            nPos = nClose + 1;
            continue;
        }
        char chLast = 0;
        // nPos steps over the dash, then past the last byte, and must then stand on the closing
        // brace.
        if (text[nPos] != '-' || !DecodeByte(text, ++nPos, chLast) || nPos != nClose) {
            return false;
        }
        // The counter is wider than a byte, so a range that ends at 255 still ends.
        for (unsigned n = static_cast<unsigned char>(ch); n <= static_cast<unsigned char>(chLast);
             ++n) {
            strBytes += static_cast<char>(n);
        }
        nPos = nClose + 1;
    }
    return true;
}

bool CHostileRequests::ReadLimits(std::string_view line, std::string& strError) {
    const std::vector<std::string_view> fields = SplitAtTabs(line);
    for (size_t i = 1; i < fields.size(); ++i) {
        const size_t nEquals = fields[i].find('=');
        uint64_t nValue = 0;
        if (nEquals == std::string_view::npos ||
            !ParseNumber(fields[i].substr(nEquals + 1), nValue)) {
            strError = "a limit is not name=number: " + std::string(fields[i]);
            return false;
        }
        m_limits[std::string(fields[i].substr(0, nEquals))] = nValue;
    }
    return true;
}

bool CHostileRequests::Read(const std::string& strPath, std::string& strError) {
    std::ifstream file(strPath, std::ios::binary);
    if (!file) {
        strError = "cannot open " + strPath;
        return false;
    }
    std::string strLine;
    for (unsigned nLine = 1; std::getline(file, strLine); ++nLine) {
        // The place is put in beforehand, for the message below to be added to; success clears it.
        strError = strPath + ":" + std::to_string(nLine) + ": ";
        if (strLine.empty() || strLine.front() == '#') {
            continue;
        }
        if (strLine.starts_with("limits\t")) {
            if (!ReadLimits(strLine, strError)) {
                return false;
            }
            continue;
        }
        const std::vector<std::string_view> fields = SplitAtTabs(strLine);
        SRow row;
        uint64_t nStatus = 0;
        if (fields.size() != 3 || !ParseNumber(fields[0], nStatus) ||
            !Decode(fields[2], row.strRequest)) {
            strError += "not status, name and request";
            return false;
        }
        row.nStatus = static_cast<unsigned>(nStatus);
        row.strName = fields[1];
        row.bAtLimits = !m_limits.empty();
        m_rows.push_back(std::move(row));
    }
    strError.clear();
    return true;
}

uint64_t CHostileRequests::Limit(const std::string& strName) const {
    const auto it = m_limits.find(strName);
    return it == m_limits.end() ? 0 : it->second;
}

}  // namespace host

// HTTP/1 text rules that the relay and the host both read by: the characters
// of tokens and field values, white space, letter case, comma lists and the
// Connection options, the request line, field lines, chunk-size lines, and the
// authority a Host header or an absolute target names. Pure functions of the
// text they are given; each rule is written here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class CHttp1 {
public:
    // method SP request-target SP HTTP-version, as ParseRequestLine splits it.
    struct SRequestLine {
        std::string_view strMethod;
        std::string_view strTarget;
        unsigned nMajor = 0;
        unsigned nMinor = 0;
    };

    // uri-host [ ":" port ], as ParseAuthority reads it.
    struct SAuthority {
        std::string_view strHost;       // the IPv6 literal with its brackets
        std::optional<unsigned> nPort;  // none when absent or empty
    };

    // The three-digit status of a status line ("HTTP/1.1 204 No Content"):
    // "HTTP/", a version up to the first space, three digits, then a space or
    // the end. 0 when the line is not one.
    static int ParseStatusCode(std::string_view line);

    static bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
    // 1*DIGIT whose value is at most nMax. False for the empty text, any
    // other byte, or a larger number however many digits it has.
    static bool ParseDigits(std::string_view text, uint64_t nMax, uint64_t& nValue);
    static bool IsHexDigit(char ch) { return HexDigitValue(ch) >= 0; }
    // 0 to 15 for a hexadecimal digit in either letter case, -1 for any other byte.
    static int HexDigitValue(char ch);
    // tchar: a letter, a digit or one of !#$%&'*+-.^_`|~.
    static bool IsTokenChar(char ch);
    // A non-empty run of tchar (a method, a field name, a Connection option).
    static bool IsToken(std::string_view text);
    // OWS is made of spaces and tabs.
    static bool IsOptionalWhiteSpace(char ch) { return ch == ' ' || ch == '\t'; }
    // VCHAR or obs-text: any byte but controls, space and DEL.
    static bool IsVisibleChar(char ch);
    // What a field value (and a quoted string) may hold: visible bytes, space and tab.
    static bool IsFieldValueChar(char ch);

    // The text without the spaces and tabs around it.
    static std::string_view TrimOptionalWhiteSpace(std::string_view text);
    // Equal but for the letter case of ASCII letters; other bytes must match.
    static bool EqualsNoCase(std::string_view text, std::string_view other);
    static bool StartsWithNoCase(std::string_view text, std::string_view prefix);

    // Calls visit(element) for each element of a comma-separated field
    // value, without the white space around it.
    template <typename TVisit>
    static void ForEachListElement(std::string_view value, TVisit&& visit) {
        for (;;) {
            const size_t nComma = value.find(',');
            visit(TrimOptionalWhiteSpace(value.substr(0, nComma)));
            if (nComma == std::string_view::npos) {
                return;
            }
            value.remove_prefix(nComma + 1);
        }
    }

    // Whether a comma-separated value lists element (any letter case).
    static bool HasListElement(std::string_view value, std::string_view element);

    // Whether a connection stays open after a message: "close" wins in either
    // version; HTTP/1.1 stays by default, HTTP/1.0 only with "keep-alive".
    static bool IsPersistent(bool bHttp10, bool bClose, bool bKeepAlive) {
        return !bClose && (!bHttp10 || bKeepAlive);
    }

    // Calls visit(line, bLineEnd) for each line of a block, without its CR LF;
    // bLineEnd is false only for a last line that has no CR LF. A block that
    // ends in CR LF has no empty line after it.
    template <typename TVisit>
    static void ForEachLine(std::string_view block, TVisit&& visit) {
        while (!block.empty()) {
            const size_t nEnd = block.find("\r\n");
            if (nEnd == std::string_view::npos) {
                visit(block, false);
                return;
            }
            visit(block.substr(0, nEnd), true);
            block.remove_prefix(nEnd + 2);
        }
    }

    // Whether the byte at nPos breaks the line rules of a header block: a NUL,
    // a LF without its CR, or a CR before anything but LF. A CR that ends the
    // text may still get its LF.
    static bool IsBadLineByte(std::string_view text, size_t nPos);

    // method SP request-target SP HTTP-version, with single spaces: the method
    // a token, the target visible bytes, the version "HTTP/" digit "." digit.
    // False for anything else, a line without a version among them.
    static bool ParseRequestLine(std::string_view line, SRequestLine& parts);

    // A line that starts with white space continues the field line before it.
    static bool IsFoldedLine(std::string_view line);
    // False without a colon. Otherwise the name is the text before the first
    // colon and the value the text after it without the white space around it.
    static bool SplitFieldLine(std::string_view line, std::string_view& name,
                               std::string_view& value);
    // A field line as a request may send it: not folded, a name before the
    // colon and no white space between them, which two parsers could read as
    // two different headers.
    static bool HasFieldLineForm(std::string_view line);

    // Any number of chunk-ext: BWS ";" BWS token [ BWS "=" BWS ( token /
    // quoted-string ) ]. True for the empty text.
    static bool IsChunkExtensions(std::string_view text);
    // chunk-size [ chunk-ext ], without its CR LF; bLast tells the last chunk
    // (a size of zero).
    static bool IsChunkSizeLine(std::string_view line, bool& bLast);

    // The authority of a URI after its "//": up to the first "/", "?" or "#".
    static std::string_view UriAuthority(std::string_view afterSlashes);
    // uri-host [ ":" port ]: a bracketed IPv6 literal or a reg-name (which
    // takes in IPv4 addresses), and a port of up to five digits within 65535.
    // A comma, though a sub-delim, is refused: it is how two Host values look
    // once joined into one.
    static bool ParseAuthority(std::string_view text, SAuthority& authority);
    // An IPv6 address in its text forms, without brackets or a zone.
    static bool IsIpv6Address(std::string_view text);

    // Whether a "%" and two hexadecimal digits start at nPos.
    static bool IsPercentEscape(std::string_view text, size_t nPos);
    // Every valid %XX as its byte, as the Windows server decodes a path; an
    // invalid escape stays as sent. False for a NUL, which would end the path
    // early in a C string.
    static bool PercentDecode(std::string_view text, std::string& strOut);
};

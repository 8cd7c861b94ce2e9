// HTTP/1 text rules that the relay and the host both read by: the status of a
// status line, the lines of a block separated by CR LF, and the elements of a
// comma-separated list.
#pragma once

#include <cstddef>
#include <string_view>

class CHttp1 {
public:
    // The three-digit status of a status line ("HTTP/1.1 204 No Content"):
    // "HTTP/", a version up to the first space, three digits, then a space or
    // the end. 0 when the line is not one.
    static int ParseStatusCode(std::string_view line);

    // The text without the spaces and tabs around it.
    static std::string_view TrimOptionalWhiteSpace(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
            text.remove_prefix(1);
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
            text.remove_suffix(1);
        }
        return text;
    }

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
};

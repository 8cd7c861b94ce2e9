// Arbitrary back-end bytes through the response relay: header blocks, the
// three body ways, trailers, cut-offs. The relay must end, and the client must
// get the back end's bytes in order, changed only by the relay's own edits:
// rebuilt Location lines, one injected keep-alive line, the back end's own
// Connection and Keep-Alive lines left out, a Content-Length list rebuilt as
// its number and repeats of it left out, and the line end and blank line
// that finish a header block or framing line the back end cut short.
//
// Input: one option byte (keep-alive line, HEAD, persistent client), one byte
// naming the client write that fails (0 for none), then the back end's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "FakeHost.h"
#include "FuzzLogFolder.h"
#include "HttpExtension.h"
#include "RelayConnection.h"
#include "RelayRequest.h"
#include "ScriptedBackend.h"

namespace {

constexpr std::string_view kKeepAliveLine = "Connection: Keep-Alive\r\n";
constexpr std::string_view kLineEnd = "\r\n";

[[noreturn]] void Fail(const char* pszWhat, std::string_view input, std::string_view output) {
    std::fprintf(stderr,
                 "response relay invariant broken: %s\ninput  (%zu bytes)\noutput (%zu bytes)\n",
                 pszWhat, input.size(), output.size());
    std::abort();
}

bool IsSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char ch) {
            return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
        };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// A header line's name without the white space before its colon; empty when
// the line has no colon.
std::string_view HeaderName(std::string_view line) {
    const size_t nColon = line.find(':');
    if (nColon == std::string_view::npos) {
        return {};
    }
    std::string_view name = line.substr(0, nColon);
    while (!name.empty() && IsSpace(name.back())) {
        name.remove_suffix(1);
    }
    return name;
}

// What the relay writes for a back-end line if it is a Location header: the
// name without trailing white space, ": ", the value without leading white
// space and without ":8080". Empty when the line is no Location header.
std::string RebuiltLocation(std::string_view line) {
    const std::string_view name = HeaderName(line);
    if (!EqualsNoCase(name, "Location")) {
        return {};
    }
    std::string_view value = line.substr(line.find(':') + 1);
    while (!value.empty() && IsSpace(value.front())) {
        value.remove_prefix(1);
    }
    std::string strRebuilt(name);
    strRebuilt += ": ";
    for (size_t i = 0; i < value.size();) {
        if (value.substr(i, 5) == ":8080") {
            i += 5;
        } else {
            strRebuilt += value[i++];
        }
    }
    return strRebuilt + std::string(kLineEnd);
}

// Whether a line is a header the relay may leave out: Connection, Keep-Alive,
// or a Content-Length that repeats one before it.
bool IsLeftOutCandidate(std::string_view line) {
    const std::string_view name = HeaderName(line);
    return EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Keep-Alive") ||
           EqualsNoCase(name, "Content-Length");
}

// How many output bytes a Content-Length line rebuilt as one number takes
// ("Name: digits" and its CR LF), or 0 when the output holds no such line.
size_t RebuiltLengthAt(std::string_view line, std::string_view output) {
    const std::string_view name = HeaderName(line);
    if (!EqualsNoCase(name, "Content-Length") || !output.starts_with(name) ||
        output.substr(name.size(), 2) != ": ") {
        return 0;
    }
    // Only a list is rebuilt, as its first number.
    std::string_view value = line.substr(line.find(':') + 1);
    const size_t nComma = value.find(',');
    if (nComma == std::string_view::npos) {
        return 0;
    }
    value = value.substr(0, nComma);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    while (value.size() > 1 && value.front() == '0') {
        value.remove_prefix(1);
    }
    const size_t nDigits = name.size() + 2;
    if (value.empty() || output.substr(nDigits, value.size()) != value) {
        return 0;
    }
    const size_t n = nDigits + value.size();
    return output.substr(n, 2) == kLineEnd ? n + 2 : 0;
}

bool IsFolded(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// The line of the input that starts at nPos, up to its CR LF (or the end).
std::string_view LineAt(std::string_view input, size_t nPos) {
    const size_t nEnd = input.find(kLineEnd, nPos);
    return input.substr(nPos,
                        nEnd == std::string_view::npos ? std::string_view::npos : nEnd - nPos);
}

struct SAlignment {
    size_t nInputUsed = 0;
    unsigned nKeepAliveLines = 0;
    std::string_view rest;  // output left once the input ran out
};

// What may follow the back end's last byte: the end of a line it cut off and
// the end of its header block. After a failed client write, any start of it.
bool IsAllowedRest(std::string_view rest, bool bKeepAlive, bool bWriteFailed) {
    constexpr std::string_view kPlain[] = {"\r\n", "\r\n\r\n"};
    constexpr std::string_view kKeptAlive[] = {"Connection: Keep-Alive\r\n\r\n",
                                               "\r\nConnection: Keep-Alive\r\n\r\n"};
    const auto fits = [&](std::string_view allowed) {
        return rest == allowed || (bWriteFailed && allowed.starts_with(rest));
    };
    if (rest.empty() || std::any_of(std::begin(kPlain), std::end(kPlain), fits)) {
        return true;
    }
    return bKeepAlive && std::any_of(std::begin(kKeptAlive), std::end(kKeptAlive), fits);
}

unsigned KeepAliveLinesOf(const SAlignment& alignment) {
    return alignment.nKeepAliveLines +
           (alignment.rest.find("Keep-Alive") != std::string_view::npos ? 1u : 0u);
}

struct SAlignCase {
    std::string_view input;
    std::string_view output;
    bool bKeepAlive = false;
    bool bWriteFailed = false;
    bool bKeptAlive = false;  // the relay kept a client that sent the keep-alive line
};

// Whether an alignment explains every output byte as the relay may write it.
bool Explains(const SAlignCase& c, const SAlignment& a) {
    const unsigned nKeepAlive = KeepAliveLinesOf(a);
    return (a.nInputUsed == c.input.size() || a.rest.empty()) &&
           IsAllowedRest(a.rest, c.bKeepAlive, c.bWriteFailed) && nKeepAlive <= 1 &&
           (!c.bKeptAlive || nKeepAlive == 1);
}

struct SAlignState {
    size_t i = 0;
    size_t j = 0;
    bool bLineStart = true;
    bool bInLeftOut = false;  // the last input line was left out
    unsigned nKeepAliveLines = 0;
};

// Walks the output against the input. A byte is the back end's if it equals
// the next input byte; at the start of an input line, a rebuilt Location or
// Content-Length line stands for that line, and a Connection line may be
// left out; otherwise only the injected keep-alive line may come in between.
// A Connection line that the output also carries here may be either: both
// readings are tried, within nBranches.
SAlignment Align(const SAlignCase& c, SAlignState s, int& nBranches) {
    const std::string_view input = c.input;
    const std::string_view output = c.output;
    while (s.i < input.size() && s.j < output.size()) {
        if (s.bLineStart) {
            const std::string_view line = LineAt(input, s.i);
            const bool bComplete = input.substr(s.i + line.size(), 2) == kLineEnd;
            const std::string_view whole = input.substr(s.i, line.size() + 2);
            // Output that ends inside the line may still be the line itself.
            const std::string_view here = output.substr(s.j, whole.size());
            // A Content-Length list rebuilt as its number.
            if (const size_t nRebuilt = bComplete ? RebuiltLengthAt(line, output.substr(s.j)) : 0;
                nRebuilt != 0 && here != whole) {
                s.i += whole.size();
                s.j += nRebuilt;
                s.bInLeftOut = false;
                continue;
            }
            // A whole Connection line (and the folded lines after it) may be left out.
            const bool bMayLeaveOut =
                bComplete && (IsLeftOutCandidate(line) || (s.bInLeftOut && IsFolded(line)));
            s.bInLeftOut = false;
            if (bMayLeaveOut) {
                SAlignState leftOut = s;
                leftOut.i += whole.size();
                leftOut.bInLeftOut = true;
                if (here != whole && !whole.starts_with(here)) {
                    s = leftOut;
                    continue;
                }
                if (nBranches > 0) {
                    --nBranches;
                    const SAlignment other = Align(c, leftOut, nBranches);
                    if (Explains(c, other)) {
                        return other;
                    }
                }
            }
            const std::string strRebuilt = RebuiltLocation(line);
            if (!strRebuilt.empty() && output.substr(s.j, strRebuilt.size()) == strRebuilt) {
                s.i += line.size();
                s.i += input.substr(s.i, 2) == kLineEnd ? 2 : 0;
                s.j += strRebuilt.size();
                s.bLineStart = true;
                continue;
            }
        }
        if (input[s.i] == output[s.j]) {
            s.bLineStart = input[s.i] == '\n' && s.i > 0 && input[s.i - 1] == '\r';
            ++s.i;
            ++s.j;
            continue;
        }
        // The injected line comes just before the blank line, unless writing
        // that blank line failed.
        const std::string_view after =
            output.substr(std::min(output.size(), s.j + kKeepAliveLine.size()));
        if (c.bKeepAlive && s.bLineStart &&
            output.substr(s.j, kKeepAliveLine.size()) == kKeepAliveLine &&
            (after.starts_with(kLineEnd) || (c.bWriteFailed && after.empty()))) {
            s.j += kKeepAliveLine.size();
            ++s.nKeepAliveLines;
            continue;
        }
        break;
    }
    SAlignment result;
    result.nInputUsed = s.i;
    result.nKeepAliveLines = s.nKeepAliveLines;
    result.rest = output.substr(s.j);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*pArgc*/, char*** /*pArgv*/) {
    CFuzzLogFolder::Select("fuzz-relay");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2) {
        return 0;
    }
    const bool bKeepAlive = (pData[0] & 1) != 0;
    const bool bHead = (pData[0] & 2) != 0;
    // A removed keep-alive line always makes the request persistent.
    const bool bPersistent = bKeepAlive || (pData[0] & 4) != 0;
    const std::string_view input(reinterpret_cast<const char*>(pData + 2), nSize - 2);

    // The whole response waits in the socket, then the back end stops sending.
    CScriptedBackend backend({SkipRequest(), Send(std::string(input))});
    CFakeHost host;
    host.FailWrite(pData[1]);
    DWORD dwStatus = 0;
    {
        CRelayConnection connection(host.GetECB());
        connection.OpenBackend(backend);
        connection.m_bKeepAlive = bKeepAlive;
        connection.m_bPersistent = bPersistent;
        connection.m_bHeadRequest = bHead;
        dwStatus = RelayResponse(connection);
    }
    const std::string strWritten = host.Written();
    // The request's end frees the back-end socket: its peer sees the close
    // (a reset when unread bytes were left behind), never "nothing yet".
    if (!backend.RelayClosed(0)) {
        Fail("back-end socket still open after the request", input, strWritten);
    }
    CFuzzLogFolder::Clear();
    const bool bWriteFailed = host.ClientGone();

    const std::string_view output = strWritten;
    if (dwStatus != HSE_STATUS_SUCCESS && dwStatus != HSE_STATUS_SUCCESS_AND_KEEP_CONN &&
        dwStatus != HSE_STATUS_ERROR) {
        Fail("unknown status", input, output);
    }
    if (bWriteFailed && dwStatus != HSE_STATUS_ERROR) {
        Fail("a failed client write did not fail the request", input, output);
    }
    if (dwStatus == HSE_STATUS_SUCCESS_AND_KEEP_CONN && !bPersistent) {
        Fail("kept the connection of a client whose request was not persistent", input, output);
    }

    SAlignCase alignCase;
    alignCase.input = input;
    alignCase.output = output;
    alignCase.bKeepAlive = bKeepAlive;
    alignCase.bWriteFailed = bWriteFailed;
    alignCase.bKeptAlive = bKeepAlive && dwStatus == HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    // Enough for every ambiguous line of a response within the fuzzer's length.
    int nBranches = 256;
    const SAlignment alignment = Align(alignCase, SAlignState(), nBranches);
    if (alignment.nInputUsed < input.size() && !alignment.rest.empty()) {
        Fail("client bytes the back end did not send", input, output);
    }
    if (!IsAllowedRest(alignment.rest, bKeepAlive, bWriteFailed)) {
        Fail("bytes added after the back end's end", input, output);
    }
    // Only a header block the back end cut short is finished by the relay, and
    // such a response is incomplete.
    if (!alignment.rest.empty() && dwStatus != HSE_STATUS_ERROR) {
        Fail("a finished-off header block reported as success", input, output);
    }
    const unsigned nKeepAlive = KeepAliveLinesOf(alignment);
    if (nKeepAlive > 1) {
        Fail("more than one injected keep-alive line", input, output);
    }
    if (dwStatus == HSE_STATUS_SUCCESS_AND_KEEP_CONN && bKeepAlive && nKeepAlive != 1) {
        Fail("kept the connection without answering the client's keep-alive line", input, output);
    }
    return 0;
}

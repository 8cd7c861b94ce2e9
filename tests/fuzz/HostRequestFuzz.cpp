// Arbitrary client bytes through the front server's request reading, as its
// session does it: reads of any size, pipelined requests, bodies beyond the
// read-ahead. Each request that gets through is handed to a control block and
// checked the way an extension sees it; then the relay builds from it what
// the back end would get, and that must read back as exactly one request with
// the same body. The same bytes read in one piece must give the same results.
//
// Input: one option byte (bit 0: small limits), one byte whose low three bits
// say how many of the last bytes are read sizes, then the client's bytes.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ClientChannel.h"
#include "ControlBlock.h"
#include "FuzzLogFolder.h"
#include "HostOptions.h"
#include "RelayConnection.h"
#include "RequestReader.h"
#include "SpillBuffer.h"

namespace {

[[noreturn]] void Fail(const char* pszWhat) {
    std::fprintf(stderr, "host request invariant broken: %s\n", pszWhat);
    std::abort();
}

void Check(bool bOk, const char* pszWhat) {
    if (!bOk) {
        Fail(pszWhat);
    }
}

host::SRequestLimits LimitsFor(bool bSmall) {
    // Bodies past the read-ahead stay in memory, except with small limits,
    // where a few hundred bytes already go to a temporary file.
    host::SSpillSettings body;
    body.nMemoryLimit = bSmall ? 256 : host::kDefaultMaxBody;
    body.strTempFolder = "/tmp";
    if (bSmall) {
        // Small enough that fuzzed inputs reach every limit.
        return {64, 256, 4096, 100, body};
    }
    return {host::kDefaultMaxRequestLine, host::kDefaultMaxHeaderBlock, host::kDefaultMaxBody,
            host::kReadAheadSize, body};
}

// What one request came to: an error status, the host's own answer, or what
// the extension saw.
struct SOutcome {
    unsigned nError = 0;
    unsigned nAnswer = 0;
    std::string strMethod;
    std::string strPath;
    std::string strQuery;
    std::string strAllRaw;
    std::string strBody;
    // A request with two faults may be refused for either, depending on which
    // one the reads show first (a long first line before a bare LF is 414
    // when it comes in pieces, 400 in one read): any refusal equals any other.
    bool operator==(const SOutcome& other) const {
        if (nError != 0 || other.nError != 0) {
            return nError != 0 && other.nError != 0;
        }
        return nAnswer == other.nAnswer && strMethod == other.strMethod &&
               strPath == other.strPath && strQuery == other.strQuery &&
               strAllRaw == other.strAllRaw && strBody == other.strBody;
    }
};

std::string Variable(EXTENSION_CONTROL_BLOCK* pEcb, const char* pszName) {
    char szName[64];
    std::snprintf(szName, sizeof(szName), "%s", pszName);
    DWORD dwSize = 0;
    char chNone = 0;
    // The size query first, as extensions do.
    Check(!pEcb->GetServerVariable(pEcb->ConnID, szName, &chNone, &dwSize), "size query succeeded");
    if (GetLastError() == ERROR_INVALID_INDEX) {
        return "<missing>";
    }
    Check(GetLastError() == ERROR_INSUFFICIENT_BUFFER && dwSize > 0, "size query error");
    std::string strValue(dwSize, '\0');
    DWORD dwGiven = dwSize;
    Check(pEcb->GetServerVariable(pEcb->ConnID, szName, strValue.data(), &dwGiven) != FALSE,
          "read with the size it asked for");
    Check(dwGiven == dwSize && strValue.back() == '\0', "variable size and terminator");
    strValue.pop_back();
    return strValue;
}

bool IsTokenChar(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// Every header line handed on ends in CR LF, holds no other CR, LF or NUL,
// has a token name right before its colon, and none says how the body is
// framed except one Content-Length that matches the body.
void CheckAllRaw(std::string_view allRaw, uint64_t nBodyLength) {
    unsigned nLengths = 0;
    while (!allRaw.empty()) {
        const size_t nEnd = allRaw.find("\r\n");
        Check(nEnd != std::string_view::npos, "ALL_RAW line without CR LF");
        const std::string_view line = allRaw.substr(0, nEnd);
        allRaw.remove_prefix(nEnd + 2);
        Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
              "stray CR, LF or NUL in ALL_RAW");
        const size_t nColon = line.find(':');
        Check(nColon != std::string_view::npos && nColon > 0, "ALL_RAW line without a name");
        const std::string_view name = line.substr(0, nColon);
        Check(std::all_of(name.begin(), name.end(), IsTokenChar), "header name is not a token");
        std::string strName(name);
        std::transform(strName.begin(), strName.end(), strName.begin(),
                       [](char ch) { return static_cast<char>(std::tolower(ch)); });
        Check(strName != "transfer-encoding", "Transfer-Encoding reached the extension");
        if (strName == "content-length") {
            ++nLengths;
            std::string_view value = line.substr(nColon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            uint64_t nValue = 0;
            const auto [pEnd, eError] =
                std::from_chars(value.data(), value.data() + value.size(), nValue);
            Check(eError == std::errc() && pEnd == value.data() + value.size() &&
                      nValue == nBodyLength,
                  "Content-Length differs from the body");
        }
    }
    Check(nLengths <= 1, "two Content-Length lines");
    Check(nLengths == 1 || nBodyLength == 0, "a body without a Content-Length");
}

// The relay's forwarding of this control block must read back as one request.
void CheckForwarded(EXTENSION_CONTROL_BLOCK* pEcb, const std::string& strBody) {
    CRelayConnection connection(pEcb);
    SForwardedRequest request;
    const bool bForwarded = connection.ReadRequest(request);
    Check(request.dwContentLength == strBody.size(), "relay reads another body length");
    if (!bForwarded) {
        return;  // the relay refuses it; nothing goes out
    }
    std::string strForwarded(request.strLine.View());
    strForwarded += request.strHeaders.View();
    strForwarded += strBody;

    host::CRequestReader reader(LimitsFor(false));
    const size_t nUsed = reader.Feed(strForwarded.data(), strForwarded.size());
    if (reader.State() == host::CRequestReader::EState::Failed && reader.ErrorStatus() == 400 &&
        Variable(pEcb, "HTTP_HOST") == "<missing>") {
        return;  // an HTTP/1.0 request without Host, forwarded as 1.1
    }
    size_t nTotal = nUsed;
    if (reader.State() == host::CRequestReader::EState::Body) {
        nTotal += reader.Feed(strForwarded.data() + nUsed, strForwarded.size() - nUsed);
    }
    Check(reader.State() == host::CRequestReader::EState::Ready,
          "forwarded request does not read back");
    Check(nTotal == strForwarded.size(), "forwarded request has bytes after it");
    Check(reader.Request().strBody == strBody, "forwarded body differs");
    Check(reader.Request().strMethod == Variable(pEcb, "REQUEST_METHOD"), "forwarded method");
}

// Nothing drains the response here: no wake is due.
struct SNoWake : host::CChannelWake {
    void WakeDrain() override {}
};

SOutcome ServeRequest(host::CRequestReader& reader, std::unique_ptr<host::CSpillBuffer> pBeyond) {
    const host::SRequest& request = reader.Request();
    SOutcome outcome;
    host::SConnectionInfo info{"127.0.0.1", 40000, "127.0.0.1", 8000};
    // Every body byte is here before the call.
    host::SChannelSettings settings;
    settings.nResponseLimit = 1 << 20;
    settings.writeTimeout = std::chrono::seconds(1);
    SNoWake wake;
    host::CClientChannel channel(settings, std::move(pBeyond), wake);
    host::CControlBlock block(request, info, channel, host::kReadAheadSize);
    EXTENSION_CONTROL_BLOCK* pEcb = block.Get();

    outcome.strMethod = Variable(pEcb, "REQUEST_METHOD");
    outcome.strPath = Variable(pEcb, "PATH_INFO");
    outcome.strQuery = Variable(pEcb, "QUERY_STRING");
    outcome.strAllRaw = Variable(pEcb, "ALL_RAW");
    Check(outcome.strMethod == pEcb->lpszMethod && outcome.strPath == pEcb->lpszPathInfo &&
              outcome.strQuery == pEcb->lpszQueryString,
          "control block fields and variables differ");
    Check(!outcome.strMethod.empty() &&
              std::all_of(outcome.strMethod.begin(), outcome.strMethod.end(), IsTokenChar),
          "method is not a token");
    for (const std::string* pText : {&outcome.strPath, &outcome.strQuery}) {
        Check(pText->find_first_of(std::string_view(" \r\n\0", 4)) == std::string::npos,
              "space, line end or NUL in the target");
    }
    Check(Variable(pEcb, "CONTENT_LENGTH") == std::to_string(pEcb->cbTotalBytes),
          "CONTENT_LENGTH and cbTotalBytes differ");
    Check(pEcb->cbAvailable <= pEcb->cbTotalBytes && pEcb->cbAvailable <= host::kReadAheadSize,
          "read-ahead larger than allowed");
    CheckAllRaw(outcome.strAllRaw, pEcb->cbTotalBytes);

    // The whole body, as an extension reads it.
    outcome.strBody.assign(reinterpret_cast<const char*>(pEcb->lpbData), pEcb->cbAvailable);
    char block4k[4096];
    for (;;) {
        DWORD dwSize = sizeof(block4k);
        Check(pEcb->ReadClient(pEcb->ConnID, block4k, &dwSize) != FALSE, "ReadClient failed");
        if (dwSize == 0) {
            break;
        }
        outcome.strBody.append(block4k, dwSize);
    }
    Check(outcome.strBody.size() == pEcb->cbTotalBytes, "body length differs from cbTotalBytes");
    CheckForwarded(pEcb, outcome.strBody);
    return outcome;
}

// Reads the client's bytes as the session does; the reads are the pieces.
std::vector<SOutcome> ReadConnection(std::string_view bytes, const std::vector<size_t>& reads,
                                     bool bSmall) {
    std::vector<SOutcome> outcomes;
    std::string strBuffer;
    size_t nOffset = 0;
    size_t nRead = 0;
    const auto receive = [&]() {
        if (nOffset >= bytes.size()) {
            return false;
        }
        const size_t nPiece =
            reads.empty() ? bytes.size() : std::max<size_t>(1, reads[nRead++ % reads.size()]);
        const size_t nTake = std::min(nPiece, bytes.size() - nOffset);
        strBuffer.append(bytes.substr(nOffset, nTake));
        nOffset += nTake;
        return true;
    };

    for (;;) {
        host::CRequestReader reader(LimitsFor(bSmall));
        if (strBuffer.empty() && !receive()) {
            return outcomes;
        }
        bool bReady = false;
        bool bAnswered = false;
        for (;;) {
            const size_t nUsed = reader.Feed(strBuffer.data(), strBuffer.size());
            Check(nUsed <= strBuffer.size(), "took more bytes than given");
            strBuffer.erase(0, nUsed);
            const auto eState = reader.State();
            if (eState == host::CRequestReader::EState::Failed) {
                SOutcome failed;
                failed.nError = reader.ErrorStatus();
                Check((failed.nError >= 400 && failed.nError < 500) || failed.nError == 501 ||
                          failed.nError == 505,
                      "error status is not a 4xx, 501 or 505");
                outcomes.push_back(failed);
                return outcomes;  // the session answers and closes
            }
            if (eState == host::CRequestReader::EState::Answer) {
                SOutcome answered;
                answered.nAnswer = reader.HostAnswer().nStatus;
                Check(answered.nAnswer == 200 && reader.Request().strMethod == "OPTIONS",
                      "the host answered something other than OPTIONS");
                Check(!reader.HostAnswer().bKeepAlive || reader.BodyToCome() == 0,
                      "kept a connection with body bytes still to come");
                outcomes.push_back(answered);
                if (!reader.HostAnswer().bKeepAlive) {
                    return outcomes;
                }
                bAnswered = true;  // and the connection reads on
                break;
            }
            if (eState == host::CRequestReader::EState::Ready) {
                bReady = true;
                break;
            }
            if (eState == host::CRequestReader::EState::Body && nUsed > 0 && !strBuffer.empty()) {
                continue;
            }
            if (!receive()) {
                return outcomes;  // the client went away inside a request
            }
        }
        if (bAnswered) {
            continue;
        }
        if (!bReady) {
            return outcomes;
        }
        // The body beyond the read-ahead, chunked or counted, is all here.
        const host::SRequest& request = reader.Request();
        Check(reader.BodyToCome() == 0, "ready with body bytes still to come");
        outcomes.push_back(ServeRequest(reader, reader.TakeBodyBeyondReadAhead()));
        if (!request.bKeepAlive) {
            return outcomes;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*pArgc*/, char*** /*pArgv*/) {
    CFuzzLogFolder::Select("fuzz-host");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2) {
        return 0;
    }
    const bool bSmall = (pData[0] & 1) != 0;
    // The read sizes: the second byte says how many of the last bytes are sizes.
    const size_t nSizes = std::min<size_t>(pData[1] % 8, nSize - 2);
    std::vector<size_t> reads;
    for (size_t i = nSize - nSizes; i < nSize; ++i) {
        reads.push_back(pData[i]);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(pData + 2), nSize - 2 - nSizes);

    const std::vector<SOutcome> pieces = ReadConnection(bytes, reads, bSmall);
    const std::vector<SOutcome> whole = ReadConnection(bytes, {}, bSmall);
    CFuzzLogFolder::Clear();
    Check(pieces == whole, "the same bytes read in other pieces give other requests");
    return 0;
}

/*
 * Plays a fixed script of answers to a relay under test, over socket pairs or a loopback port. A
 * new connection is recorded in m_connections and is then either written in full inside Open or
 * given a player thread that runs Serve: read the request, play the steps, drain what the relay
 * still sends, close. Connections written at once have no thread, so the calls that ask for
 * results finish them through SettleAtOnce. m_mutex guards the connection list and the results,
 * and m_changed announces a finished connection or the stop.
 */
#include "ScriptedBackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Constants.h"

namespace {
using SteadyClock = std::chrono::steady_clock;

// Listen's error text spells this number out as well, so the two have to change together.
constexpr unsigned short kPort = 8080;
// A script in one piece no larger than this is written into the socket pair
// at once; the pair's buffers hold it whole.
constexpr size_t kAtOnceLimit = 65536;
// How long a piece may wait for the relay to take the one before it; a relay
// that stops reading gets the next piece after this, as from a real back end.
constexpr auto kPieceWait = std::chrono::seconds(2);
// How long the back end waits for the relay to close after its script ran out.
constexpr int kRelayCloseWaitMs = 10000;

// Searches a lower-cased copy but reads the number from the original, which works because both
// have the same offsets. The 17 is the length of the search text, its leading CR LF included; that
// CR LF ties the match to the start of a header line. No such header gives 0.
size_t ContentLengthOf(const std::string& strHead) {
    std::string strLower(strHead);
    std::transform(strLower.begin(), strLower.end(), strLower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const size_t nAt = strLower.find("\r\ncontent-length:");
    if (nAt == std::string::npos) {
        return 0;
    }
    return static_cast<size_t>(std::strtoul(strHead.c_str() + nAt + 17, nullptr, 10));
}

bool IsChunked(const std::string& strHead) {
    std::string strLower(strHead);
    std::transform(strLower.begin(), strLower.end(), strLower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // The search for "chunked" stays within this one header line: nAt + 2 steps over the CR LF in
    // front, and the next CR LF ends the slice.
    const size_t nAt = strLower.find("\r\ntransfer-encoding:");
    return nAt != std::string::npos &&
           strLower.substr(nAt, strLower.find("\r\n", nAt + 2) - nAt).find("chunked") !=
               std::string::npos;
}

// Where a chunked body that starts at nFrom ends, trailers and all; npos
// while it has not come whole.
size_t ChunkedBodyEnd(const std::string& strData, size_t nFrom) {
    // For "3\r\nabc\r\n0\r\n\r\n" from 0: the size line ends at 1, the data starts at 3, and 3 + 2
    // more leads to the next size line at 8. Its size 0 moves on to 11, where an empty line gives
    // the end, 13.
    size_t nAt = nFrom;
    for (;;) {
        const size_t nLineEnd = strData.find("\r\n", nAt);
        if (nLineEnd == std::string::npos) {
            return std::string::npos;
        }
        // Parsing stops at the first character that is not a hex digit, so a chunk extension after
        // the size is ignored.
        const size_t nSize = std::strtoul(strData.c_str() + nAt, nullptr, 16);
        nAt = nLineEnd + 2;
        if (nSize == 0) {
            break;
        }
        nAt += nSize + 2;
        if (nAt > strData.size()) {
            return std::string::npos;
        }
    }
    // Trailer lines, then the blank line.
    for (;;) {
        const size_t nLineEnd = strData.find("\r\n", nAt);
        if (nLineEnd == std::string::npos) {
            return std::string::npos;
        }
        if (nLineEnd == nAt) {
            return nAt + 2;
        }
        nAt = nLineEnd + 2;
    }
}

bool IsFirstStep(const std::vector<SBackendStep>& script, SBackendStep::EKind eKind) {
    return !script.empty() && script.front().eKind == eKind;
}
}  // namespace

struct CScriptedBackend::SConnection {
    int nSocket = -1;
    bool bInMemory = false;
    // A dup of the relay's end of a socket pair, kept for a Reset (see there).
    int nRelayTwin = -1;
    // Set when Open wrote the whole answer; no thread uses this connection then, and SettleAtOnce
    // closes it.
    bool bPlayedAtOnce = false;
    bool bCounted = false;  // one of the relay's, by the rule in the header
    bool bFinished = false;
    // Stays false when the script ends in Close or Reset, or the wait for the relay runs out.
    bool bRelayClosed = false;
    std::string strReceived;
};

SBackendStep Send(std::string strBytes) {
    return {SBackendStep::EKind::Send, std::move(strBytes), 0};
}
SBackendStep Pause(int nMilliseconds) {
    return {SBackendStep::EKind::Pause, {}, nMilliseconds};
}
SBackendStep Close() {
    return {SBackendStep::EKind::Close, {}, 0};
}
SBackendStep Reset() {
    return {SBackendStep::EKind::Reset, {}, 0};
}
SBackendStep SkipRequest() {
    return {SBackendStep::EKind::SkipRequest, {}, 0};
}
SBackendStep AnswerAfterHead() {
    return {SBackendStep::EKind::AnswerAfterHead, {}, 0};
}

CScriptedBackend::CScriptedBackend(std::vector<SBackendStep> script)
    : m_script(std::move(script)) {}

// The order matters. The acceptor is joined first, so that it adds no more connections or players;
// then the sockets are shut down to wake the players, the players are joined, and only then are
// the remaining descriptors closed, when no thread can still be using them.
CScriptedBackend::~CScriptedBackend() {
    m_bStop = true;
    m_changed.notify_all();
    if (m_nListen >= 0) {
        // Makes the blocked accept4 return with an error; closing the descriptor would not
        // reliably wake it.
        shutdown(m_nListen, SHUT_RDWR);
    }
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    {
        // Wakes players blocked in a receive.
        std::lock_guard lock(m_mutex);
        for (const auto& pConnection : m_connections) {
            if (pConnection->nSocket >= 0 && !pConnection->bPlayedAtOnce) {
                shutdown(pConnection->nSocket, SHUT_RDWR);
            }
        }
    }
    // Joined without the lock, because Serve takes m_mutex before it ends.
    for (std::thread& player : m_players) {
        player.join();
    }
    for (const auto& pConnection : m_connections) {
        for (const int nSocket : {pConnection->nSocket, pConnection->nRelayTwin}) {
            if (nSocket >= 0) {
                close(nSocket);
            }
        }
    }
    if (m_nListen >= 0) {
        close(m_nListen);
    }
}

// The returned reference outlives growth of the vector, which moves the unique_ptrs and not the
// connections they own. Player threads rely on that.
CScriptedBackend::SConnection& CScriptedBackend::AddConnection(int nSocket, bool bInMemory) {
    auto pConnection = std::make_unique<SConnection>();
    pConnection->nSocket = nSocket;
    pConnection->bInMemory = bInMemory;
    // With a request due on the port, counting waits until ReadRequest gets the first bytes.
    pConnection->bCounted = bInMemory || IsFirstStep(m_script, SBackendStep::EKind::SkipRequest) ||
                            IsFirstStep(m_script, SBackendStep::EKind::AnswerAfterHead);
    std::lock_guard lock(m_mutex);
    m_connections.push_back(std::move(pConnection));
    return *m_connections.back();
}

// True for SkipRequest alone or followed by one Send within the limit. {SkipRequest, Send, Close}
// has three steps and gets a thread.
bool CScriptedBackend::PlaysAtOnce() const {
    if (!IsFirstStep(m_script, SBackendStep::EKind::SkipRequest) || m_script.size() > 2) {
        return false;
    }
    return m_script.size() == 1 || (m_script[1].eKind == SBackendStep::EKind::Send &&
                                    m_script[1].strBytes.size() <= kAtOnceLimit);
}

// The caller owns the returned end, pair[0]; pair[1] stays here as the connection's nSocket.
SOCKET CScriptedBackend::Open() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return INVALID_SOCKET;
    }
    // The relay's waits are bounded as on a connection the module makes.
    CSocketPlatform::SetTimeout(pair[0], SO_RCVTIMEO, kConnectedTimeoutMs);
    CSocketPlatform::SetTimeout(pair[0], SO_SNDTIMEO, kConnectedTimeoutMs);
    SConnection& connection = AddConnection(pair[1], true);
    const bool bHoldsReset = std::any_of(
        m_script.begin(), m_script.end(),
        [](const SBackendStep& step) { return step.eKind == SBackendStep::EKind::Reset; });
    // Made only for scripts with a Reset: while a duplicate of the relay's end is open, the
    // relay's own close does not show up as end of file here.
    if (bHoldsReset) {
        connection.nRelayTwin = fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
    }
    if (PlaysAtOnce()) {
        connection.bPlayedAtOnce = true;
        const std::string_view bytes =
            m_script.size() == 2 ? std::string_view(m_script[1].strBytes) : std::string_view();
        // The relay does not have its end yet, so nobody could drain the pair and a blocking send
        // might hang Open. Bytes that do not fit stop the test run at once instead.
        if (send(pair[1], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(bytes.size())) {
            std::fprintf(stderr, "scripted back end: %zu bytes do not fit a socket pair\n",
                         bytes.size());
            std::abort();
        }
        // Closes the sending direction only: the relay reads the answer and then end of file,
        // while its request can still arrive to be collected later.
        shutdown(pair[1], SHUT_WR);
    } else {
        // Guards m_players, which AcceptLoop appends to from its own thread.
        std::lock_guard lock(m_mutex);
        m_players.emplace_back([this, &connection] { Serve(connection); });
    }
    return pair[0];
}

bool CScriptedBackend::Listen() {
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nOn = 1;
    // Lets a new run bind while connections of an earlier one are still in TIME_WAIT.
    setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_nListen, 256) != 0) {
        // Built before close, which may change errno.
        m_strError = std::string("the scripted back end cannot listen on 127.0.0.1:8080 (") +
                     std::strerror(errno) + "); is another program using port 8080?";
        close(m_nListen);
        m_nListen = -1;
        return false;
    }
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void CScriptedBackend::AcceptLoop() {
    while (!m_bStop) {
        const int nSocket = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (nSocket < 0) {
            // These errors concern one attempt, so the loop goes on; others, such as the one after
            // the destructor's shutdown, end the thread.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        SConnection& connection = AddConnection(nSocket, false);
        std::lock_guard lock(m_mutex);
        m_players.emplace_back([this, &connection] { Serve(connection); });
    }
}

// True when the full time passed, false when the destructor cut it short.
bool CScriptedBackend::WaitOrStop(int nMilliseconds) {
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, std::chrono::milliseconds(nMilliseconds),
                               [this] { return m_bStop.load(); });
}

// Body of a player thread, one per connection. Close, Reset and a stop leave bOpen false, which
// skips FinishAfterScript and so leaves bRelayClosed false.
void CScriptedBackend::Serve(SConnection& connection) {
    if (!IsFirstStep(m_script, SBackendStep::EKind::SkipRequest)) {
        ReadRequest(connection, !IsFirstStep(m_script, SBackendStep::EKind::AnswerAfterHead));
    }
    bool bSent = false;
    bool bOpen = true;
    for (const SBackendStep& step : m_script) {
        bOpen = !m_bStop && PlayStep(connection, step, bSent);
        if (!bOpen) {
            break;
        }
        bSent = bSent || step.eKind == SBackendStep::EKind::Send;
    }
    if (bOpen) {
        FinishAfterScript(connection);
    }
    std::lock_guard lock(m_mutex);
    // This close is what carries out Close, and Reset too once ResetConnection has prepared it.
    // Closing and setting -1 under the lock keep the destructor from shutting down a descriptor
    // number that has since been reused.
    for (int* pSocket : {&connection.nSocket, &connection.nRelayTwin}) {
        if (*pSocket >= 0) {
            close(*pSocket);
            *pSocket = -1;
        }
    }
    connection.bFinished = true;
    m_changed.notify_all();
}

// Reads until strData holds nWanted bytes, where npos means the length is not known yet. A header
// block of 40 bytes, blank line included, with Content-Length: 5 makes it 45. If the relay closes
// or the receive fails earlier, the part that came is recorded.
void CScriptedBackend::ReadRequest(SConnection& connection, bool bBodyToo) {
    // The header block, then as much body as its Content-Length says, or
    // a whole chunked body.
    std::string strData;
    size_t nWanted = std::string::npos;
    size_t nChunkedFrom = std::string::npos;
    char buffer[16384];
    while (strData.size() < nWanted) {
        // Checked before receiving, since the whole body may have come along with the header
        // block; another recv would then wait for bytes that are not coming.
        if (nChunkedFrom != std::string::npos) {
            nWanted = ChunkedBodyEnd(strData, nChunkedFrom);
            if (nWanted != std::string::npos) {
                break;
            }
        }
        const ssize_t nRead = recv(connection.nSocket, buffer, sizeof(buffer), 0);
        if (nRead <= 0) {
            break;
        }
        strData.append(buffer, static_cast<size_t>(nRead));
        {
            std::lock_guard lock(m_mutex);
            connection.bCounted = true;
        }
        const size_t nEnd = strData.find("\r\n\r\n");
        if (nWanted == std::string::npos && nChunkedFrom == std::string::npos &&
            nEnd != std::string::npos) {
            // Keeps the CR LF of the last header line, so that IsChunked finds an end for it.
            const std::string strHead = strData.substr(0, nEnd + 2);
            if (bBodyToo && IsChunked(strHead)) {
                nChunkedFrom = nEnd + 4;
            } else {
                nWanted = nEnd + 4 + (bBodyToo ? ContentLengthOf(strHead) : 0);
            }
        }
    }
    std::lock_guard lock(m_mutex);
    // Stored in one go at the end, so Received shows an empty string for a request still being
    // read.
    connection.strReceived = strData;
}

// Returns whether the script goes on. Close does nothing here but return false; Serve then closes
// the socket.
bool CScriptedBackend::PlayStep(SConnection& connection, const SBackendStep& step,
                                bool bAfterSend) {
    switch (step.eKind) {
        case SBackendStep::EKind::Send:
            if (bAfterSend) {
                WaitUntilTaken(connection);
            }
            // MSG_NOSIGNAL keeps a relay that has already closed from ending the test process with
            // SIGPIPE. A failed send does not end the script.
            send(connection.nSocket, step.strBytes.data(), step.strBytes.size(), MSG_NOSIGNAL);
            return true;
        case SBackendStep::EKind::Pause:
            // The result is not needed: Serve looks at m_bStop before the next step.
            WaitOrStop(step.nMilliseconds);
            return true;
        case SBackendStep::EKind::Close:
            return false;
        case SBackendStep::EKind::Reset:
            ResetConnection(connection);
            return false;
        case SBackendStep::EKind::SkipRequest:
        case SBackendStep::EKind::AnswerAfterHead:
            return true;
    }
    return true;
}

// Polls every 100 microseconds until the queue is empty, the deadline passes, the back end stops
// or the ioctl fails. The caller sends the next piece in each case.
void CScriptedBackend::WaitUntilTaken(const SConnection& connection) {
    // On a socket pair the bytes still queued are those the relay has not
    // read; on TCP, those not yet acknowledged.
    const auto deadline = SteadyClock::now() + kPieceWait;
    int nQueued = 0;
    while (!m_bStop && SteadyClock::now() < deadline &&
           ioctl(connection.nSocket, SIOCOUTQ, &nQueued) == 0 && nQueued > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void CScriptedBackend::ResetConnection(SConnection& connection) {
    if (!connection.bInMemory) {
        // Lingering on with a time of zero makes the close in Serve send a TCP reset instead of an
        // orderly end.
        const linger abort{1, 0};
        setsockopt(connection.nSocket, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        return;
    }
    // A socket pair has no reset. Closing an end while bytes wait unread in it
    // makes the other end's next transfer fail (ECONNRESET), so when none wait
    // one is put there through the relay's own end first. (When some wait, the
    // relay may be blocked sending more: a blocking write would wait with it.)
    int nUnread = 0;
    if (connection.nRelayTwin >= 0 && ioctl(connection.nSocket, SIOCINQ, &nUnread) == 0 &&
        nUnread == 0) {
        // Written to the relay's end, the byte lands unread in this one, where the close in Serve
        // then finds it.
        send(connection.nRelayTwin, "r", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (connection.nRelayTwin >= 0) {
        close(connection.nRelayTwin);
        connection.nRelayTwin = -1;
    }
}

namespace {
// Reads what the peer sends until it closes (true), nWaitMs pass or bStop is
// set (false).
bool DrainUntilClosed(int nSocket, std::string& strData, int nWaitMs,
                      const std::atomic<bool>& bStop) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(nWaitMs);
    char buffer[16384];
    for (;;) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
                .count();
        pollfd ready{nSocket, POLLIN, 0};
        // Waits at most 50 ms at a time so that bStop is noticed: with 120 ms left the waits are
        // 50, 50 and about 20. With nWaitMs 0 it still takes everything that has already arrived,
        // because a successful read loops back before the time is checked.
        if (poll(&ready, 1, static_cast<int>(std::clamp<long long>(nLeft, 0, 50))) > 0) {
            const ssize_t nRead = recv(nSocket, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (nRead > 0) {
                strData.append(buffer, static_cast<size_t>(nRead));
                continue;
            }
            // An error such as a reset counts as closed, just like end of file.
            if (nRead == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return true;
            }
        }
        if (bStop || nLeft <= 0) {
            return false;
        }
    }
}
}  // namespace

void CScriptedBackend::FinishAfterScript(SConnection& connection) {
    // Tells the relay that the answer is over, while this end goes on reading.
    shutdown(connection.nSocket, SHUT_WR);
    std::string strMore;
    const bool bClosed = DrainUntilClosed(connection.nSocket, strMore, kRelayCloseWaitMs, m_bStop);
    std::lock_guard lock(m_mutex);
    connection.strReceived += strMore;
    connection.bRelayClosed = bClosed;
}

// Collects what the relay sent on connections that have no thread. One the relay has not closed
// within nWaitMs keeps its data and stays pending, so a later call carries on where this one
// stopped. The wait applies to each connection in turn: two that stay open at 100 ms take about
// 200.
void CScriptedBackend::SettleAtOnce(int nWaitMs) {
    std::vector<SConnection*> pending;
    {
        std::lock_guard lock(m_mutex);
        // The pointers are gathered under the lock but drained without it, because draining may
        // wait while players need m_mutex to record their results.
        for (const auto& pConnection : m_connections) {
            if (pConnection->bPlayedAtOnce && !pConnection->bFinished) {
                pending.push_back(pConnection.get());
            }
        }
    }
    for (SConnection* pConnection : pending) {
        std::string strMore;
        const bool bClosed = DrainUntilClosed(pConnection->nSocket, strMore, nWaitMs, m_bStop);
        std::lock_guard lock(m_mutex);
        pConnection->strReceived += strMore;
        if (bClosed) {
            pConnection->bRelayClosed = true;
            pConnection->bFinished = true;
            close(pConnection->nSocket);
            pConnection->nSocket = -1;
        }
    }
}

std::vector<std::string> CScriptedBackend::Received() {
    // Zero wait: picks up what has arrived without holding up the caller.
    SettleAtOnce(0);
    std::lock_guard lock(m_mutex);
    std::vector<std::string> received;
    for (const auto& pConnection : m_connections) {
        if (pConnection->bCounted) {
            received.push_back(pConnection->strReceived);
        }
    }
    return received;
}

std::string CScriptedBackend::LastReceived() {
    const std::vector<std::string> received = Received();
    return received.empty() ? std::string() : received.back();
}

size_t CScriptedBackend::ConnectionCount() {
    return Received().size();
}

bool CScriptedBackend::WaitForFinished(size_t nConnections, int nTimeoutMs) {
    // Comes before the lock, since SettleAtOnce takes m_mutex itself and the mutex is not
    // recursive. Nothing else would mark connections written at once as finished.
    SettleAtOnce(nTimeoutMs);
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
        return static_cast<size_t>(std::count_if(
                   m_connections.begin(), m_connections.end(), [](const auto& pConnection) {
                       // More finished connections than asked for also satisfy the wait.
                       return pConnection->bCounted && pConnection->bFinished;
                   })) >= nConnections;
    });
}

bool CScriptedBackend::RelayClosed(size_t nConnection, int nTimeoutMs) {
    // The index starts at 0, so asking about connection 1 waits for two to finish. Running out of
    // time also gives false.
    if (!WaitForFinished(nConnection + 1, nTimeoutMs)) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    return nConnection < m_connections.size() && m_connections[nConnection]->bRelayClosed;
}

/*
 * Collects the listening sockets a parent process left open for this one and owns their
 * descriptors until someone takes them. FromEnvironment asks CountFor how many to expect, runs
 * each open descriptor through Inspect and keeps those that pass. Take moves a socket out to the
 * caller, Give puts one back, and the destructor closes what is left. The list has no lock of its
 * own, so callers must not use one object from two threads at once.
 */
#include "InheritedSockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace host {

namespace asio = boost::asio;

namespace {

// More than any unit would list; a larger count is taken for garbage.
constexpr int kMaxInherited = 1024;

bool ParseNumber(const char* psz, long long& nValue) {
    if (psz == nullptr || *psz == '\0') {
        return false;
    }
    // from_chars skips no blanks and takes no plus sign, and the end check refuses trailing text:
    // "2" passes, while " 2", "+2" and "2x" fail, as does a number too large for long long.
    const std::string_view text(psz);
    auto [pEnd, ec] = std::from_chars(text.data(), text.data() + text.size(), nValue);
    return ec == std::errc() && pEnd == text.data() + text.size();
}

}  // namespace

CInheritedSockets::~CInheritedSockets() {
    for (const SSocket& socket : m_sockets) {
        ::close(socket.nFd);
    }
}

// The source is left empty, so its destructor closes nothing and each descriptor keeps a single
// owner.
CInheritedSockets::CInheritedSockets(CInheritedSockets&& other) noexcept
    : m_sockets(std::exchange(other.m_sockets, {})) {}

CInheritedSockets& CInheritedSockets::operator=(CInheritedSockets&& other) noexcept {
    // Without this check, self-assignment would close the descriptors and then keep their dead
    // numbers.
    if (this != &other) {
        for (const SSocket& socket : m_sockets) {
            ::close(socket.nFd);
        }
        m_sockets = std::exchange(other.m_sockets, {});
    }
    return *this;
}

int CInheritedSockets::CountFor(const char* pszPid, const char* pszCount, pid_t nSelf) {
    long long nPid = 0;
    long long nCount = 0;
    if (!ParseNumber(pszPid, nPid) || nPid != nSelf || !ParseNumber(pszCount, nCount) ||
        nCount <= 0 || nCount > kMaxInherited) {
        return 0;
    }
    return static_cast<int>(nCount);
}

bool CInheritedSockets::Inspect(int nFd, SSocket& socket, std::string& strWhy) {
    int nValue = 0;
    socklen_t nLength = sizeof nValue;
    if (::getsockopt(nFd, SOL_SOCKET, SO_TYPE, &nValue, &nLength) != 0) {
        strWhy = errno == ENOTSOCK ? "not a socket" : std::strerror(errno);
        return false;
    }
    if (nValue != SOCK_STREAM) {
        strWhy = "not a stream socket";
        return false;
    }
    // getsockopt writes the length back, so it is set again before each call.
    nLength = sizeof nValue;
    if (::getsockopt(nFd, SOL_SOCKET, SO_ACCEPTCONN, &nValue, &nLength) != 0 || nValue == 0) {
        strWhy = "not listening";
        return false;
    }
    sockaddr_storage address{};
    nLength = sizeof address;
    if (::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        strWhy = std::strerror(errno);
        return false;
    }
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
        strWhy = "not an IP socket";
        return false;
    }
    socket.nFd = nFd;
    // The size must be set before the copy, as it also tells the endpoint how much of the address
    // counts.
    socket.endpoint.resize(nLength);
    std::memcpy(socket.endpoint.data(), &address, nLength);
    return true;
}

CInheritedSockets CInheritedSockets::FromEnvironment(std::vector<std::string>& warnings) {
    const int nCount = CountFor(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    CInheritedSockets inherited;
    // With a count of 2 this visits descriptors 3 and 4; with 0 it visits none.
    for (int nFd = kFirstFd; nFd < kFirstFd + nCount; ++nFd) {
        // Neither a module's child nor anything the host runs gets them.
        const int nFlags = ::fcntl(nFd, F_GETFD);
        if (nFlags < 0) {
            warnings.push_back("inherited descriptor " + std::to_string(nFd) +
                               " is not open; LISTEN_FDS names " + std::to_string(nCount));
            continue;
        }
        (void)::fcntl(nFd, F_SETFD, nFlags | FD_CLOEXEC);
        SSocket socket;
        if (std::string strWhy; !Inspect(nFd, socket, strWhy)) {
            warnings.push_back("inherited descriptor " + std::to_string(nFd) +
                               " is no listening TCP socket (" + strWhy + "); closed");
            ::close(nFd);
            continue;
        }
        inherited.m_sockets.push_back(socket);
    }
    return inherited;
}

int CInheritedSockets::Take(const asio::ip::tcp::endpoint& endpoint) {
    const auto it = std::find_if(m_sockets.begin(), m_sockets.end(), [&](const SSocket& socket) {
        return socket.endpoint == endpoint;
    });
    if (it == m_sockets.end()) {
        return -1;
    }
    // Copied first, since erase invalidates the iterator; once erased, the destructor no longer
    // closes it.
    const int nFd = it->nFd;
    m_sockets.erase(it);
    return nFd;
}

// Ownership passes to the list without another Inspect, so the caller must not close nFd
// afterwards.
void CInheritedSockets::Give(int nFd, const asio::ip::tcp::endpoint& endpoint) {
    m_sockets.push_back({nFd, endpoint});
}

}  // namespace host

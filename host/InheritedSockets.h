// Listening sockets handed to the process at its start, as systemd's socket
// activation does (LISTEN_FDS, LISTEN_PID, the descriptors from 3 on): the
// socket outlives a restart in systemd's hands, so clients that connect while
// the service restarts wait in its backlog instead of being refused.
#pragma once

#include <sys/types.h>

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace host {

class CInheritedSockets {
public:
    // The first descriptor handed over (SD_LISTEN_FDS_START).
    static constexpr int kFirstFd = 3;

    struct SSocket {
        int nFd = -1;
        boost::asio::ip::tcp::endpoint endpoint;
    };

    CInheritedSockets() = default;
    ~CInheritedSockets();
    CInheritedSockets(const CInheritedSockets&) = delete;
    CInheritedSockets& operator=(const CInheritedSockets&) = delete;
    CInheritedSockets(CInheritedSockets&& other) noexcept;
    CInheritedSockets& operator=(CInheritedSockets&& other) noexcept;

    // Takes the sockets the environment names for this process and removes
    // the names, so that no child takes them for its own (sd_listen_fds with
    // unset_environment). A descriptor that is no listening TCP socket is
    // closed and named in a warning. Before any thread starts: it changes the
    // environment.
    static CInheritedSockets FromEnvironment(std::vector<std::string>& warnings);

    // How many descriptors LISTEN_PID and LISTEN_FDS hand to process nSelf;
    // 0 when they are missing, malformed or meant for another process.
    static int CountFor(const char* pszPid, const char* pszCount, pid_t nSelf);

    // Looks at descriptor nFd; true with its address when it is a listening
    // TCP socket, else false with what it is.
    static bool Inspect(int nFd, SSocket& socket, std::string& strWhy);

    // Hands out the socket bound to the endpoint, -1 when none is; the caller
    // owns it then.
    int Take(const boost::asio::ip::tcp::endpoint& endpoint);
    // Takes a socket back, as a listener that a reload removed gives it: the
    // service manager still holds it, so a later listener on that address
    // must use it rather than bind anew.
    void Give(int nFd, const boost::asio::ip::tcp::endpoint& endpoint);
    // The sockets no listener has taken.
    const std::vector<SSocket>& Unused() const { return m_sockets; }
    bool Empty() const { return m_sockets.empty(); }

private:
    std::vector<SSocket> m_sockets;
};

}  // namespace host

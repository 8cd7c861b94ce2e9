// What a listener asks of the server for the connections it accepts.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>

namespace host {

class CIdleList;
class CClientConnection;
struct SSessionServices;

class CConnectionHost {
public:
    // Each I/O thread runs a context of its own, so a connection's events and
    // hand-backs are handled where epoll reported them, without a second thread
    // woken for it. Round robin; the listeners' thread only (they all run on
    // the first context). Gives an index into the contexts and their idle lists.
    virtual size_t NextConnectionContext() = 0;
    virtual boost::asio::io_context& ConnectionContext(size_t nIndex) = 0;
    virtual CIdleList& IdleList(size_t nIndex) = 0;
    virtual size_t ConnectionCount() const = 0;
    // Asks the connection that has waited longest for a request, on any I/O
    // thread, to close, so a new client may take its place. False when no
    // connection waits.
    virtual bool EvictOldestIdle() = 0;
    virtual void Register(const std::shared_ptr<CClientConnection>& pSession) = 0;
    // The generation a new connection begins with. Any thread.
    virtual std::shared_ptr<const SSessionServices> SessionServices() const = 0;

protected:
    CConnectionHost() = default;
    ~CConnectionHost() = default;
    CConnectionHost(const CConnectionHost&) = default;
    CConnectionHost& operator=(const CConnectionHost&) = default;
};

}  // namespace host

// The host's I/O contexts, one per I/O thread, and the order they die in.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace host {

class CIoContexts {
public:
    explicit CIoContexts(unsigned nCount);
    // First to last: see the comment on m_contexts.
    ~CIoContexts();
    CIoContexts(const CIoContexts&) = delete;
    CIoContexts& operator=(const CIoContexts&) = delete;

    // The first context: the listener's and the signals'.
    boost::asio::io_context& First() { return *m_contexts.front(); }
    boost::asio::io_context& At(size_t nIndex) { return *m_contexts[nIndex]; }
    size_t Count() const { return m_contexts.size(); }
    void StopAll();

private:
    // An accept pending on the first context holds a socket of the context its
    // connection will run on, and a stop may leave it queued there; destroying
    // that queue moves the socket, which touches its context's socket service.
    // The first context therefore goes first, while the others still stand.
    std::vector<std::unique_ptr<boost::asio::io_context>> m_contexts;
};

}  // namespace host

#include "IoContexts.h"

#include <boost/asio/steady_timer.hpp>

namespace host {

CIoContexts::CIoContexts(unsigned nCount) {
    for (unsigned i = 0; i < (nCount == 0 ? 1 : nCount); ++i) {
        // One thread per context: Asio may then leave out its locking.
        m_contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        // A timer brings up the context's reactor and descriptors now rather
        // than with its thread's first connection.
        boost::asio::steady_timer warmUp(*m_contexts.back());
    }
}

CIoContexts::~CIoContexts() {
    for (auto& pContext : m_contexts) {
        pContext.reset();
    }
}

void CIoContexts::StopAll() {
    for (auto& pContext : m_contexts) {
        pContext->stop();
    }
}

}  // namespace host

/*
 * Runs one Asio timer for the deadlines kept in m_deadline and acts on its decisions. Arming
 * starts a wait only when m_deadline asks for it; the wait's handler hands its generation back and
 * then waits again, calls m_fnBesideCall or cancels the stream. SetOwner has to come first, since
 * a pending wait holds the owner locked from m_pOwner.
 */
#include "SessionTimer.h"

#include <new>

namespace host {

CSessionTimer::CSessionTimer(boost::asio::io_context::executor_type executor, CClientStream& stream)
    : m_timer(executor), m_stream(stream) {}

void CSessionTimer::SetOwner(std::weak_ptr<void> pOwner,
                             std::function<void(const char*)> fnOutOfMemory,
                             std::function<void()> fnBesideCall) {
    m_pOwner = std::move(pOwner);
    m_fnOutOfMemory = std::move(fnOutOfMemory);
    m_fnBesideCall = std::move(fnBesideCall);
}

void CSessionTimer::ArmPhase(Duration timeout) {
    ArmPhaseFrom(std::chrono::steady_clock::now(), timeout);
}

void CSessionTimer::ArmPhaseFrom(std::chrono::steady_clock::time_point tSince, Duration timeout) {
    m_bPhaseBesideCall = false;
    if (m_deadline.ArmPhase(tSince + timeout)) {
        StartWait();
    }
}

void CSessionTimer::ArmPhaseBesideCall(Duration timeout) {
    ArmPhaseFrom(std::chrono::steady_clock::now(), timeout);
    // Set after ArmPhaseFrom, which resets it. Without a callback it stays false, and the deadline
    // cancels the stream as usual.
    m_bPhaseBesideCall = static_cast<bool>(m_fnBesideCall);
}

void CSessionTimer::Arm(EKind eKind, Duration timeout) {
    if (m_deadline.Arm(eKind, std::chrono::steady_clock::now() + timeout)) {
        StartWait();
    }
}

void CSessionTimer::Clear() {
    m_bPhaseBesideCall = false;
    m_deadline.Clear();
    m_timer.cancel();
}

void CSessionTimer::StartWait() {
    CSessionDeadline::TimePoint tAt;
    unsigned nGeneration = 0;
    if (!m_deadline.StartWait(tAt, nGeneration)) {
        return;
    }
    // Moving the expiry cancels a wait still pending; its handler comes back with an older
    // generation and is Stale.
    m_timer.expires_at(tAt);
    m_timer.async_wait(
        [this, pOwner = m_pOwner.lock(), nGeneration](const boost::system::error_code& ec) {
            EKind eDue{};
            switch (m_deadline.WaitEnded(nGeneration, static_cast<bool>(ec),
                                         std::chrono::steady_clock::now(), eDue)) {
                case CSessionDeadline::EWaitEnd::Rearm:
                    try {
                        StartWait();
                    } catch (const std::bad_alloc&) {
                        m_fnOutOfMemory("a time-out");
                    }
                    break;
                case CSessionDeadline::EWaitEnd::Expired: {
                    if (eDue == EKind::Phase && m_bPhaseBesideCall) {
                        // Flag and deadline are withdrawn before the callback runs, so a phase the
                        // callback arms is not undone here.
                        m_bPhaseBesideCall = false;
                        m_deadline.Withdraw(EKind::Phase);
                        try {
                            m_fnBesideCall();
                            StartWait();  // for the deadlines beside it
                        } catch (const std::bad_alloc&) {
                            m_fnOutOfMemory("a time-out");
                        }
                        break;
                    }
                    boost::system::error_code ignored;
                    // No wait is started here: WaitEnded left none pending, so the next arming
                    // starts one.
                    m_stream.cancel(ignored);
                    break;
                }
                case CSessionDeadline::EWaitEnd::Stale:
                case CSessionDeadline::EWaitEnd::Cancelled:
                    break;
            }
        });
}

}  // namespace host

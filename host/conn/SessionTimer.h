// A connection's one timer and the deadlines it serves (CSessionDeadline): a
// deadline that passes cancels the connection's stream, whose handlers then
// find TimedOut(). Moving a deadline costs no timer operation; a wait that
// finds nothing due yet waits again. On the connection's thread only.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "ClientStream.h"
#include "SessionDeadline.h"

namespace host {

class CSessionTimer {
public:
    using Duration = std::chrono::steady_clock::duration;
    using EKind = CSessionDeadline::EKind;

    CSessionTimer(boost::asio::io_context::executor_type executor, CClientStream& stream);
    CSessionTimer(const CSessionTimer&) = delete;
    CSessionTimer& operator=(const CSessionTimer&) = delete;

    // Once, before the first deadline: the owner a wait keeps alive, and what
    // it is told when a wait could not be started again for want of memory.
    void SetOwner(std::weak_ptr<void> pOwner, std::function<void(const char*)> fnOutOfMemory,
                  std::function<void()> fnBesideCall = {});

    // A new phase's deadline, this long from now; a time-out seen before is forgotten.
    void ArmPhase(Duration timeout);
    // The same from tSince on.
    void ArmPhaseFrom(std::chrono::steady_clock::time_point tSince, Duration timeout);
    // For the wait for a request that may begin while a call still runs: when
    // it passes, fnBesideCall is told rather than the stream cancelled (see
    // SetOwner), and the time-out is forgotten.
    void ArmPhaseBesideCall(Duration timeout);
    // The lingering read's or the drain's, beside the phase's; a time-out ends both.
    void Arm(EKind eKind, Duration timeout);
    void Disarm(EKind eKind) { m_deadline.Disarm(eKind); }
    bool TimedOut() const { return m_deadline.TimedOut(); }
    // The connection closes or passes on: no deadline is left.
    void Clear();

private:
    void StartWait();

    CSessionDeadline m_deadline;
    boost::asio::steady_timer m_timer;
    CClientStream& m_stream;
    std::weak_ptr<void> m_pOwner;
    std::function<void(const char*)> m_fnOutOfMemory;
    std::function<void()> m_fnBesideCall;
    bool m_bPhaseBesideCall = false;
};

}  // namespace host

// The time-outs of one connection and its one timer: which deadline applies,
// when a move needs the timer set again, and which deadline a fired timer
// found due. It only decides; the session owns the timer and does what it says.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace host {

class CSessionDeadline {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The phase's own deadline, and beside it a lingering close's wait for
    // each read and an extension call's response drain.
    enum class EKind { Phase, Linger, Drain };

    // What the end of a timer's wait asks of the session.
    enum class EWaitEnd {
        Stale,      // a wait replaced or forgotten since: nothing
        Cancelled,  // the timer was cancelled: nothing
        Rearm,      // none was due yet: StartWait again
        Expired,    // one was due: TimedOut() holds now
    };

    // A new phase: its deadline replaces the last one's and a time-out seen
    // before is forgotten. True when the timer must be started (StartWait).
    bool ArmPhase(TimePoint tDue);
    // The lingering read's or the drain's, beside the phase's; a time-out ends both.
    bool Arm(EKind eKind, TimePoint tDue);
    // Costs no timer operation: a wait that finds nothing due asks for a rearm.
    void Disarm(EKind eKind);
    // A deadline that passed no longer applies: disarmed, and the time-out it
    // caused forgotten (the others are looked at on the next wait).
    void Withdraw(EKind eKind);
    // The connection closes: no deadline is left and a pending wait is stale.
    void Clear();

    // The timer is to wait until tAt, and hand nGeneration back to WaitEnded;
    // false when no deadline is set.
    bool StartWait(TimePoint& tAt, unsigned& nGeneration);
    // The timer's wait for nGeneration ended at tNow; with Expired, eDue is the
    // earliest deadline due.
    EWaitEnd WaitEnded(unsigned nGeneration, bool bCancelled, TimePoint tNow, EKind& eDue);

    // A deadline of this phase ran out.
    bool TimedOut() const { return m_bTimedOut; }

private:
    static constexpr size_t kKinds = 3;

    // A deadline moves without touching the timer, which fires at or before the
    // earliest and re-arms itself: most requests then cost no timer operation.
    std::array<TimePoint, kKinds> m_tDeadlines{};
    std::array<bool, kKinds> m_bSet{};
    TimePoint m_tWaitUntil;
    unsigned m_nGeneration = 0;
    bool m_bWaiting = false;
    bool m_bTimedOut = false;
};

}  // namespace host

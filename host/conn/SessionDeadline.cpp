/*
 * Keeps one deadline slot per kind and tells the caller when to wait and what a finished wait
 * means. Arming returns true only when no wait is pending or the pending one ends too late.
 * StartWait then picks the earliest set deadline and stamps the wait with a new generation, by
 * which WaitEnded tells a current wait from a replaced one.
 */
#include "SessionDeadline.h"

namespace host {

bool CSessionDeadline::ArmPhase(TimePoint tDue) {
    m_bTimedOut = false;
    return Arm(EKind::Phase, tDue);
}

bool CSessionDeadline::Arm(EKind eKind, TimePoint tDue) {
    const auto nKind = static_cast<size_t>(eKind);
    m_tDeadlines[nKind] = tDue;
    // With a wait pending until 10 s, a deadline at 30 s returns false and one at 5 s returns
    // true.
    m_bSet[nKind] = true;
    // A wait that ends no later still serves: it re-arms for the rest.
    return !m_bWaiting || m_tWaitUntil > tDue;
}

void CSessionDeadline::Disarm(EKind eKind) {
    m_bSet[static_cast<size_t>(eKind)] = false;
}

void CSessionDeadline::Withdraw(EKind eKind) {
    Disarm(eKind);
    m_bTimedOut = false;
}

void CSessionDeadline::Clear() {
    m_bSet = {};
    m_bWaiting = false;
    ++m_nGeneration;
}

bool CSessionDeadline::StartWait(TimePoint& tAt, unsigned& nGeneration) {
    bool bAny = false;
    for (size_t i = 0; i < kKinds; ++i) {
        if (m_bSet[i] && (!bAny || m_tDeadlines[i] < tAt)) {
            tAt = m_tDeadlines[i];
            bAny = true;
        }
    }
    if (!bAny) {
        return false;
    }
    nGeneration = ++m_nGeneration;
    m_bWaiting = true;
    m_tWaitUntil = tAt;
    return true;
}

CSessionDeadline::EWaitEnd CSessionDeadline::WaitEnded(unsigned nGeneration, bool bCancelled,
                                                       TimePoint tNow, EKind& eDue) {
    // Checked before m_bWaiting is touched, or a replaced wait's end would mark the newer one as
    // over.
    if (nGeneration != m_nGeneration) {
        return EWaitEnd::Stale;
    }
    m_bWaiting = false;
    if (bCancelled) {
        return EWaitEnd::Cancelled;
    }
    bool bDue = false;
    for (size_t i = 0; i < kKinds; ++i) {
        if (m_bSet[i] && m_tDeadlines[i] <= tNow &&
            (!bDue || m_tDeadlines[i] < m_tDeadlines[static_cast<size_t>(eDue)])) {
            eDue = static_cast<EKind>(i);
            bDue = true;
        }
    }
    if (!bDue) {
        return EWaitEnd::Rearm;  // the deadlines moved on since, or none is left
    }
    m_bTimedOut = true;
    return EWaitEnd::Expired;
}

}  // namespace host

/*
 * Runs tables of steps against CSessionDeadline and checks its answer to each one, with no real
 * timer involved. Arming a deadline tells whether a timer wait must be started, StartWait gives
 * that wait's end and a generation number, and WaitEnded takes the number back to decide what the
 * end of the wait means. The steps play the part of the timer's owner, so a wait counts as pending
 * only after a StartWait step, and a case has to list its steps in the order an owner would make
 * them.
 */
#include "SessionDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace host {
namespace {

using EKind = CSessionDeadline::EKind;
using EWaitEnd = CSessionDeadline::EWaitEnd;

// One call on the deadlines and what it must answer. Times are milliseconds
// after a fixed origin; no clock is read.
enum class EOp {
    ArmPhase,      // nMs: due; bStarts
    Arm,           // eKind, nMs: due; bStarts
    Disarm,        // eKind
    Clear,         //
    StartWait,     // nMs: the wait's end, -1 for no wait
    End,           // the last wait ends at nMs; eEnd, eDue
    EndEarlier,    // the wait before the last ends at nMs; eEnd
    EndCancelled,  // the last wait is cancelled; eEnd
};

// A step names just the fields its operation uses. The defaults still matter for bTimedOut, which
// is compared after every step: once a wait has expired, each later step has to say true until a
// new phase is armed.
struct SStep {
    EOp eOp;
    EKind eKind = EKind::Phase;
    int nMs = 0;
    bool bStarts = false;
    EWaitEnd eEnd = EWaitEnd::Stale;
    // Compared only when eEnd is Expired; in other steps the value has no effect.
    EKind eDue = EKind::Phase;
    bool bTimedOut = false;  // after the step
};

// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct SCase {
    const char* pszName;
    std::vector<SStep> steps;
};

// The offset of an hour keeps the times used here apart from a default-constructed TimePoint.
const CSessionDeadline::TimePoint kOrigin = CSessionDeadline::TimePoint{} + std::chrono::hours(1);

CSessionDeadline::TimePoint At(int nMs) {
    return kOrigin + std::chrono::milliseconds(nMs);
}

// Arming must answer true when no wait is pending or the new time is earlier than the pending
// wait's end. With a wait until 100, a Linger at 50 starts one, while a Drain at 200 or at exactly
// 100 does not. Moving a deadline later or disarming it leaves the timer alone, and the wait then
// ends in Rearm: with the phase moved from 100 to 300, ends at 100 and 299 rearm and the end at
// 300 expires, so the due time itself counts as reached.
const SCase kCases[] = {
    {"ArmPhaseStartsTheTimerAndItsExpiryIsThePhases",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 100},
      {.eOp = EOp::End, .nMs = 100, .eEnd = EWaitEnd::Expired, .bTimedOut = true}}},
    {"AnEarlierLingerDeadlineBesideThePhaseMovesTheTimer",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 100},
      {.eOp = EOp::Arm, .eKind = EKind::Linger, .nMs = 50, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 50},
      {.eOp = EOp::End,
       .nMs = 50,
       .eEnd = EWaitEnd::Expired,
       .eDue = EKind::Linger,
       .bTimedOut = true}}},
    {"ALaterDrainDeadlineNeedsNoTimerOperation",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 100},
      {.eOp = EOp::Arm, .eKind = EKind::Drain, .nMs = 200, .bStarts = false},
      {.eOp = EOp::Arm, .eKind = EKind::Drain, .nMs = 100, .bStarts = false},
      {.eOp = EOp::End, .nMs = 100, .eEnd = EWaitEnd::Expired, .bTimedOut = true}}},
    {"MovingThePhaseLaterNeedsNoTimerOperationTheWaitRearms",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 100},
      {.eOp = EOp::ArmPhase, .nMs = 300, .bStarts = false},
      {.eOp = EOp::End, .nMs = 100, .eEnd = EWaitEnd::Rearm},
      {.eOp = EOp::StartWait, .nMs = 300},
      {.eOp = EOp::End, .nMs = 299, .eEnd = EWaitEnd::Rearm},
      {.eOp = EOp::StartWait, .nMs = 300},
      {.eOp = EOp::End, .nMs = 300, .eEnd = EWaitEnd::Expired, .bTimedOut = true}}},
    {"ADisarmedDeadlineLeavesNothingToWaitFor",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 100},
      {.eOp = EOp::Disarm, .eKind = EKind::Phase},
      {.eOp = EOp::End, .nMs = 100, .eEnd = EWaitEnd::Rearm},
      {.eOp = EOp::StartWait, .nMs = -1},
      {.eOp = EOp::Arm, .eKind = EKind::Linger, .nMs = 500, .bStarts = true}}},
    {"DisarmingTheLingerLeavesThePhaseDue",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::Arm, .eKind = EKind::Linger, .nMs = 50, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 50},
      {.eOp = EOp::Disarm, .eKind = EKind::Linger},
      {.eOp = EOp::End, .nMs = 50, .eEnd = EWaitEnd::Rearm},
      {.eOp = EOp::StartWait, .nMs = 100}}},
    {"TheEarliestOfThreeWins",
     {{.eOp = EOp::ArmPhase, .nMs = 300, .bStarts = true},
      {.eOp = EOp::Arm, .eKind = EKind::Linger, .nMs = 250, .bStarts = true},
      {.eOp = EOp::Arm, .eKind = EKind::Drain, .nMs = 200, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 200},
      {.eOp = EOp::End,
       .nMs = 400,
       .eEnd = EWaitEnd::Expired,
       .eDue = EKind::Drain,
       .bTimedOut = true}}},
    {"ANewPhaseForgetsATimeOutTheLingerAndDrainDoNot",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 100},
      {.eOp = EOp::End, .nMs = 100, .eEnd = EWaitEnd::Expired, .bTimedOut = true},
      {.eOp = EOp::Arm, .eKind = EKind::Linger, .nMs = 200, .bStarts = true, .bTimedOut = true},
      {.eOp = EOp::Arm, .eKind = EKind::Drain, .nMs = 200, .bStarts = true, .bTimedOut = true},
      {.eOp = EOp::ArmPhase, .nMs = 300, .bStarts = true, .bTimedOut = false}}},
    {"AReplacedWaitIsStale",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 100},
      {.eOp = EOp::Arm, .eKind = EKind::Linger, .nMs = 50, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 50},
      {.eOp = EOp::EndEarlier, .nMs = 100, .eEnd = EWaitEnd::Stale},
      {.eOp = EOp::Arm, .eKind = EKind::Drain, .nMs = 70, .bStarts = false},
      {.eOp = EOp::End,
       .nMs = 50,
       .eEnd = EWaitEnd::Expired,
       .eDue = EKind::Linger,
       .bTimedOut = true}}},
    {"ACancelledWaitEndsItWithoutATimeOut",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 100},
      {.eOp = EOp::EndCancelled, .eEnd = EWaitEnd::Cancelled},
      {.eOp = EOp::Arm, .eKind = EKind::Linger, .nMs = 200, .bStarts = true}}},
    {"ClearLeavesNoDeadlineAndMakesThePendingWaitStale",
     {{.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true},
      {.eOp = EOp::Arm, .eKind = EKind::Linger, .nMs = 50, .bStarts = true},
      {.eOp = EOp::StartWait, .nMs = 50},
      {.eOp = EOp::Clear},
      {.eOp = EOp::End, .nMs = 100, .eEnd = EWaitEnd::Stale},
      {.eOp = EOp::StartWait, .nMs = -1},
      {.eOp = EOp::ArmPhase, .nMs = 100, .bStarts = true}}},
};

class SessionDeadline : public testing::TestWithParam<SCase> {};

// Each case starts with a fresh CSessionDeadline, and state carries over from step to step within
// the case.
TEST_P(SessionDeadline, AnswersEachStep) {
    CSessionDeadline deadline;
    // Generations of the waits started so far, oldest first. Clear does not empty the list, so a
    // case can still end a wait from before the Clear and expect Stale.
    std::vector<unsigned> generations;
    const std::vector<SStep>& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        // Adds the zero-based index of the step to a failure message.
        SCOPED_TRACE(i);
        const SStep& step = steps[i];
        switch (step.eOp) {
            case EOp::ArmPhase:
                EXPECT_EQ(deadline.ArmPhase(At(step.nMs)), step.bStarts);
                break;
            case EOp::Arm:
                EXPECT_EQ(deadline.Arm(step.eKind, At(step.nMs)), step.bStarts);
                break;
            case EOp::Disarm:
                deadline.Disarm(step.eKind);
                break;
            case EOp::Clear:
                deadline.Clear();
                break;
            case EOp::StartWait: {
                CSessionDeadline::TimePoint tAt;
                unsigned nGeneration = 0;
                const bool bWaits = deadline.StartWait(tAt, nGeneration);
                // A negative nMs means that no deadline is left, so StartWait must return false;
                // the time and generation are then neither checked nor stored.
                EXPECT_EQ(bWaits, step.nMs >= 0);
                if (bWaits) {
                    EXPECT_EQ(tAt, At(step.nMs));
                    generations.push_back(nGeneration);
                }
                break;
            }
            case EOp::End:
            case EOp::EndEarlier:
            case EOp::EndCancelled: {
                // Counts back from the newest wait. In AReplacedWaitIsStale the list holds the
                // waits for 100 and 50: EndEarlier picks the first, which is stale, and the later
                // End picks the second, which still expires.
                const size_t nBack = step.eOp == EOp::EndEarlier ? 2 : 1;
                // ASSERT rather than EXPECT, because it leaves the test at once and so keeps the
                // index below from running under zero.
                ASSERT_GE(generations.size(), nBack);
                EKind eDue = EKind::Phase;
                // A cancelled step gives no time of its own, so the origin is passed, which lies
                // before the armed deadline.
                EXPECT_EQ(deadline.WaitEnded(generations[generations.size() - nBack],
                                             step.eOp == EOp::EndCancelled, At(step.nMs), eDue),
                          step.eEnd);
                if (step.eEnd == EWaitEnd::Expired) {
                    EXPECT_EQ(eDue, step.eDue);
                }
                break;
            }
        }
        // Checked after every kind of step, so a case also shows which operations keep a time-out:
        // arming Linger or Drain does, a new phase forgets it.
        EXPECT_EQ(deadline.TimedOut(), step.bTimedOut);
    }
}

// Makes one test per row, named after the row rather than its index, so a single case can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Steps, SessionDeadline, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SCase>& row) {
                             return std::string(row.param.pszName);
                         });

}  // namespace
}  // namespace host

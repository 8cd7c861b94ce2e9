// A task the worker pool runs without owning it or allocating for it: an
// extension call submits itself, once per request, with no function object
// built for it. The submitter keeps the task alive until RunTask has
// returned; from the moment RunTask is called the pool touches it no more,
// so it may be submitted again from within.
#pragma once

#include <cstdint>

namespace host {

class CWorkerPool;

class CPoolTask {
public:
    CPoolTask() = default;
    CPoolTask(const CPoolTask&) = delete;
    CPoolTask& operator=(const CPoolTask&) = delete;

    // On a worker; must not throw.
    virtual void RunTask() = 0;

protected:
    ~CPoolTask() = default;

private:
    friend class CWorkerPool;
    CPoolTask* m_pNextTask = nullptr;  // the pool's queue
    int64_t m_nQueuedAtNs = 0;         // when it was queued (monotonic clock)
};

}  // namespace host

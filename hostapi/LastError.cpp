// The per-thread last-error slot shared by a host and the modules it loads.
#include "HttpExtension.h"

namespace {
thread_local DWORD t_dwLastError = 0;
}

extern "C" void SetLastError(DWORD dwErrCode) {
    t_dwLastError = dwErrCode;
}

extern "C" DWORD GetLastError(void) {
    return t_dwLastError;
}

#include "ExtensionEntry.h"

#include <algorithm>
#include <cstring>

#include "Constants.h"
#include "EntryLog.h"
#include "ModuleState.h"
#include "RelayRequest.h"

extern "C" BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    // A module whose start-up failed must never be handed requests.
    if (pVer == nullptr || !CModuleState::IsReady()) {
        return FALSE;
    }
    pVer->dwExtensionVersion = kExtensionVersion;
    static_assert(sizeof(pVer->lpszExtensionDesc) == HSE_MAX_EXT_DLL_NAME_LEN);
    // The description and its zero, and not a byte more of the host's buffer.
    const size_t nCopy =
        std::min<size_t>(std::strlen(kExtensionDescription), HSE_MAX_EXT_DLL_NAME_LEN - 1);
    std::memcpy(pVer->lpszExtensionDesc, kExtensionDescription, nCopy);
    pVer->lpszExtensionDesc[nCopy] = '\0';
    return TRUE;
}

extern "C" DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    WriteEntryLog("Request Started");
    const DWORD dwStatus = RelayRequest(pECB);
    WriteEntryLog("Request Processed");
    return dwStatus;
}

extern "C" BOOL WINAPI TerminateExtension(DWORD /*dwFlags*/) {
    return TRUE;
}

// The module's load and unload notifications and its application object.
#include "ModuleState.h"
#include "RelayApp.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {
CRelayApp theApp;
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE /*hInstance*/, DWORD dwReason, LPVOID /*pReserved*/) {
    switch (dwReason) {
        case DLL_PROCESS_ATTACH:
            return CModuleState::Attach() ? TRUE : FALSE;
        case DLL_PROCESS_DETACH:
            CModuleState::Detach();
            break;
        case DLL_THREAD_DETACH:
            CModuleState::ThreadDetach();
            break;
        default:
            break;
    }
    return TRUE;
}
#else
namespace {
// Runs when the library is loaded, after theApp above is built (same unit,
// declared later). A failed start-up cannot stop the load here, so the module
// refuses to serve instead.
class CLoadNotifier {
public:
    CLoadNotifier() { CModuleState::Attach(); }
    ~CLoadNotifier() { CModuleState::Detach(); }
} theLoadNotifier;
}  // namespace
#endif

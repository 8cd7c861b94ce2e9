/*
 * Runs the application object's start-up and exit, and keeps the flag that lets requests in.
 */
#include "ModuleState.h"

#include <atomic>

#include "WinApp.h"

namespace {
std::atomic<bool> g_bReady{false};
}

bool CModuleState::Attach() {
    CWinApp* pApp = CWinApp::GetApp();
    if (pApp == nullptr) {
        return false;
    }
    if (!pApp->InitInstance()) {
        pApp->ExitInstance();
        g_bReady = false;
        return false;
    }
    g_bReady = true;
    return true;
}

void CModuleState::Detach() {
    // A failed Attach has already run ExitInstance, so the flag prevents a second run.
    if (CWinApp* pApp = CWinApp::GetApp(); pApp != nullptr && g_bReady) {
        pApp->ExitInstance();
    }
    g_bReady = false;
}

bool CModuleState::IsReady() {
    return g_bReady;
}

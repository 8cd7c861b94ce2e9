// The three functions the module exports to its host.
#pragma once

#include "HttpExtension.h"

#ifdef _WIN32
#define CORVANE_EXPORT
#else
#define CORVANE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
CORVANE_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer);
CORVANE_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);
CORVANE_EXPORT BOOL WINAPI TerminateExtension(DWORD dwFlags);
}

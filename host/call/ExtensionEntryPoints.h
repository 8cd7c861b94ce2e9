// The three functions an extension module exports, as the host calls them: a
// loaded module's, or a test's own.
#pragma once

#include "HttpExtension.h"

namespace host {

struct SExtensionEntryPoints {
    PFN_GETEXTENSIONVERSION pfnGetExtensionVersion = nullptr;
    PFN_HTTPEXTENSIONPROC pfnHttpExtensionProc = nullptr;
    PFN_TERMINATEEXTENSION pfnTerminateExtension = nullptr;
};

}  // namespace host

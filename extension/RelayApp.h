// The module's application object: its start-up starts the socket library.
#pragma once

#include "WinApp.h"

class CRelayApp : public CWinApp {
public:
    // Starts the socket library asking for version 1.1 and fails unless
    // exactly 1.1 was granted.
    bool InitInstance() override;
};

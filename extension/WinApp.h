// The least of an application framework the module needs: one application
// object per module, built by static initialisation, with a start-up and an
// exit operation the module's load and unload notifications run.
#pragma once

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();

    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // False when the module cannot work and must not be loaded.
    virtual bool InitInstance() { return true; }
    virtual int ExitInstance() { return 0; }

    // The module's one application object, or null.
    static CWinApp* GetApp();
};

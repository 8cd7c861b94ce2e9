// The module's life in the host process: set up when it is loaded, torn down
// when it is unloaded. The host is served only while start-up has succeeded.
#pragma once

class CModuleState {
public:
    // Process attach: framework state, then the application's start-up. On
    // failure everything is undone and false returned.
    static bool Attach();
    // Process detach. The socket library stays started until the process ends.
    static void Detach();
    // A host thread ends; the module keeps nothing per thread.
    static void ThreadDetach() {}

    static bool IsReady();
};

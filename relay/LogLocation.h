// Where the two logs are. The folder is fixed when the module is built; tests
// point a build of their own at a folder of theirs.
#pragma once

const char* GetRelayLogPath();
const char* GetEntryLogPath();

// Moves both logs into pszFolder (null returns to the built-in place). Not
// exported from the module; not for use while requests run.
void SetLogFolderForTests(const char* pszFolder);

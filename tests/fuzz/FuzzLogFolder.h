// The relay logs every line it relays. Under a fuzzer that is millions of
// entries, so the logs go to a folder in memory and are dropped after each run.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "LogLocation.h"

class CFuzzLogFolder {
public:
    // $CORVANE_FUZZ_LOG_DIR, else /dev/shm, else /tmp; one folder per process.
    static void Select(const char* pszTag) {
        const char* pszBase = std::getenv("CORVANE_FUZZ_LOG_DIR");
        if (pszBase == nullptr) {
            pszBase = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        }
        Folder() = std::string(pszBase) + "/corvane-" + pszTag + "-" + std::to_string(getpid());
        mkdir(Folder().c_str(), 0700);
        SetLogFolderForTests(Folder().c_str());
        std::atexit([] {
            Clear();
            rmdir(Folder().c_str());
        });
    }

    // Drops what one run logged.
    static void Clear() {
        unlink((Folder() + "/log.txt").c_str());
        unlink((Folder() + "/log2.txt").c_str());
    }

private:
    static std::string& Folder() {
        static std::string strFolder;
        return strFolder;
    }
};

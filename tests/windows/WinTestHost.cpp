// A Windows test host: loads the extension DLL as the web server would, asks
// for its version, runs a file of requests through it on one thread each, all
// at once, and writes what happened for the test driver to judge.
//
//   corvane-winhost DLL SCENARIO|- RESULTS
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "HttpExtension.h"
#include "Scenario.h"
#include "WinRequest.h"

namespace {
// Far beyond any request of ours; reaching it means a request hangs.
constexpr DWORD kRequestWaitMs = 120000;

// Space after the version record, to see that nothing is written past it.
constexpr size_t kGuardSize = 64;
// Not zero, so that a stray string terminator written into the guard also shows.
constexpr unsigned char kGuardByte = 0xCC;

// The guard sits directly behind the record, so a description written past its array lands in it
// first.
struct SVersionProbe {
    HSE_VERSION_INFO info;
    unsigned char guard[kGuardSize];
};

// Gives null when the DLL does not export the name. Nothing checks that the export really has the
// type asked for, so the name and TFunction must match at the call.
template <typename TFunction>
TFunction GetEntry(HMODULE hModule, const char* pszName) {
    // Through void*: a direct cast between function types trips -Wextra.
    return reinterpret_cast<TFunction>(reinterpret_cast<void*>(GetProcAddress(hModule, pszName)));
}

// The new thread gets a raw pointer to this object, so it must stay at one address while the
// thread runs. That is why RunRequests holds these through unique_ptr: a growing vector then moves
// only the pointers.
class CRequestThread {
public:
    CRequestThread(CWinRequest& request, PFN_HTTPEXTENSIONPROC pfnProc, HANDLE hStart)
        : m_request(request), m_pfnProc(pfnProc), m_hStart(hStart) {}

    static DWORD WINAPI Run(LPVOID pParameter) {
        auto* pThread = static_cast<CRequestThread*>(pParameter);
        WaitForSingleObject(pThread->m_hStart, INFINITE);
        // Needs no lock: RunRequests reads the status only after its wait on the thread handle has
        // succeeded.
        pThread->m_request.m_dwStatus = pThread->m_pfnProc(&pThread->m_request.m_ecb);
        return 0;
    }

    CWinRequest& m_request;
    PFN_HTTPEXTENSIONPROC m_pfnProc;
    HANDLE m_hStart;
    // Set by the creating thread once CreateThread returns, when Run may already be going, so Run
    // must not use it.
    HANDLE m_hThread = nullptr;
};

void WriteVersion(FILE* pResults, PFN_GETEXTENSIONVERSION pfnVersion) {
    SVersionProbe probe;
    // Filling the whole probe, not just the guard, means a description the module never wrote has
    // no zero byte and is reported as unterminated.
    std::memset(&probe, kGuardByte, sizeof(probe));
    const BOOL bResult = pfnVersion(&probe.info);
    const char* pDesc = probe.info.lpszExtensionDesc;
    // The search is bounded because the terminator may be missing; the full array is then
    // reported. "Relay" would give length 5 and the hex text 52656c6179.
    const void* pZero = std::memchr(pDesc, '\0', HSE_MAX_EXT_DLL_NAME_LEN);
    const size_t nDescLength = pZero == nullptr
                                   ? HSE_MAX_EXT_DLL_NAME_LEN
                                   : static_cast<size_t>(static_cast<const char*>(pZero) - pDesc);
    bool bGuardIntact = true;
    for (const unsigned char nByte : probe.guard) {
        bGuardIntact = bGuardIntact && nByte == kGuardByte;
    }
    std::fprintf(pResults, "version %d %lx %s %d %d\n", bResult,
                 static_cast<unsigned long>(probe.info.dwExtensionVersion),
                 CScenario::ToHex(std::string(pDesc, nDescLength)).c_str(), pZero != nullptr,
                 bGuardIntact);
}

// Builds all requests, registers them, starts one thread for each, waits for them all, and only
// then writes the result lines, in scenario order whatever order the threads ended in. False means
// that the run broke off and no request lines were written.
bool RunRequests(FILE* pResults, const CScenario& scenario, PFN_HTTPEXTENSIONPROC pfnProc) {
    std::vector<std::unique_ptr<CWinRequest>> requests;
    std::vector<CWinRequest*> registry;
    for (const SRequestPlan& plan : scenario.m_requests) {
        // The size before the push is the new request's index, so it matches its place in
        // registry.
        requests.push_back(std::make_unique<CWinRequest>(plan, requests.size()));
        registry.push_back(requests.back().get());
    }
    CWinRequest::Register(registry);

    // Every thread waits at the gate so the requests really run at once.
    HANDLE hStart = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::unique_ptr<CRequestThread>> threads;
    for (const auto& pRequest : requests) {
        threads.push_back(std::make_unique<CRequestThread>(*pRequest, pfnProc, hStart));
        threads.back()->m_hThread =
            CreateThread(nullptr, 0, &CRequestThread::Run, threads.back().get(), 0, nullptr);
        if (threads.back()->m_hThread == nullptr) {
            std::fprintf(pResults, "error CreateThread failed with %lu\n", GetLastError());
            SetEvent(hStart);
            return false;
        }
    }
    // The event is manual-reset, so one call frees every thread, including one that reaches its
    // wait only later.
    SetEvent(hStart);

    bool bAllFinished = true;
    for (const auto& pThread : threads) {
        // The limit holds for each wait in turn, so several hung requests add up: two take about
        // 240 seconds. The loop goes on after a timeout so that each hung request is named.
        if (WaitForSingleObject(pThread->m_hThread, kRequestWaitMs) != WAIT_OBJECT_0) {
            std::fprintf(pResults, "error request %s did not finish\n",
                         pThread->m_request.m_plan.strName.c_str());
            bAllFinished = false;
        }
    }
    if (!bAllFinished) {
        return false;  // the module may still be inside them; leave everything be
    }
    for (const auto& pThread : threads) {
        CloseHandle(pThread->m_hThread);
    }
    CloseHandle(hStart);

    for (const auto& pRequest : requests) {
        std::string strViolations;
        for (const std::string& strViolation : pRequest->m_violations) {
            strViolations += strViolation + "; ";
        }
        // The format is positional, so a change here must be matched in whatever reads the
        // results. Free text goes out as hex to stay one field; when empty it leaves two spaces in
        // a row. The name can go out as it is because Load reads it up to the first blank.
        std::fprintf(pResults, "request %s %lu %u %u %zu %u %s %s %lu %u %s\n",
                     pRequest->m_plan.strName.c_str(),
                     static_cast<unsigned long>(pRequest->m_dwStatus), pRequest->m_nWrites,
                     pRequest->m_nReadCalls, pRequest->m_nReadBytes, pRequest->m_nSupportCalls,
                     CScenario::ToHex(strViolations).c_str(),
                     CScenario::ToHex(pRequest->m_strClient).c_str(),
                     static_cast<unsigned long>(pRequest->m_ecb.dwHttpStatusCode),
                     pRequest->m_nEmptyReads, CScenario::ToHex(pRequest->m_strLogAppended).c_str());
    }
    return true;
}
}  // namespace

// Exit code 2 means that the arguments, the scenario or the results file were unusable, and 1 that
// the run broke off. A DLL that does not load still ends with 0, since that outcome is itself a
// result written to the file.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: corvane-winhost DLL SCENARIO|- RESULTS\n");
        return 2;
    }
    // A failed load must come back as an error code, never as a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

    CScenario scenario;
    std::string strError;
    // With "-" the scenario stays empty, so the DLL is only loaded, asked for its version and
    // unloaded.
    if (std::strcmp(argv[2], "-") != 0 && !scenario.Load(argv[2], strError)) {
        std::fprintf(stderr, "%s\n", strError.c_str());
        return 2;
    }
    // Opened only after the scenario has loaded, so a bad scenario does not empty an existing
    // results file.
    FILE* pResults = std::fopen(argv[3], "wb");
    if (pResults == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 2;
    }

    SetLastError(0);
    HMODULE hModule = LoadLibraryA(argv[1]);
    if (hModule == nullptr) {
        std::fprintf(pResults, "load failed %lu\n", GetLastError());
        std::fclose(pResults);
        return 0;
    }
    std::fprintf(pResults, "load ok\n");

    const auto pfnVersion = GetEntry<PFN_GETEXTENSIONVERSION>(hModule, "GetExtensionVersion");
    const auto pfnProc = GetEntry<PFN_HTTPEXTENSIONPROC>(hModule, "HttpExtensionProc");
    const auto pfnTerminate = GetEntry<PFN_TERMINATEEXTENSION>(hModule, "TerminateExtension");
    if (pfnVersion == nullptr || pfnProc == nullptr || pfnTerminate == nullptr) {
        std::fprintf(pResults, "error an entry point is missing\n");
        std::fclose(pResults);
        return 1;
    }

    WriteVersion(pResults, pfnVersion);
    if (!RunRequests(pResults, scenario, pfnProc)) {
        // Closed first so the error lines reach the file. Termination and unloading are skipped
        // because a request thread may still be running the module's code.
        std::fclose(pResults);
        ExitProcess(1);
    }
    // Reached only when every request thread has finished, so no request is inside the module as
    // it shuts down and is unloaded.
    std::fprintf(pResults, "terminate %d\n", pfnTerminate(0));
    std::fprintf(pResults, "free %d\n", FreeLibrary(hModule));
    std::fclose(pResults);
    return 0;
}

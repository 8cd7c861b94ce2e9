// The built module, loaded the way a host loads it, in front of a back end on
// 127.0.0.1:8080.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "FakeHost.h"
#include "HttpExtension.h"
#include "ScriptedBackend.h"
#include "TestLogFolder.h"

namespace {
// Loads the built shared module with dlopen for each test and calls its three exported entry
// points through function pointers, so requests cross the same binary boundary as in a host. SetUp
// empties both logs before loading, which lets a test compare the whole entry log, or the first
// relay entry, with fixed text. Fake hosts supply the requests, and a scripted back end answers
// them, except where a test leaves it out to make the connection fail. The log paths are fixed, so
// two processes running these tests at once would mix their entries.
class LoadedModule : public ::testing::Test {
protected:
    void SetUp() override {
        // The test build of the module logs into this folder.
        std::filesystem::create_directories(CORVANE_TEST_LOG_DIR);
        // Entries from an earlier test would be counted in this one. Removing a file that does not
        // exist is no error, so a first run passes too.
        std::filesystem::remove(m_strRelayLog);
        std::filesystem::remove(m_strEntryLog);

        // RTLD_NOW resolves the module's functions at load time, so a missing one fails here with
        // dlerror's text and not in the middle of a request.
        m_pModule = dlopen(CORVANE_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_pModule, nullptr) << dlerror();
        // dlsym takes the plain name, so the export must have C linkage. The pointers hold only
        // until dlclose.
        m_pfnGetVersion =
            reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(m_pModule, "GetExtensionVersion"));
        m_pfnProc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(m_pModule, "HttpExtensionProc"));
        m_pfnTerminate =
            reinterpret_cast<PFN_TERMINATEEXTENSION>(dlsym(m_pModule, "TerminateExtension"));
        ASSERT_NE(m_pfnGetVersion, nullptr);
        ASSERT_NE(m_pfnProc, nullptr);
        ASSERT_NE(m_pfnTerminate, nullptr);
    }

    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
        if (m_pModule != nullptr) {
            dlclose(m_pModule);
        }
    }

    std::vector<std::string> EntryLog() const { return CTestLogFolder::ReadEntries(m_strEntryLog); }
    std::vector<std::string> RelayLog() const { return CTestLogFolder::ReadEntries(m_strRelayLog); }

    const std::string m_strRelayLog = std::string(CORVANE_TEST_LOG_DIR) + "/log.txt";
    const std::string m_strEntryLog = std::string(CORVANE_TEST_LOG_DIR) + "/log2.txt";
    void* m_pModule = nullptr;
    PFN_GETEXTENSIONVERSION m_pfnGetVersion = nullptr;
    PFN_HTTPEXTENSIONPROC m_pfnProc = nullptr;
    PFN_TERMINATEEXTENSION m_pfnTerminate = nullptr;
};

TEST_F(LoadedModule, AnnouncesVersionAndDescription) {
    HSE_VERSION_INFO info;
    // The fill pattern makes every byte the module leaves alone recognizable afterwards.
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(m_pfnGetVersion(&info), TRUE);
    EXPECT_EQ(info.dwExtensionVersion, 0x40000u);
    EXPECT_STREQ(info.lpszExtensionDesc, "Corvane Embedding");
    // Nothing past the description and its zero was touched.
    const size_t nWritten = std::strlen("Corvane Embedding") + 1;
    // The text has 17 characters, so the check starts at index 18, just behind the zero.
    for (size_t i = nWritten; i < HSE_MAX_EXT_DLL_NAME_LEN; ++i) {
        ASSERT_EQ(static_cast<unsigned char>(info.lpszExtensionDesc[i]), 0xABu) << i;
    }
    EXPECT_EQ(m_pfnTerminate(0), TRUE);
}

TEST_F(LoadedModule, ServesRequestsWithEntryLogAroundEach) {
    CScriptedBackend backend(
        {Send("HTTP/1.1 302 Found\r\nLocation: http://h:8080/next\r\n"
              "Content-Length: 0\r\n\r\n")});
    ASSERT_TRUE(backend.Listen()) << backend.Error();

    CFakeHost kept;
    kept.MakeGet("/a", "x=1", "Host: h\r\nConnection: Keep-Alive\r\n");
    EXPECT_EQ(m_pfnProc(kept.GetECB()), static_cast<DWORD>(HSE_STATUS_SUCCESS_AND_KEEP_CONN));
    // The back end's port is gone from Location, and a Connection line that the back end did not
    // send matches the keep-connection status.
    EXPECT_EQ(kept.Written(),
              "HTTP/1.1 302 Found\r\nLocation: http://h/next\r\nContent-Length: 0\r\n"
              "Connection: Keep-Alive\r\n\r\n");

    // One the relay refuses before the back end sees it.
    CFakeHost refused;
    refused.MakeGet("/a", "", "Host: h\r\n");
    refused.SetVariable("REQUEST_METHOD", "BAD METHOD");
    EXPECT_EQ(m_pfnProc(refused.GetECB()), static_cast<DWORD>(HSE_STATUS_ERROR));

    // The script holds one reply for two requests; a count of one shows that the refused request
    // opened no connection.
    EXPECT_EQ(backend.ConnectionCount(), 1u);
    const std::vector<std::string> expected = {"Request Started", "Request Processed",
                                               "Request Started", "Request Processed"};
    EXPECT_EQ(EntryLog(), expected);
    const std::vector<std::string> relay = RelayLog();
    // An assertion and not an expectation, because front() on an empty vector is undefined.
    ASSERT_FALSE(relay.empty());
    EXPECT_EQ(relay.front(), "Host: h\r\n");
    EXPECT_EQ(m_pfnTerminate(0), TRUE);
}

TEST_F(LoadedModule, BackendDownStillLogsBothEntries) {
    CFakeHost host;
    host.MakeGet("/", "", "Host: h\r\n");
    // Nothing listens on the port, so the request fails without a byte for the client.
    EXPECT_EQ(m_pfnProc(host.GetECB()), static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_EQ(host.Written(), "");
    const std::vector<std::string> expected = {"Request Started", "Request Processed"};
    EXPECT_EQ(EntryLog(), expected);
}

TEST_F(LoadedModule, ConcurrentRequestsKeepEntryLogWhole) {
    constexpr size_t kRequests = 64;
    CScriptedBackend backend({Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    ASSERT_TRUE(backend.Listen()) << backend.Error();
    std::vector<std::unique_ptr<CFakeHost>> hosts;
    // All hosts exist before the first thread starts, so the vector does not grow while threads
    // read it.
    for (size_t i = 0; i < kRequests; ++i) {
        hosts.push_back(std::make_unique<CFakeHost>());
        hosts.back()->MakeGet("/", "", "Host: h\r\n");
    }
    std::vector<std::thread> threads;
    std::atomic<size_t> nSucceeded{0};
    for (size_t i = 0; i < kRequests; ++i) {
        // The index is captured by value; by reference, a thread could see the loop's later
        // values.
        threads.emplace_back([&, i] {
            if (m_pfnProc(hosts[i]->GetECB()) == HSE_STATUS_SUCCESS_AND_KEEP_CONN) {
                ++nSucceeded;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(nSucceeded.load(), kRequests);
    size_t nStarted = 0;
    size_t nProcessed = 0;
    // Threads may interleave their entries in any order, so only the counts are fixed. A torn or
    // merged entry equals neither text and fails below.
    for (const std::string& strEntry : EntryLog()) {
        nStarted += strEntry == "Request Started" ? 1u : 0u;
        nProcessed += strEntry == "Request Processed" ? 1u : 0u;
        EXPECT_TRUE(strEntry == "Request Started" || strEntry == "Request Processed") << strEntry;
    }
    EXPECT_EQ(nStarted, kRequests);
    EXPECT_EQ(nProcessed, kRequests);
}
}  // namespace

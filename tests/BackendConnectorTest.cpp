// The module's own way to the back end: a real connection to 127.0.0.1:8080.
// These tests take the port; every other relay test runs over a socket pair.
#include "BackendConnector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "FakeHost.h"
#include "RelayConnection.h"
#include "RelayRequest.h"
#include "ScriptedBackend.h"
#include "TestLogFolder.h"

namespace {
TEST(BackendConnector, RelaysThroughTheApplicationServersPort) {
    CTestLogFolder logs;
    CScriptedBackend backend({Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    ASSERT_TRUE(backend.Listen()) << backend.Error();
    CFakeHost host;
    // The client's Connection line is there to be dropped: the back end's request below lacks it,
    // while the answer gains the relay's own keep-alive line before the blank line.
    host.MakeGet("/app/list", "x=1", "Host: h\r\nConnection: Keep-Alive\r\n");

    EXPECT_EQ(RelayRequest(host.GetECB()), static_cast<DWORD>(HSE_STATUS_SUCCESS_AND_KEEP_CONN));
    EXPECT_EQ(host.Written(),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nok");
    ASSERT_TRUE(backend.WaitForFinished(1));
    EXPECT_EQ(backend.LastReceived(), "GET /app/list?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
}

// Needs port 8080 free of listeners, so that the connect is refused. The client asked for
// keep-alive, yet the status must be a plain error, and the log holds the Host line without the
// Connection line.
TEST(BackendConnector, BackendDownFailsWithoutWritingToClient) {
    CTestLogFolder logs;
    CFakeHost host;
    host.MakeGet("/", "", "Host: h\r\nConnection: Keep-Alive\r\n");

    EXPECT_EQ(RelayRequest(host.GetECB()), static_cast<DWORD>(HSE_STATUS_ERROR));

    EXPECT_EQ(host.Written(), "");
    const std::vector<std::string> expected = {"Host: h\r\n"};
    EXPECT_EQ(logs.RelayLog(), expected);
}

TEST(BackendConnector, BackendDownIsToldToTheHostWithTheErrorText) {
    CTestLogFolder logs;
    CFakeHost host;
    host.MakeGet("/", "", "Host: h\r\n");

    EXPECT_EQ(RelayRequest(host.GetECB()), static_cast<DWORD>(HSE_STATUS_ERROR));
    // The number is taken from ECONNREFUSED because errno values differ between platforms.
    EXPECT_EQ(host.LogAppended(),
              "backend connect failed: Connection refused (" + std::to_string(ECONNREFUSED) + ")");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The test is
// nested because a preprocessor without __has_feature could not parse the call, even after a
// defined() check on the same line.
#define CORVANE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CORVANE_TEST_ASAN)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(BackendConnector, NoDescriptorLeftIsToldToTheHost) {
    if (kSanitized) {
        // The sanitizers' own checks open descriptors (a pipe to probe memory):
        // with none left they report valid objects as invalid.
        GTEST_SKIP() << "a sanitizer build cannot run out of descriptors cleanly";
    }
    CTestLogFolder logs;
    CFakeHost host;
    host.MakeGet("/", "", "Host: h\r\n");
    // The lowest free descriptor as the limit: the relay's socket gets none.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, and closing it frees that number again. If it is 5, a
    // limit of 5 allows only 0 to 4, which are all taken, so the next open fails with EMFILE.
    // Nothing may open or close a descriptor between here and the relay call.
    const int nFree = dup(0);
    ASSERT_GE(nFree, 0);
    close(nFree);
    rlimit tight = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(nFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const DWORD dwStatus = RelayRequest(host.GetECB());
    // The limit is restored before the status and log are checked, so that a failing check cannot
    // leave the later tests without descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(dwStatus, static_cast<DWORD>(HSE_STATUS_ERROR));
    EXPECT_EQ(host.LogAppended(),
              "backend socket failed: Too many open files (" + std::to_string(EMFILE) + ")");
}

TEST(BackendConnector, UnreachableBackendGivesNoSocketAndTransfersFail) {
    CBackendConnector connector;
    CFakeHost host;
    CRelayConnection connection(host.GetECB());
    // OpenBackend's failure shows only in the calls that follow: with no socket, sending returns
    // false, a raw read gives -1 and a line read reports Closed rather than a line.
    connection.OpenBackend(connector);
    EXPECT_FALSE(connection.SendToBackend("x", 1));
    char ch;
    EXPECT_EQ(connection.ReceiveFromBackend(&ch, 1), -1);
    CByteString strLine;
    EXPECT_EQ(connection.ReceiveLine(strLine), ELineEnd::Closed);
}
}  // namespace

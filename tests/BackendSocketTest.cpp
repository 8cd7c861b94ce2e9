// The back-end socket and the line and byte transfers on it.
#include "BackendSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Constants.h"
#include "FakeHost.h"
#include "RelayConnection.h"
#include "ScriptedBackend.h"

namespace {
bool IsOpenDescriptor(SOCKET hSocket) {
    return fcntl(hSocket, F_GETFD) != -1;
}

TEST(BackendSocket, CreateBindsOnceAndKeepsItsSocket) {
    CBackendSocket socket;
    ASSERT_TRUE(socket.Create(0, nullptr));
    const SOCKET hFirst = socket.m_hSocket;
    EXPECT_FALSE(socket.Create(0, nullptr));
    EXPECT_EQ(socket.m_hSocket, hFirst);
    EXPECT_TRUE(IsOpenDescriptor(hFirst));
    socket.CloseHandle();
}

TEST(BackendSocket, CreateRejectsAnAddressThatDoesNotParse) {
    CBackendSocket socket;
    EXPECT_FALSE(socket.Create(0, "not.an.address"));
    EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(CSocketPlatform::GetLastSocketError(), WSAEINVAL);
}

TEST(BackendSocket, DestroyingLeavesTheSocketOpen) {
    SOCKET hSocket = INVALID_SOCKET;
    {
        CBackendSocket socket;
        ASSERT_TRUE(socket.Create(0, "127.0.0.1"));
        hSocket = socket.m_hSocket;
    }
    EXPECT_TRUE(IsOpenDescriptor(hSocket));
    close(hSocket);
}

TEST(BackendSocket, UnreachableBackendLeavesNoSocketAndSendFails) {
    CFakeHost host;
    CRelayConnection connection(host.GetECB());
    ASSERT_TRUE(connection.m_socket.Create(0, nullptr));
    EXPECT_FALSE(connection.m_socket.Connect("127.0.0.1", 8080));
    EXPECT_EQ(connection.m_socket.m_hSocket, INVALID_SOCKET);
    EXPECT_FALSE(connection.Send("x", 1));
    char ch;
    EXPECT_EQ(connection.Receive(&ch, 1), -1);
}

TEST(BackendSocket, UnresolvableHostFailsWithInvalidArgument) {
    CBackendSocket socket;
    ASSERT_TRUE(socket.Create(0, nullptr));
    EXPECT_FALSE(socket.Connect("no-such-host.invalid", 8080));
    EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(CSocketPlatform::GetLastSocketError(), WSAEINVAL);
}

TEST(SocketPlatform, SendToAPeerThatHasGoneFailsWithoutASignal) {
    // SIGPIPE would end the host's whole process, and this test with it.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    EXPECT_EQ(CSocketPlatform::Send(pair[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
}

// Connects a relay connection to a back end that plays the given steps
// without waiting for a request.
class LineReading : public ::testing::Test {
protected:
    void Start(std::vector<SBackendStep> script) {
        script.insert(script.begin(), SkipRequest());
        m_pBackend = std::make_unique<CScriptedBackend>(std::move(script));
        ASSERT_TRUE(m_pBackend->IsListening()) << m_pBackend->Error();
        ASSERT_TRUE(m_connection.m_socket.Create(0, nullptr));
        ASSERT_TRUE(m_connection.m_socket.Connect("localhost", 8080));
    }

    CFakeHost m_host;
    CRelayConnection m_connection{m_host.GetECB()};
    std::unique_ptr<CScriptedBackend> m_pBackend;
};

TEST_F(LineReading, OnlyCarriageReturnLineFeedEndsALine) {
    Start({Send("a\nb\r\n\rc\r\n\n\r\n")});
    CByteString strLine;
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Complete);
    EXPECT_EQ(strLine, CByteString("a\nb"));
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Complete);
    EXPECT_EQ(strLine, CByteString("\rc"));
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Complete);
    EXPECT_EQ(strLine, CByteString("\n"));
}

TEST_F(LineReading, CloseInsideALineReturnsWhatArrivedThenNothing) {
    Start({Send("HTTP/1.1 2"), Pause(20), Send("00 O"), Close()});
    CByteString strLine;
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Closed);
    EXPECT_EQ(strLine, CByteString("HTTP/1.1 200 O"));
    EXPECT_EQ(m_connection.m_socket.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Closed);
    EXPECT_TRUE(strLine.IsEmpty());
}

TEST_F(LineReading, ResetIsAFailureNotAnEnd) {
    Start({Send("partial"), Pause(20), Reset()});
    CByteString strLine;
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Failed);
    EXPECT_EQ(strLine, CByteString("partial"));
    EXPECT_EQ(m_connection.m_socket.m_hSocket, INVALID_SOCKET);
}

TEST_F(LineReading, LineAtTheLimitIsReadAndOnePastItIsRefused) {
    const std::string strAtLimit(kMaxLineLength, 'x');
    Start({Send(strAtLimit + "\r\n" + strAtLimit + "y\r\n")});
    CByteString strLine;
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Complete);
    EXPECT_EQ(strLine.GetLength(), kMaxLineLength);
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::TooLong);
    EXPECT_EQ(m_connection.m_socket.m_hSocket, INVALID_SOCKET);
}

TEST_F(LineReading, ShortSendCountsAsFailure) {
    // A back end that reads nothing: a large send stops when the buffers are
    // full and the (shortened) send time-out runs out, part way through.
    Start({Pause(3000)});
    CSocketPlatform::SetTimeout(m_connection.m_socket.m_hSocket, SO_SNDTIMEO, 200);
    const std::string strLarge(64 * 1024 * 1024, 'b');
    EXPECT_FALSE(m_connection.Send(strLarge.data(), strLarge.size()));
}
}  // namespace

// The line and byte transfers on the back-end socket, over a socket pair.
#include "RelayConnection.h"

#include <gtest/gtest.h>

#include <memory>

#include "Constants.h"
#include "FakeHost.h"
#include "ScriptedBackend.h"

namespace {
// A connector that shortens the relay's send time-out on the connection it
// passes on.
class CShortSendTimeout : public CBackendConnector {
public:
    CShortSendTimeout(CBackendConnector& inner, uint32_t dwMilliseconds)
        : m_inner(inner), m_dwMilliseconds(dwMilliseconds) {}
    SOCKET Open() override {
        const SOCKET hSocket = m_inner.Open();
        CSocketPlatform::SetTimeout(hSocket, SO_SNDTIMEO, m_dwMilliseconds);
        return hSocket;
    }

private:
    CBackendConnector& m_inner;
    uint32_t m_dwMilliseconds;
};

// Connects a relay connection to a back end that plays the given steps
// without waiting for a request.
class LineReading : public ::testing::Test {
protected:
    void Start(std::vector<SBackendStep> script) {
        script.insert(script.begin(), SkipRequest());
        m_pBackend = std::make_unique<CScriptedBackend>(std::move(script));
        m_connection.OpenBackend(*m_pBackend);
    }

    // After the relay let go of its socket, a receive finds none (-1), where
    // an open one at the back end's end would give 0.
    bool SocketIsClosed() {
        char ch;
        return m_connection.ReceiveFromBackend(&ch, 1) == -1;
    }

    CFakeHost m_host;
    std::unique_ptr<CScriptedBackend> m_pBackend;
    CRelayConnection m_connection{m_host.GetECB()};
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
    Start({Send("HTTP/1.1 2"), Send("00 O"), Close()});
    CByteString strLine;
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Closed);
    EXPECT_EQ(strLine, CByteString("HTTP/1.1 200 O"));
    EXPECT_TRUE(SocketIsClosed());
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Closed);
    EXPECT_TRUE(strLine.IsEmpty());
}

TEST_F(LineReading, ResetIsAFailureNotAnEnd) {
    Start({Send("partial"), Reset()});
    CByteString strLine;
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Failed);
    EXPECT_EQ(strLine, CByteString("partial"));
    EXPECT_TRUE(SocketIsClosed());
}

TEST_F(LineReading, LineAtTheLimitIsReadAndOnePastItIsRefused) {
    const std::string strAtLimit(kMaxLineLength, 'x');
    Start({Send(strAtLimit + "\r\n" + strAtLimit + "y\r\n")});
    CByteString strLine;
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::Complete);
    EXPECT_EQ(strLine.GetLength(), kMaxLineLength);
    EXPECT_EQ(m_connection.ReceiveLine(strLine), ELineEnd::TooLong);
    EXPECT_TRUE(SocketIsClosed());
}

TEST_F(LineReading, ShortSendCountsAsFailure) {
    // A back end that reads nothing: a large send stops when the buffers are
    // full and the (shortened) send time-out runs out, part way through.
    CScriptedBackend backend({SkipRequest(), Pause(3000)});
    CShortSendTimeout connector(backend, 200);
    m_connection.OpenBackend(connector);
    const std::string strLarge(64 * 1024 * 1024, 'b');
    EXPECT_FALSE(m_connection.SendToBackend(strLarge.data(), strLarge.size()));
}

}  // namespace

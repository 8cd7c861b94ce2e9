// The control block an extension gets: request variables with their failure
// codes, and the client reads and writes through the connection's buffers.
#include "ControlBlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeIoThread.h"

namespace host {
namespace {

// Holds a sample request and connection from which each test builds a channel and then a control
// block. Tests call through the function pointers of the block, as an extension does, and look at
// the outcome in the returned values, the channel or the fake I/O thread. A test may change the
// request or connection first, but must do so before it builds the block.
class ControlBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_request.strMethod = "POST";
        m_request.strPath = "/app/list";
        m_request.strQuery = "x=1";
        m_request.strProtocol = "HTTP/1.1";
        // X-Two comes twice in different case, to show that the raw text keeps both lines while
        // the variable joins them.
        m_request.strAllRaw =
            "Host: front.test:8000\r\nUser-Agent: t/1\r\nX-Two: a\r\nx-two: b\r\n";
        m_request.headers = {
            {"Host", "front.test:8000"}, {"User-Agent", "t/1"}, {"X-Two", "a"}, {"x-two", "b"}};
        m_request.strContentType = "text/plain";
        // The whole body is 10 bytes, of which strBody holds the first 4; the other 6 would have
        // to come through the channel.
        m_request.nBodyLength = 10;
        m_request.strBody = "0123";
        m_connection = {"127.0.0.1", 40000, "127.0.0.1", 8000};
    }
    // A channel drained by the fixture's I/O thread until it goes.
    struct SChannel {
        CFakeIoThread& io;
        std::unique_ptr<CClientChannel> p;
        // The destructor's body runs before the members are destroyed, so the I/O thread lets go
        // of the channel before p frees it.
        ~SChannel() { io.Detach(); }
        CClientChannel& operator*() { return *p; }
        CClientChannel* operator->() { return p.get(); }
    };

    // A channel whose body past the read-ahead, gathered before the call, is strReceived.
    SChannel Channel(std::chrono::microseconds writeTimeout = std::chrono::seconds(1),
                     const std::string& strReceived = "", uint64_t nResponseLimit = 1 << 20) {
        SChannelSettings settings;
        settings.response.nMemoryLimit = 64 * 1024;
        settings.response.strTempFolder = ::testing::TempDir();
        // 1 MiB unless the test gives another limit; the time-out test raises it to 4 MiB.
        settings.nResponseLimit = nResponseLimit;
        settings.writeTimeout = writeTimeout;
        auto pBody = std::make_unique<CSpillBuffer>(SSpillSettings{});
        // Filled before the channel takes the buffer over, so a read finds all of it at once and
        // has no arrival to wait for.
        pBody->Append(strReceived.data(), strReceived.size());
        auto pChannel = std::make_unique<CClientChannel>(settings, std::move(pBody), m_io.Wake());
        // The I/O thread gets a plain pointer; the channel stays owned by the SChannel returned
        // below.
        m_io.Attach(pChannel.get());
        // Built directly in the caller's variable, with no temporary whose destructor would detach
        // the channel too early.
        return SChannel{m_io, std::move(pChannel)};
    }

    // What the extension side of GetServerVariable sees.
    struct SResult {
        BOOL bOk;
        DWORD dwError;
        // The size as the call left it: the value with its zero on success, the size needed when
        // the buffer was too small.
        DWORD dwSize;
        std::string strValue;
    };
    // Makes one GetServerVariable call and gathers all it reports. A dwSize of 0 passes a null
    // buffer, which is how an extension asks for the size alone.
    static SResult Ask(EXTENSION_CONTROL_BLOCK* pECB, const char* pszName, DWORD dwSize) {
        // Filled with '#' and not with zeros, so the zero that ends the value has to come from the
        // host. The extra byte keeps the vector from being empty when dwSize is 0.
        std::vector<char> buffer(dwSize + 1, '#');
        // Cleared first, so a code found afterwards was set by this call and not by an earlier
        // one.
        SetLastError(0);
        DWORD dwInOut = dwSize;
        const BOOL bOk = pECB->GetServerVariable(pECB->ConnID, const_cast<char*>(pszName),
                                                 dwSize ? buffer.data() : nullptr, &dwInOut);
        // Braced values are evaluated left to right, so the error code is read before any string
        // is built.
        return {bOk, GetLastError(), dwInOut, bOk ? std::string(buffer.data()) : std::string()};
    }

    CFakeIoThread m_io;
    SRequest m_request;
    SConnectionInfo m_connection;
};

TEST_F(ControlBlockTest, ServesEveryRequestVariable) {
    auto pChannel = Channel();
    // Declared after the channel it refers to, so it is destroyed first; the other tests keep this
    // order too.
    CControlBlock block(m_request, m_connection, *pChannel, 48 * 1024);
    // Some rows are more than a copy of a field: CONTENT_LENGTH is the full 10 and not the 4 bytes
    // at hand, SERVER_NAME is the Host header without its port, HTTP_X_TWO joins two headers in
    // their order, and the last row asks in lower case.
    const std::pair<const char*, std::string> rows[] = {
        {"REQUEST_METHOD", "POST"},      {"PATH_INFO", "/app/list"},
        {"QUERY_STRING", "x=1"},         {"ALL_RAW", m_request.strAllRaw},
        {"CONTENT_LENGTH", "10"},        {"CONTENT_TYPE", "text/plain"},
        {"SERVER_PROTOCOL", "HTTP/1.1"}, {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "40000"},        {"SERVER_NAME", "front.test"},
        {"SERVER_PORT", "8000"},         {"HTTP_USER_AGENT", "t/1"},
        {"HTTP_X_TWO", "a, b"},          {"http_user_agent", "t/1"},
    };
    for (const auto& [pszName, strExpected] : rows) {
        SCOPED_TRACE(pszName);
        const SResult result = Ask(block.Get(), pszName, 4096);
        ASSERT_TRUE(result.bOk);
        EXPECT_EQ(result.strValue, strExpected);
        EXPECT_EQ(result.dwSize, strExpected.size() + 1);  // the zero counts
    }
}

TEST_F(ControlBlockTest, TellsHttpsFromPlainHttpAsTheWindowsServerDoes) {
    struct SRow {
        const char* pszName;
        bool bSecure;
        const char* pszHttps;
        const char* pszPortSecure;
        const char* pszKeySize;
        const char* pszSecretKeySize;
    };
    // On plain HTTP the sizes are there, and empty.
    const SRow rows[] = {{"plain HTTP", false, "off", "0", "", ""},
                         {"TLS", true, "on", "1", "256", "2048"}};
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        // Set before the block is built in this pass; the sizes go back to 0 for a plain
        // connection.
        m_connection.bSecure = row.bSecure;
        m_connection.nCipherBits = row.bSecure ? 256 : 0;
        m_connection.nServerKeyBits = row.bSecure ? 2048 : 0;
        auto pChannel = Channel();
        CControlBlock block(m_request, m_connection, *pChannel, 48 * 1024);
        const std::pair<const char*, const char*> expected[] = {
            {"HTTPS", row.pszHttps},           {"SERVER_PORT_SECURE", row.pszPortSecure},
            {"HTTPS_KEYSIZE", row.pszKeySize}, {"HTTPS_SECRETKEYSIZE", row.pszSecretKeySize},
            {"SERVER_PORT", "8000"},
        };
        for (const auto& [pszName, pszValue] : expected) {
            SCOPED_TRACE(pszName);
            const SResult result = Ask(block.Get(), pszName, 64);
            // Holds for the empty sizes as well: on plain HTTP they are known variables with an
            // empty value, not unknown names that fail.
            ASSERT_TRUE(result.bOk);
            EXPECT_EQ(result.strValue, pszValue);
        }
    }
}

TEST_F(ControlBlockTest, ReportsFailuresAsTheHostInterfaceDefines) {
    auto pChannel = Channel();
    CControlBlock block(m_request, m_connection, *pChannel, 48 * 1024);
    EXTENSION_CONTROL_BLOCK* pECB = block.Get();

    // One byte short of the value and its zero: 122, and the size that would do.
    const SResult small = Ask(pECB, "REQUEST_METHOD", 4);
    EXPECT_FALSE(small.bOk);
    EXPECT_EQ(small.dwError, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // "POST" is 4 characters and its zero makes 5, so the next call with exactly 5 succeeds.
    EXPECT_EQ(small.dwSize, 5u);
    const SResult exact = Ask(pECB, "REQUEST_METHOD", 5);
    EXPECT_TRUE(exact.bOk);
    EXPECT_EQ(exact.strValue, "POST");
    // Size 0 with a null buffer is a question for the size, answered with the same code as a
    // buffer that is too small.
    const SResult sizeOnly = Ask(pECB, "ALL_RAW", 0);
    EXPECT_FALSE(sizeOnly.bOk);
    EXPECT_EQ(sizeOnly.dwError, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(sizeOnly.dwSize, m_request.strAllRaw.size() + 1);

    // An unknown name, a header the request does not have, and the bare prefix with no header name
    // after it all get the same code.
    for (const char* pszName : {"NO_SUCH_THING", "HTTP_X_MISSING", "HTTP_"}) {
        SCOPED_TRACE(pszName);
        const SResult unknown = Ask(pECB, pszName, 64);
        EXPECT_FALSE(unknown.bOk);
        EXPECT_EQ(unknown.dwError, static_cast<DWORD>(ERROR_INVALID_INDEX));
    }

    char buffer[16];
    // 16 bytes are enough for "/app/list" and its zero, which take 10, so the failures below come
    // from the null argument and not from the size.
    DWORD dwSize = sizeof buffer;
    SetLastError(0);
    EXPECT_FALSE(pECB->GetServerVariable(pECB->ConnID, nullptr, buffer, &dwSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(
        pECB->GetServerVariable(pECB->ConnID, const_cast<char*>("PATH_INFO"), buffer, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    // A null buffer is an error here because the size is not 0; compare the size-only question
    // above.
    EXPECT_FALSE(
        pECB->GetServerVariable(pECB->ConnID, const_cast<char*>("PATH_INFO"), nullptr, &dwSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(pECB->GetServerVariable(nullptr, const_cast<char*>("PATH_INFO"), buffer, &dwSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// HSE_APPEND_LOG_PARAMETER: each call's text is appended, a control byte in it
// cannot end or forge a log line, a size bounds it, and the whole is bounded;
// any other support function is refused.
TEST_F(ControlBlockTest, AppendsTheLogParameterAndRefusesOtherSupportFunctions) {
    auto pChannel = Channel();
    CControlBlock block(m_request, m_connection, *pChannel, 48 * 1024);
    EXTENSION_CONTROL_BLOCK* pECB = block.Get();
    // The text travels in the buffer argument and its size in the size argument; a null size means
    // the text runs to its zero.
    const auto Append = [&](const char* pszText, DWORD* pdwSize) {
        return pECB->ServerSupportFunction(pECB->ConnID, HSE_APPEND_LOG_PARAMETER,
                                           const_cast<char*>(pszText), pdwSize, nullptr);
    };

    EXPECT_TRUE(Append("backend connect failed", nullptr));
    DWORD dwSize = 4;
    EXPECT_TRUE(Append(": Connection refused", &dwSize));  // ": Co" within its size
    EXPECT_TRUE(Append("\r\nforged\x7f", nullptr));
    // Three calls make one text: the second gives only its first 4 characters, and in the third
    // CR, LF and 0x7f each become '?'. Taking the text also empties it, so the next part starts
    // afresh.
    EXPECT_EQ(block.TakeLogParameter(), "backend connect failed: Co??forged?");

    const std::string strLong(CControlBlock::kMaxLogParameter + 100, 'x');
    // 100 characters over the limit: the call succeeds and the text is cut, not refused.
    EXPECT_TRUE(Append(strLong.c_str(), nullptr));
    // The text is already full, so this adds nothing, yet the extension is still told it
    // succeeded.
    EXPECT_TRUE(Append("more", nullptr));
    EXPECT_EQ(block.TakeLogParameter(), strLong.substr(0, CControlBlock::kMaxLogParameter));

    constexpr DWORD kSendResponseHeader = 3;
    SetLastError(0);
    EXPECT_FALSE(
        pECB->ServerSupportFunction(pECB->ConnID, kSendResponseHeader, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    // Without a text there is nothing to append, and that is reported as a bad parameter.
    EXPECT_FALSE(Append(nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(pECB->ServerSupportFunction(nullptr, HSE_APPEND_LOG_PARAMETER,
                                             const_cast<char*>("x"), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The refused calls left nothing behind.
    EXPECT_EQ(block.TakeLogParameter(), "");
}

TEST_F(ControlBlockTest, FillsTheBlockFromTheRequest) {
    auto pChannel = Channel();
    // A read-ahead of 3 is below the 4 bytes the request holds, so the cap shows in cbAvailable
    // while cbTotalBytes stays at the full 10.
    CControlBlock block(m_request, m_connection, *pChannel, 3);
    const EXTENSION_CONTROL_BLOCK* pECB = block.Get();
    EXPECT_EQ(pECB->cbSize, sizeof(EXTENSION_CONTROL_BLOCK));
    EXPECT_STREQ(pECB->lpszMethod, "POST");
    EXPECT_STREQ(pECB->lpszPathInfo, "/app/list");
    EXPECT_STREQ(pECB->lpszQueryString, "x=1");
    EXPECT_STREQ(pECB->lpszContentType, "text/plain");
    EXPECT_EQ(pECB->cbTotalBytes, 10u);
    EXPECT_EQ(pECB->cbAvailable, 3u);  // capped by the read-ahead
    // The length comes from cbAvailable, as body data is not a string to be read up to a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pECB->lpbData), pECB->cbAvailable), "012");
}

TEST_F(ControlBlockTest, ReadClientDeliversTheBodyAndStopsAtItsEnd) {
    // Past the read-ahead of four, gathered before the call.
    auto pChannel = Channel(std::chrono::seconds(1), "456789");
    // The 4 bytes of read-ahead and the 6 in the channel make up the 10 the request announces.
    CControlBlock block(m_request, m_connection, *pChannel, 4);
    EXTENSION_CONTROL_BLOCK* pECB = block.Get();
    std::string strBody;
    // The buffer is smaller than the 6 bytes left, so it takes several calls. The end is a call
    // that succeeds with size 0; a failed call stops the test, so the loop cannot spin on it.
    for (;;) {
        char buffer[3];
        // Set anew on each pass, because ReadClient overwrites it with the count it delivered.
        DWORD dwSize = sizeof buffer;
        ASSERT_TRUE(pECB->ReadClient(pECB->ConnID, buffer, &dwSize));
        if (dwSize == 0) {
            break;
        }
        strBody.append(buffer, dwSize);
    }
    // Only the part past the read-ahead: ReadClient does not repeat the bytes the block already
    // offered.
    EXPECT_EQ(strBody, "456789");
    EXPECT_EQ(pChannel->UnreadBody(), 0u);
}

TEST_F(ControlBlockTest, ReadClientFailsOnceTheCallIsAbandoned) {
    auto pChannel = Channel();
    CControlBlock block(m_request, m_connection, *pChannel, 4);
    // Failed before the read, while 6 bytes of the body are still missing, so the call returns at
    // once with an error instead of an ordinary end.
    pChannel->Body().Fail();  // as the executor gives a call up
    char buffer[8];
    DWORD dwSize = sizeof buffer;
    EXPECT_FALSE(block.Get()->ReadClient(block.Get()->ConnID, buffer, &dwSize));
    // The size went in as 8; it must not be left so, or the caller could take the buffer for
    // filled.
    EXPECT_EQ(dwSize, 0u);
    EXPECT_TRUE(pChannel->Failed());
}

TEST_F(ControlBlockTest, WriteClientSendsEveryByteAndNotesTheStatus) {
    auto pChannel = Channel();
    CControlBlock block(m_request, m_connection, *pChannel, 4);
    EXTENSION_CONTROL_BLOCK* pECB = block.Get();
    // The status line may come in pieces; the access log still finds its code.
    for (const char* pszPiece : {"HTTP/1.1 3", "04 Not Modified\r\n", "\r\n"}) {
        DWORD dwBytes = static_cast<DWORD>(std::strlen(pszPiece));
        ASSERT_TRUE(pECB->WriteClient(pECB->ConnID, const_cast<char*>(pszPiece), &dwBytes, 0));
        // The size comes back as the count written, here the whole piece.
        EXPECT_EQ(dwBytes, std::strlen(pszPiece));
    }
    // The code was split as "3" and "04" over two writes, so it can only be found by keeping the
    // line's start between calls.
    EXPECT_EQ(pChannel->StatusCode(), 304u);
    // 10, 17 and 2 bytes for the three pieces; the count covers the headers and not just a body.
    EXPECT_EQ(pChannel->BytesWritten(), 29u);
    EXPECT_EQ(m_io.Received(std::chrono::milliseconds(50)), "HTTP/1.1 304 Not Modified\r\n\r\n");
}

TEST_F(ControlBlockTest, TheStatusComesFromTheStatusLineAlone) {
    const struct {
        const char* pszName;
        const char* pszResponse;
        unsigned nStatus;
    } rows[] = {
        {"no reason phrase", "HTTP/1.1 200\r\n\r\n", 200},
        {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\nA: b\r\n\r\n", 404},
        {"four digits", "HTTP/1.1 2000 OK\r\n\r\n", 0},
        {"not a status line", "200 OK\r\n\r\n", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszName);
        auto pChannel = Channel();
        CControlBlock block(m_request, m_connection, *pChannel, 4);
        EXTENSION_CONTROL_BLOCK* pECB = block.Get();
        DWORD dwBytes = static_cast<DWORD>(std::strlen(row.pszResponse));
        ASSERT_TRUE(
            pECB->WriteClient(pECB->ConnID, const_cast<char*>(row.pszResponse), &dwBytes, 0));
        // 0 stands for no code found. "2000" must not be cut to 200, and "200 OK" without the
        // protocol does not count; the write itself succeeds in both cases, as only the noted
        // status is affected.
        EXPECT_EQ(pChannel->StatusCode(), row.nStatus);
    }
}

TEST_F(ControlBlockTest, WriteClientFailsOnAClientThatStopsReadingOrLeaves) {
    const std::string strBlock(1 << 20, 'x');
    {
        // 4 MiB may wait for the client; it takes nothing for the write time-out.
        auto pChannel = Channel(std::chrono::milliseconds(50), "", 4 << 20);
        // The fake client stops taking data before the first write, so whatever is written stays
        // waiting.
        m_io.SetPaused(true);
        CControlBlock block(m_request, m_connection, *pChannel, 4);
        EXTENSION_CONTROL_BLOCK* pECB = block.Get();
        DWORD dwBytes = 0;
        bool bFailed = false;
        int nWrites = 0;
        // The bound of 64 ends the loop should no write fail. nWrites also counts the failed
        // write, since the increment runs before the condition is looked at again.
        for (; nWrites < 64 && !bFailed; ++nWrites) {
            // Set anew each time, since WriteClient changes it.
            dwBytes = static_cast<DWORD>(strBlock.size());
            bFailed =
                !pECB->WriteClient(pECB->ConnID, const_cast<char*>(strBlock.data()), &dwBytes, 0);
        }
        EXPECT_TRUE(bFailed) << "64 MiB went to a client that takes nothing";
        // Four blocks of 1 MiB fill the 4 MiB limit; the fifth finds no room, waits out the 50 ms
        // and fails.
        EXPECT_EQ(nWrites, 5);
        // A failed write reports no bytes, even though earlier blocks were accepted.
        EXPECT_EQ(dwBytes, 0u);
        // Both parts share the fixture's I/O thread, so it has to run again before the next
        // channel is attached.
        m_io.SetPaused(false);
    }
    {
        auto pChannel = Channel();
        CControlBlock block(m_request, m_connection, *pChannel, 4);
        EXTENSION_CONTROL_BLOCK* pECB = block.Get();
        pChannel->Response().Fail();  // as the I/O thread does when a send fails
        DWORD dwBytes = 5;
        // 5 bytes are far below any limit, so the failure comes from the failed response alone.
        EXPECT_FALSE(
            pECB->WriteClient(pECB->ConnID, const_cast<char*>(strBlock.data()), &dwBytes, 0));
    }
}

}  // namespace
}  // namespace host

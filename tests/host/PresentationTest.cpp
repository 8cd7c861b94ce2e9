// What an extension sees of a request under each presentation, from the bytes
// the client sent to the control block: the raw one hands the path on as sent
// and a chunked upload as a counted body; the Windows one decodes the path and
// gives a chunked upload no length, as the Windows web server does.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlBlock.h"
#include "RequestReader.h"

namespace host {
namespace {

// Sends requests through CRequestReader, CClientChannel and CControlBlock and checks the result
// through the calls and fields an ISAPI extension uses. A CCall takes one request down that path
// in its constructor; the tests then ask it for server variables, control block fields and body
// bytes. The reader's state has to be checked first, because the control block exists only once
// the request was read to Ready. The tables either run the same bytes under both presentations or
// list what differs between them. The read-ahead is only 16 bytes so that the short bodies here
// reach past it, into ReadClient.
constexpr size_t kReadAhead = 16;
// The cbTotalBytes expected for a chunked request in the Windows presentation. An empty chunked
// body has it as well, so an extension learns that there is nothing to read only when ReadClient
// gives 0 bytes.
constexpr DWORD kUnknownLength = 0xFFFFFFFF;
constexpr EPresentation kPresentations[] = {EPresentation::Raw, EPresentation::Windows};

const char* Name(EPresentation ePresentation) {
    return ePresentation == EPresentation::Raw ? "raw" : "windows";
}

// In order: the bytes allowed for the request line, the header block and the body, then the
// read-ahead, then the body buffer's bound in memory, its budget (none) and its spill folder. The
// sizes are far above what these requests need, so that none is refused for its length.
SRequestLimits Limits() {
    return {256, 1024, 1 << 20, kReadAhead, {64 * 1024, nullptr, ::testing::TempDir()}};
}

// One request read whole and handed to an extension, as a session does.
class CCall {
public:
    // Does all the work up front. A request that does not reach Ready leaves m_pChannel and
    // m_pBlock null, which is how a test can still look at the state and error status of a refused
    // request.
    CCall(const std::string& strRequest, EPresentation ePresentation)
        : m_reader(Limits(), ePresentation) {
        size_t nUsed = 0;
        // Feed may take less than it is offered, so the rest is offered again from nUsed. The loop
        // ends at the first state past Header and Body, when the bytes run out, or when the reader
        // takes nothing, which would otherwise repeat for good.
        while (nUsed < strRequest.size() && (m_reader.State() == CRequestReader::EState::Header ||
                                             m_reader.State() == CRequestReader::EState::Body)) {
            const size_t nTaken =
                m_reader.Feed(strRequest.data() + nUsed, strRequest.size() - nUsed);
            if (nTaken == 0) {
                break;
            }
            nUsed += nTaken;
        }
        if (m_reader.State() != CRequestReader::EState::Ready) {
            return;
        }
        std::unique_ptr<CSpillBuffer> pBody = m_reader.TakeBodyBeyondReadAhead();
        // The channel needs a buffer in either case. Without one from the reader, it is filled
        // with the bytes the reader left; when none are left it stays empty and the extension's
        // first ReadClient finds the end of the body.
        if (!pBody) {
            // A counted body's rest, which came with the request.
            pBody = std::make_unique<CSpillBuffer>(Limits().body);
            pBody->Append(strRequest.data() + nUsed, strRequest.size() - nUsed);
        }
        m_pChannel =
            std::make_unique<CClientChannel>(SChannelSettings{}, std::move(pBody), m_noWake);
        // The read-ahead passed here is the one the reader was given in Limits(). The two have to
        // agree, since the block offers those first bytes itself and the channel's buffer starts
        // right behind them.
        m_pBlock = std::make_unique<CControlBlock>(m_reader.Request(), m_connection, *m_pChannel,
                                                   kReadAhead);
    }

    CRequestReader& Reader() { return m_reader; }
    // Null when the request did not reach Ready. Variable and ReadRest use the pointer without a
    // check, so a test asserts Ready before it calls them.
    EXTENSION_CONTROL_BLOCK* Ecb() { return m_pBlock ? m_pBlock->Get() : nullptr; }

    // As the extension asks; nothing when the host has no such variable.
    std::optional<std::string> Variable(const char* pszName) {
        EXTENSION_CONTROL_BLOCK* pECB = Ecb();
        char buffer[1024];
        DWORD dwSize = sizeof buffer;
        // Clears what an earlier call left, so that the error looked at below comes from this
        // call.
        SetLastError(0);
        if (pECB->GetServerVariable(pECB->ConnID, const_cast<char*>(pszName), buffer, &dwSize)) {
            // On success dwSize counts the closing NUL, which is not part of the value: "/q" comes
            // back with a size of 3. An empty variable therefore gives an empty string, which
            // differs from nullopt for a variable that does not exist.
            return std::string(buffer, dwSize - 1);
        }
        // A missing variable is the one failure expected. A value too long for the 1024 bytes
        // would fail with another error and show up here under the variable's name, not pass as
        // missing.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX)) << pszName;
        return std::nullopt;
    }

    // The body past the read-ahead, by ReadClient until it gives nothing;
    // nReadsAtEnd more calls must give nothing as well.
    std::string ReadRest(int nReadsAtEnd) {
        EXTENSION_CONTROL_BLOCK* pECB = Ecb();
        std::string strBody;
        for (;;) {
            // Seven bytes force several calls even for short bodies: the 36 bytes left of a
            // 52-byte body after the read-ahead take at least six. dwSize is set anew each time
            // because the call overwrites it with the number of bytes given.
            char buffer[7];
            DWORD dwSize = sizeof buffer;
            EXPECT_TRUE(pECB->ReadClient(pECB->ConnID, buffer, &dwSize));
            if (dwSize == 0) {
                break;
            }
            strBody.append(buffer, dwSize);
        }
        for (int i = 0; i < nReadsAtEnd; ++i) {
            char buffer[7];
            DWORD dwSize = sizeof buffer;
            EXPECT_TRUE(pECB->ReadClient(pECB->ConnID, buffer, &dwSize));
            EXPECT_EQ(dwSize, 0u);
        }
        return strBody;
    }

private:
    // Nothing drains: no wake is due.
    struct SNoWake : CChannelWake {
        void WakeDrain() override {}
    };

    // The order matters for destruction, which runs from the bottom up: the block goes before the
    // channel, and the channel before the wake it was given and the reader whose request the block
    // was made from.
    CRequestReader m_reader;
    SConnectionInfo m_connection{"127.0.0.1", 40000, "127.0.0.1", 8000};
    SNoWake m_noWake;
    std::unique_ptr<CClientChannel> m_pChannel;
    std::unique_ptr<CControlBlock> m_pBlock;
};

std::string Get(const std::string& strTarget) {
    return "GET " + strTarget + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// Codes a body in chunks of nChunk bytes, the last one shorter, with the sizes in hex: seven bytes
// "hello w" at 5 become "5\r\nhello\r\n2\r\n w\r\n0\r\n\r\n". An empty body gives the closing
// chunk alone. nChunk must not be 0, or the loop would not advance.
std::string Chunks(const std::string& strBody, size_t nChunk) {
    std::string strOut;
    for (size_t i = 0; i < strBody.size(); i += nChunk) {
        const std::string strPiece = strBody.substr(i, nChunk);
        char szSize[16];
        std::snprintf(szSize, sizeof szSize, "%zx\r\n", strPiece.size());
        strOut += szSize + strPiece + "\r\n";
    }
    return strOut + "0\r\n\r\n";
}

TEST(Presentation, DecodesThePathForWindowsOnlyAndKeepsTheTargetAsSent) {
    struct SRow {
        const char* pszName;
        std::string strTarget;
        const char* pszRawPath;
        std::string strWindowsPath;
        const char* pszQuery;
        const char* pszUnencodedUrl;
    };
    // The query is split off before the path is decoded, so the "?" from %3F stays in the path.
    // Decoding is one pass from left to right: in "/%2541" the %25 becomes "%" and the "41" behind
    // it is plain text. In "/%%41" the first "%" has no two hex digits after it and stays, then
    // %41 becomes "A". For the absolute-form, UNENCODED_URL starts at the path, or at "/" when
    // there is none.
    const std::vector<SRow> rows = {
        {"question mark", "/a%3Fb?x=1", "/a%3Fb", "/a?b", "x=1", "/a%3Fb?x=1"},
        {"number sign", "/a%23b", "/a%23b", "/a#b", "", "/a%23b"},
        {"slash", "/a%2Fb/c", "/a%2Fb/c", "/a/b/c", "", "/a%2Fb/c"},
        {"percent sign", "/100%25/x", "/100%25/x", "/100%/x", "", "/100%25/x"},
        {"decoded once only", "/%2541", "/%2541", "/%41", "", "/%2541"},
        {"lower-case hex, bytes past ASCII", "/%3f%c3%A9", "/%3f%c3%A9", "/?\xc3\xa9", "",
         "/%3f%c3%A9"},
        {"invalid escapes stay", "/a%zz%g1%4", "/a%zz%g1%4", "/a%zz%g1%4", "", "/a%zz%g1%4"},
        {"percent before an escape", "/%%41", "/%%41", "/%A", "", "/%%41"},
        {"the query is not decoded", "/p%20q?y=%20&z=%3F%00", "/p%20q", "/p q", "y=%20&z=%3F%00",
         "/p%20q?y=%20&z=%3F%00"},
        {"empty query", "/q?", "/q", "/q", "", "/q?"},
        {"no query", "/q", "/q", "/q", "", "/q"},
        {"absolute-form", "http://a/p%41?q", "/p%41", "/pA", "q", "/p%41?q"},
        {"absolute-form without a path", "http://a?x", "/", "/", "x", "/?x"},
    };
    for (const SRow& row : rows) {
        for (const EPresentation ePresentation : kPresentations) {
            SCOPED_TRACE(std::string(row.pszName) + ", " + Name(ePresentation));
            CCall call(Get(row.strTarget), ePresentation);
            ASSERT_EQ(call.Reader().State(), CRequestReader::EState::Ready);
            const std::string strPath =
                ePresentation == EPresentation::Raw ? row.pszRawPath : row.strWindowsPath;
            // Variable gives an optional, and an empty one equals no string. The rows with an
            // empty query thus also require that QUERY_STRING exists.
            EXPECT_EQ(call.Variable("PATH_INFO"), strPath);
            EXPECT_EQ(call.Variable("URL"), strPath);
            EXPECT_EQ(call.Ecb()->lpszPathInfo, strPath);
            EXPECT_EQ(call.Variable("QUERY_STRING"), row.pszQuery);
            // Both sides are plain char pointers, so EXPECT_EQ would compare addresses. For
            // lpszPathInfo above, the std::string on the other side makes it a comparison of text.
            EXPECT_STREQ(call.Ecb()->lpszQueryString, row.pszQuery);
            EXPECT_EQ(call.Variable("UNENCODED_URL"), row.pszUnencodedUrl);
        }
    }
}

// The path is handed on as a NUL-terminated string, so a decoded %00 would cut "/a%00b" down to
// "/a". The Windows presentation answers 400 instead; the raw one never decodes and passes the
// three characters on.
TEST(Presentation, RefusesAPathThatDecodesToNul) {
    // target, the path the raw presentation hands on
    const std::pair<const char*, const char*> rows[] = {{"/a%00b", "/a%00b"},
                                                        {"http://a/%00", "/%00"}};
    for (const auto& [pszTarget, pszRawPath] : rows) {
        SCOPED_TRACE(pszTarget);
        CCall windows(Get(pszTarget), EPresentation::Windows);
        EXPECT_EQ(windows.Reader().State(), CRequestReader::EState::Failed);
        EXPECT_EQ(windows.Reader().ErrorStatus(), 400u);
        CCall raw(Get(pszTarget), EPresentation::Raw);
        ASSERT_EQ(raw.Reader().State(), CRequestReader::EState::Ready);
        EXPECT_EQ(raw.Variable("PATH_INFO"), pszRawPath);
    }
}

TEST(Presentation, GivesAChunkedUploadNoLengthForWindowsAndALengthInRaw) {
    // X-After stands behind the two lines that may be taken out, to show that the rest keeps its
    // order. Expect is dropped from the header variables in both presentations and survives only
    // as bExpectContinue.
    const std::string strHead =
        "POST /up HTTP/1.1\r\nHost: a\r\ntransfer-encoding: chunked\r\n"
        "Expect: 100-continue\r\nX-After: 1\r\n\r\n";
    struct SRow {
        const char* pszName;
        EPresentation ePresentation;
        std::string strBody;
        DWORD dwTotal;
        std::optional<std::string> contentLength;
        std::string strAllRaw;
        std::string strAllHttp;
        std::optional<std::string> transferEncoding;
    };
    const std::string strBody = "the first decoded bytes, then the rest by ReadClient";
    const std::string strLength = std::to_string(strBody.size());
    // Windows keeps Transfer-Encoding as the client wrote it and has no Content-Length at all. Raw
    // removes Transfer-Encoding and puts a Content-Length with the decoded size after the client's
    // own lines, so an empty body has the length "0" there, not a missing one.
    const std::vector<SRow> rows = {
        {"windows", EPresentation::Windows, strBody, kUnknownLength, std::nullopt,
         "Host: a\r\ntransfer-encoding: chunked\r\nX-After: 1\r\n",
         "HTTP_HOST:a\nHTTP_TRANSFER_ENCODING:chunked\nHTTP_X_AFTER:1\n", "chunked"},
        {"windows, empty body", EPresentation::Windows, "", kUnknownLength, std::nullopt,
         "Host: a\r\ntransfer-encoding: chunked\r\nX-After: 1\r\n",
         "HTTP_HOST:a\nHTTP_TRANSFER_ENCODING:chunked\nHTTP_X_AFTER:1\n", "chunked"},
        {"raw", EPresentation::Raw, strBody, static_cast<DWORD>(strBody.size()), strLength,
         "Host: a\r\nX-After: 1\r\nContent-Length: " + strLength + "\r\n",
         "HTTP_HOST:a\nHTTP_X_AFTER:1\nHTTP_CONTENT_LENGTH:" + strLength + "\n", std::nullopt},
        {"raw, empty body", EPresentation::Raw, "", 0, "0",
         "Host: a\r\nX-After: 1\r\nContent-Length: 0\r\n",
         "HTTP_HOST:a\nHTTP_X_AFTER:1\nHTTP_CONTENT_LENGTH:0\n", std::nullopt},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        // Chunks of 5 bytes do not line up with the read-ahead: its 16 bytes end one byte into the
        // fourth chunk, so the split between lpbData and ReadClient falls inside a chunk.
        CCall call(strHead + Chunks(row.strBody, 5), row.ePresentation);
        ASSERT_EQ(call.Reader().State(), CRequestReader::EState::Ready);
        const EXTENSION_CONTROL_BLOCK* pECB = call.Ecb();
        EXPECT_EQ(pECB->cbTotalBytes, row.dwTotal);
        EXPECT_EQ(call.Variable("CONTENT_LENGTH"), row.contentLength);
        EXPECT_EQ(call.Variable("HTTP_CONTENT_LENGTH"), row.contentLength);
        EXPECT_EQ(call.Variable("ALL_RAW"), row.strAllRaw);
        EXPECT_EQ(call.Variable("ALL_HTTP"), row.strAllHttp);
        EXPECT_EQ(call.Variable("HTTP_TRANSFER_ENCODING"), row.transferEncoding);
        EXPECT_TRUE(call.Reader().Request().bExpectContinue);
        // The read-ahead holds the first decoded bytes; ReadClient the rest, then 0 for good.
        const size_t nAhead = std::min(row.strBody.size(), kReadAhead);
        // Has to stop the row on a mismatch, because the next line reads nAhead bytes from
        // lpbData.
        ASSERT_EQ(pECB->cbAvailable, nAhead);
        const std::string strAhead =
            nAhead ? std::string(reinterpret_cast<const char*>(pECB->lpbData), nAhead) : "";
        EXPECT_EQ(strAhead + call.ReadRest(2), row.strBody);
    }
}

TEST(Presentation, LeavesACountedRequestAsItIs) {
    const std::string strBody = "a counted body past the read-ahead";
    const std::string strRequests[] = {
        "POST /up/list?x=1 HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: " +
            std::to_string(strBody.size()) + "\r\n\r\n" + strBody,
        "GET /up/list?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
    };
    const char* const pszNames[] = {
        "REQUEST_METHOD",
        "PATH_INFO",
        "URL",
        "UNENCODED_URL",
        "QUERY_STRING",
        "ALL_RAW",
        "ALL_HTTP",
        "CONTENT_LENGTH",
        "CONTENT_TYPE",
        "HTTP_CONTENT_LENGTH",
        "HTTP_TRANSFER_ENCODING",
    };
    for (const std::string& strRequest : strRequests) {
        SCOPED_TRACE(strRequest.substr(0, strRequest.find(' ')));
        // True when bytes follow the blank line that ends the header block; the 4 is the length of
        // "\r\n\r\n".
        const bool bBody = strRequest.size() > strRequest.find("\r\n\r\n") + 4;
        CCall raw(strRequest, EPresentation::Raw);
        CCall windows(strRequest, EPresentation::Windows);
        ASSERT_EQ(raw.Reader().State(), CRequestReader::EState::Ready);
        ASSERT_EQ(windows.Reader().State(), CRequestReader::EState::Ready);
        for (const char* pszName : pszNames) {
            SCOPED_TRACE(pszName);
            // Two missing variables are equal too, as HTTP_TRANSFER_ENCODING is here. Agreement
            // alone could also mean that both are wrong, so two values are checked by themselves
            // below.
            EXPECT_EQ(windows.Variable(pszName), raw.Variable(pszName));
        }
        // A request without a body has CONTENT_LENGTH "0", not a missing variable.
        EXPECT_EQ(windows.Variable("CONTENT_LENGTH"), std::to_string(bBody ? strBody.size() : 0));
        EXPECT_EQ(windows.Variable("UNENCODED_URL"), "/up/list?x=1");
        for (CCall* pCall : {&raw, &windows}) {
            const EXTENSION_CONTROL_BLOCK* pECB = pCall->Ecb();
            EXPECT_EQ(pECB->cbTotalBytes, bBody ? strBody.size() : 0);
            ASSERT_EQ(pECB->cbAvailable, bBody ? kReadAhead : 0);
            const std::string strAhead =
                bBody ? std::string(reinterpret_cast<const char*>(pECB->lpbData), kReadAhead) : "";
            // The 34-byte body arrives as 16 bytes in lpbData and 18 by ReadClient. For the GET
            // both parts are empty, and ReadClient still has to succeed with 0 bytes.
            EXPECT_EQ(strAhead + pCall->ReadRest(1), bBody ? strBody : "");
        }
    }
}

}  // namespace
}  // namespace host

// The HTTP/2 engine on its own: an nghttp2 client session in the test talks to
// it through memory, and a scripted owner stands for the extension calls.
#include "Http2Connection.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {
namespace {

using CFields = std::vector<std::pair<std::string, std::string>>;

// Stands for "no code came". Zero would not do, because NO_ERROR is 0 and a reset with that code
// is something the tests check for.
constexpr uint32_t kNone = UINT32_MAX;
// Rounds of bytes both ways before an exchange is taken for one that never ends.
constexpr int kMaxRounds = 10000;

// What the client has seen of one stream, filled in by the session's callbacks while bytes are
// sent and taken.
struct SClientStream {
    // Stays 0 while only 1xx heads have come, which is how OnHeader tells the fields of the final
    // head from theirs.
    int nStatus = 0;
    std::vector<int> informational;
    CFields fields;  // of the final head
    std::string strData;
    bool bEnded = false;             // END_STREAM came
    uint32_t dwServerReset = kNone;  // RST_STREAM the server sent
    uint32_t dwClosedWith = kNone;   // the code the stream closed with, either side's
};

// A client stream's upload: its bytes, or empty DATA frames without end.
struct SUpload {
    std::string strData;
    // How much of strData has gone into DATA frames so far.
    size_t nOffset = 0;
    bool bEmptyForever = false;
};

// An nghttp2 client session without a socket. Request only queues a request, Send takes out the
// bytes the session wants to send, and Take feeds it what the server sent; the callbacks run
// inside those two calls and record what they see in streams.
class CTestClient {
public:
    // bManualWindow: received DATA opens the windows only through Consume.
    explicit CTestClient(const std::vector<nghttp2_settings_entry>& settings = {},
                         bool bManualWindow = false, size_t nMaxHeaderBlock = 0) {
        nghttp2_session_callbacks* pCallbacks = nullptr;
        nghttp2_session_callbacks_new(&pCallbacks);
        nghttp2_session_callbacks_set_on_header_callback(pCallbacks, &OnHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(pCallbacks, &OnData);
        nghttp2_session_callbacks_set_on_frame_recv_callback(pCallbacks, &OnFrame);
        nghttp2_session_callbacks_set_on_stream_close_callback(pCallbacks, &OnClose);
        nghttp2_option* pOption = nullptr;
        nghttp2_option_new(&pOption);
        // With this set, nghttp2 sends no WINDOW_UPDATE for received DATA until the test calls
        // nghttp2_session_consume, so a test can keep a window shut as long as it likes.
        nghttp2_option_set_no_auto_window_update(pOption, bManualWindow ? 1 : 0);
        // Zero leaves nghttp2's own bound on the head a client may send. The flood of CONTINUATION
        // frames needs more, as its fields come to 320000 bytes.
        if (nMaxHeaderBlock != 0) {
            nghttp2_option_set_max_send_header_block_length(pOption, nMaxHeaderBlock);
        }
        nghttp2_session_client_new2(&m_pSession, pCallbacks, this, pOption);
        // The session has taken what it needs from both objects, so they are freed here and not
        // kept as members.
        nghttp2_option_del(pOption);
        nghttp2_session_callbacks_del(pCallbacks);
        // Only queued: the client's connection preface and this frame leave with the first Send.
        nghttp2_submit_settings(m_pSession, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    }
    ~CTestClient() { nghttp2_session_del(m_pSession); }
    // The session holds this object's address as its user pointer and is freed by the destructor,
    // so a copy would call back into the wrong object and free the session twice.
    CTestClient(const CTestClient&) = delete;
    CTestClient& operator=(const CTestClient&) = delete;

    nghttp2_session* Session() { return m_pSession; }

    // Fields in the order given, unchecked; no upload ends the stream with HEADERS.
    int32_t Request(const CFields& fields, const std::optional<SUpload>& upload = std::nullopt) {
        // The fields are stored before the pointers to them are taken, as the session reads the
        // strings only when the frame is sent. The loop below therefore runs over the stored copy
        // and not over the parameter.
        m_fieldSets.push_back(fields);
        std::vector<nghttp2_nv> nva;
        for (const auto& [strName, strValue] : m_fieldSets.back()) {
            nva.push_back(
                {reinterpret_cast<uint8_t*>(const_cast<char*>(strName.data())),
                 reinterpret_cast<uint8_t*>(const_cast<char*>(strValue.data())), strName.size(),
                 strValue.size(),
                 // Not copied, so not made lower case either; the fields outlive the send.
                 NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
        }
        nghttp2_data_provider provider{};
        if (upload) {
            // Kept for the same reason: ReadUpload is handed this address each time the stream may
            // send more.
            m_uploads.push_back(*upload);
            provider.source.ptr = &m_uploads.back();
            provider.read_callback = &ReadUpload;
        }
        const int32_t nStreamId = nghttp2_submit_request(
            m_pSession, nullptr, nva.data(), nva.size(), upload ? &provider : nullptr, nullptr);
        // Makes the entry at once, so a test finds a stream with default values even when the
        // server never answers it. References to it stay good while other streams are added, since
        // a map does not move its elements.
        streams[nStreamId];
        return nStreamId;
    }

    // Everything the session has to send, within a bound for endless producers.
    std::string Send(size_t nMax = 4 * 1024 * 1024) {
        std::string strOut;
        // The bound is looked at between pieces, so the result can pass nMax by the last piece.
        // Without it an upload of empty frames would keep this loop going for ever.
        while (strOut.size() < nMax) {
            // The bytes belong to the session and hold only until its next call, so each piece is
            // copied out before the loop goes round.
            const uint8_t* pData = nullptr;
            const ssize_t nSize = nghttp2_session_mem_send(m_pSession, &pData);
            // Zero means that nothing is left to send, a negative value that the session has
            // failed; both end the loop.
            if (nSize <= 0) {
                break;
            }
            strOut.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(nSize));
        }
        return strOut;
    }

    void Take(std::string_view bytes) {
        // The session must take every byte. As all server output passes through here, each test
        // also checks that the client's library can read what the engine writes.
        const ssize_t nRead = nghttp2_session_mem_recv(
            m_pSession, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(nRead, static_cast<ssize_t>(bytes.size())) << nghttp2_strerror(int(nRead));
    }

    std::map<int32_t, SClientStream> streams;
    // Code and last stream of the latest GOAWAY; the starting values mean that none has come.
    uint32_t dwGoaway = kNone;
    int32_t nGoawayLastStream = -1;

private:
    static CTestClient& Of(void* pUser) { return *static_cast<CTestClient*>(pUser); }

    static int OnHeader(nghttp2_session*, const nghttp2_frame* pFrame, const uint8_t* pName,
                        size_t nNameLength, const uint8_t* pValue, size_t nValueLength, uint8_t,
                        void* pUser) {
        // Runs once for each field. HTTP/2 puts :status ahead of the other fields, so a status of
        // 0 at an ordinary field means that it belongs to a 1xx head and is dropped, like the Link
        // of a 103.
        SClientStream& stream = Of(pUser).streams[pFrame->hd.stream_id];
        const std::string strName(reinterpret_cast<const char*>(pName), nNameLength);
        const std::string strValue(reinterpret_cast<const char*>(pValue), nValueLength);
        if (strName == ":status") {
            const int nStatus = std::stoi(strValue);
            if (nStatus < 200) {
                stream.informational.push_back(nStatus);
            } else {
                stream.nStatus = nStatus;
            }
        } else if (stream.nStatus != 0) {
            stream.fields.emplace_back(strName, strValue);
        }
        return 0;
    }

    static int OnData(nghttp2_session*, uint8_t, int32_t nStreamId, const uint8_t* pData,
                      size_t nSize, void* pUser) {
        Of(pUser).streams[nStreamId].strData.append(reinterpret_cast<const char*>(pData), nSize);
        return 0;
    }

    static int OnFrame(nghttp2_session*, const nghttp2_frame* pFrame, void* pUser) {
        CTestClient& client = Of(pUser);
        // Frames of the connection itself are dealt with first, so that no entry for a stream 0
        // appears in the map.
        if (pFrame->hd.type == NGHTTP2_GOAWAY) {
            client.dwGoaway = pFrame->goaway.error_code;
            client.nGoawayLastStream = pFrame->goaway.last_stream_id;
            return 0;
        }
        if (pFrame->hd.stream_id == 0) {
            return 0;
        }
        SClientStream& stream = client.streams[pFrame->hd.stream_id];
        if (pFrame->hd.type == NGHTTP2_RST_STREAM) {
            // This callback sees received frames only, so a reset that the client itself sent does
            // not show up here; OnClose records the code in both cases.
            stream.dwServerReset = pFrame->rst_stream.error_code;
        } else if ((pFrame->hd.type == NGHTTP2_HEADERS || pFrame->hd.type == NGHTTP2_DATA) &&
                   (pFrame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            stream.bEnded = true;
        }
        return 0;
    }

    // Runs for a normal end as well, with NO_ERROR, so kNone in dwClosedWith means that the stream
    // is still open.
    static int OnClose(nghttp2_session*, int32_t nStreamId, uint32_t dwCode, void* pUser) {
        Of(pUser).streams[nStreamId].dwClosedWith = dwCode;
        return 0;
    }

    static ssize_t ReadUpload(nghttp2_session*, int32_t, uint8_t* pBuffer, size_t nLength,
                              uint32_t* pFlags, nghttp2_data_source* pSource, void*) {
        auto& upload = *static_cast<SUpload*>(pSource->ptr);
        if (upload.bEmptyForever) {
            return 0;  // an empty DATA frame, and another, and another
        }
        // At most what the frame has room for; the session asks again for the rest when the
        // windows allow it.
        const size_t nTake = std::min(nLength, upload.strData.size() - upload.nOffset);
        std::copy_n(upload.strData.data() + upload.nOffset, nTake, pBuffer);
        upload.nOffset += nTake;
        // The end is flagged together with the last bytes, so END_STREAM rides on that DATA frame.
        // An upload with no bytes ends at the first call.
        if (upload.nOffset == upload.strData.size()) {
            *pFlags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(nTake);
    }

    nghttp2_session* m_pSession = nullptr;
    // Lists and not vectors: the session holds pointers into both, and a list does not move its
    // elements as it grows.
    std::list<SUpload> m_uploads;
    std::list<CFields> m_fieldSets;
};

// Stands for the extension calls: records what the engine hands over, and
// answers as each test scripts it.
class CScriptedOwner : public IHttp2StreamOwner {
public:
    // All that the engine told the owner about one stream, from the request to the end or loss of
    // its body.
    struct SCall {
        SRequest request;
        bool bBodyFollows = false;
        std::string strBody;
        bool bBodyEnded = false;
        bool bReset = false;
        // How often the engine said that there is room again; the flow control test holds it
        // against the number of times a write was Full.
        size_t nWritable = 0;
        // Lets a test return the calls still open at its end without returning one twice.
        bool bReturned = false;
    };

    void OnStreamRequest(int32_t nStreamId, SRequest& request, bool bBodyFollows) override {
        SCall& call = calls[nStreamId];
        call.request = request;
        call.bBodyFollows = bBodyFollows;
        // Counted before the script runs, because the script may return the call at once and
        // nRunning, being unsigned, would wrap below zero.
        ++nRunning;
        nMaxRunning = std::max(nMaxRunning, nRunning);
        if (fnOnRequest) {
            fnOnRequest(nStreamId);
        }
    }
    void OnStreamBody(int32_t nStreamId, const char* pData, size_t nSize) override {
        calls[nStreamId].strBody.append(pData, nSize);
        // Consuming opens the stream's window again. With the switch off the bytes stay unconsumed
        // until the test calls ConsumeBody itself, which is how the tests hold an upload back.
        if (bConsumeAtOnce) {
            pServer->ConsumeBody(nStreamId, nSize);
        }
    }
    void OnStreamBodyEnd(int32_t nStreamId) override { calls[nStreamId].bBodyEnded = true; }
    void OnStreamReset(int32_t nStreamId) override { calls[nStreamId].bReset = true; }
    void OnStreamWritable(int32_t nStreamId) override {
        ++calls[nStreamId].nWritable;
        if (fnOnWritable) {
            fnOnWritable(nStreamId);
        }
    }
    void OnConnectionEnd() override { bEnded = true; }

    // Ends a call as a finished extension call would. It may be used once for each call, since a
    // second time would take nRunning down for a call that is no longer running.
    void Return(int32_t nStreamId, bool bFailed = false) {
        calls[nStreamId].bReturned = true;
        --nRunning;
        pServer->EndCall(nStreamId, bFailed);
    }

    // Set by SSetup once the engine exists, because the engine is built with a reference to this
    // owner and so has to come second.
    CHttp2Connection* pServer = nullptr;
    // A map, so references to a call stay good while others are added.
    std::map<int32_t, SCall> calls;
    bool bConsumeAtOnce = true;
    std::function<void(int32_t)> fnOnRequest;
    std::function<void(int32_t)> fnOnWritable;
    bool bEnded = false;
    // Calls begun and not yet returned, and below the most there were at one time, which the test
    // of the call limit checks.
    size_t nRunning = 0;
    size_t nMaxRunning = 0;
};

// The engine, its owner and a client, wired together.
struct SSetup {
    explicit SSetup(const SHttp2Settings& settings = {},
                    const std::vector<nghttp2_settings_entry>& clientSettings = {},
                    bool bManualWindow = false, size_t nMaxHeaderBlock = 0)
        : server(owner, settings), client(clientSettings, bManualWindow, nMaxHeaderBlock) {
        // Before Start, so that the owner can already reach the engine when the first callback
        // comes.
        owner.pServer = &server;
        EXPECT_TRUE(server.Start());
    }

    // Moves bytes both ways until neither side has any to move.
    void Exchange() {
        // A round carries what the client has to the engine, then what the engine has to the
        // client. Answers to those bytes go in the next round, so the loop ends only after a round
        // in which nothing moved.
        for (int nRound = 0; nRound < kMaxRounds; ++nRound) {
            const std::string strOut = client.Send();
            if (!strOut.empty()) {
                server.Receive(strOut.data(), strOut.size());
            }
            const std::string_view input = server.PendingOutput();
            // input is a view of bytes the engine still holds. Its size is kept, the client reads
            // it, and only then does OutputSent let the engine drop them.
            const size_t nIn = input.size();
            if (nIn > 0) {
                client.Take(input);
                server.OutputSent(nIn);
            }
            // An ended server reads no more; a client may have endless frames to send.
            if ((strOut.empty() || server.Ended()) && nIn == 0) {
                return;
            }
        }
        // Turns two sides that answer each other without end into a failed test, where the loop
        // would otherwise hang.
        ADD_FAILURE() << "the exchange did not come to rest";
    }

    // The order of these members matters: the engine refers to the owner, so the owner is built
    // before it and destroyed after it.
    CScriptedOwner owner;
    CHttp2Connection server;
    CTestClient client;
};

// The four pseudo-header fields of an ordinary request. :method stands first, which the request
// test relies on when it reads the method from the front of the list.
CFields Get(const std::string& strPath, const std::string& strMethod = "GET") {
    return {{":method", strMethod},
            {":scheme", "https"},
            {":authority", "example.com"},
            {":path", strPath}};
}

// Adds at the end, so the pseudo-header fields stay ahead of the others, as HTTP/2 demands.
CFields With(CFields fields, const CFields& more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

SUpload Upload(std::string strData) {
    SUpload upload;
    upload.strData = std::move(strData);
    return upload;
}

// ---- Requests: what reaches the owner, or what the host does instead ----

struct SRequestRow {
    const char* pszName;
    CFields fields;
    // With no upload the request ends with its HEADERS frame, and the owner must be told that no
    // body follows.
    std::optional<SUpload> upload = std::nullopt;
    // A call with this request...
    std::string strAllRaw = {};
    std::string strPath = {};
    std::string strQuery = {};
    std::string strUnencodedUrl = {};
    uint64_t nBodyLength = 0;
    bool bUnknownLength = false;
    std::string strBody = {};
    // ...or none, and the server resets the stream or answers it itself.
    uint32_t dwReset = kNone;
    int nStatus = 0;
    std::vector<int> informational = {};
};

// A request that breaks the protocol: its stream is reset, and there is neither a call nor a
// status.
SRequestRow Refused(const char* pszName, CFields fields) {
    return {.pszName = pszName, .fields = std::move(fields), .dwReset = NGHTTP2_PROTOCOL_ERROR};
}

// A request the host answers itself: the client sees a status and no reset, and the owner hears
// nothing of it.
SRequestRow AnsweredByHost(const char* pszName, CFields fields, int nStatus) {
    return {.pszName = pszName, .fields = std::move(fields), .nStatus = nStatus};
}

TEST(Http2Connection, RequestsReachTheOwnerAsHttp11OrAreRefused) {
    const CFields kGetNoPath = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}};
    // The expected text shows the rules of the translation: Host comes first whatever its place in
    // the request, names keep their lower case, and a second cookie joins the first where that one
    // stood, so a=1 and b=2 become "a=1; b=2" ahead of accept. Fields that concern only this
    // connection, such as TE, are left out.
    const std::vector<SRequestRow> rows = {
        {.pszName = "path, query, cookies joined, Host first",
         .fields = {{":method", "GET"},
                    {":scheme", "https"},
                    {":authority", "a.example:8443"},
                    {":path", "/p/a%20b?x=1&y="},
                    {"user-agent", "t/1"},
                    {"cookie", "a=1"},
                    {"accept", "*/*"},
                    {"cookie", "b=2"}},
         .strAllRaw =
             "Host: a.example:8443\r\nuser-agent: t/1\r\ncookie: a=1; b=2\r\naccept: */*\r\n",
         .strPath = "/p/a%20b",
         .strQuery = "x=1&y=",
         .strUnencodedUrl = "/p/a%20b?x=1&y="},
        {.pszName = "a host field stands for :authority",
         .fields = {{":method", "GET"},
                    {":scheme", "http"},
                    {":path", "/"},
                    {"x-a", "1"},
                    {"host", "h.example"}},
         .strAllRaw = "Host: h.example\r\nx-a: 1\r\n",
         .strPath = "/",
         .strUnencodedUrl = "/"},
        {.pszName = "a host field naming :authority goes once",
         .fields = With(Get("/?"), {{"host", "EXAMPLE.com"}}),
         .strAllRaw = "Host: example.com\r\n",
         .strPath = "/",
         .strUnencodedUrl = "/?"},
        {.pszName = "counted body",
         .fields =
             With(Get("/up", "POST"), {{"content-type", "text/plain"}, {"content-length", "5"}}),
         .upload = Upload("hello"),
         .strAllRaw = "Host: example.com\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n",
         .strPath = "/up",
         .strUnencodedUrl = "/up",
         .nBodyLength = 5,
         .strBody = "hello"},
        {.pszName = "body without a length",
         .fields = Get("/up", "POST"),
         .upload = Upload("abc"),
         .strAllRaw = "Host: example.com\r\n",
         .strPath = "/up",
         .strUnencodedUrl = "/up",
         .bUnknownLength = true,
         .strBody = "abc"},
        {.pszName = "100-continue answered by the host, TE trailers of this hop",
         .fields = With(Get("/up", "PUT"),
                        {{"expect", "100-continue"}, {"te", "trailers"}, {"content-length", "2"}}),
         .upload = Upload("ok"),
         .strAllRaw = "Host: example.com\r\ncontent-length: 2\r\n",
         .strPath = "/up",
         .strUnencodedUrl = "/up",
         .nBodyLength = 2,
         .strBody = "ok",
         .informational = {100}},
        {.pszName = "content-length the body does not meet",
         .fields = With(Get("/up", "POST"), {{"content-length", "10"}}),
         .upload = Upload("abc"),
         .strAllRaw = "Host: example.com\r\ncontent-length: 10\r\n",
         .strPath = "/up",
         .strUnencodedUrl = "/up",
         .nBodyLength = 10,
         .strBody = "abc",
         .dwReset = NGHTTP2_PROTOCOL_ERROR},
        Refused("connection field", With(Get("/"), {{"connection", "keep-alive"}})),
        Refused("transfer-encoding field", With(Get("/"), {{"transfer-encoding", "chunked"}})),
        Refused("upgrade field", With(Get("/"), {{"upgrade", "h2c"}})),
        Refused("TE other than trailers", With(Get("/"), {{"te", "gzip"}})),
        Refused("upper-case name", With(Get("/"), {{"User-Agent", "t"}})),
        Refused("pseudo-header after a field", {{":method", "GET"},
                                                {":scheme", "https"},
                                                {"user-agent", "t"},
                                                {":path", "/"},
                                                {":authority", "example.com"}}),
        Refused("no :path", kGetNoPath),
        Refused("no :method", {{":scheme", "https"}, {":authority", "a"}, {":path", "/"}}),
        Refused("no :scheme", {{":method", "GET"}, {":authority", "a"}, {":path", "/"}}),
        Refused("neither :authority nor host",
                {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}),
        Refused("a line end inside a value", With(Get("/"), {{"x-a", "1\r\nx-b: 2"}})),
        Refused("host naming another than :authority", With(Get("/"), {{"host", "other.example"}})),
        Refused("userinfo in :authority",
                {{":method", "GET"}, {":scheme", "https"}, {":authority", "u@a"}, {":path", "/"}}),
        AnsweredByHost("header list past the limit",
                       With(Get("/"), {{"x-big", std::string(20000, 'b')}}), 431),
        AnsweredByHost("CONNECT", {{":method", "CONNECT"}, {":authority", "example.com:443"}}, 501),
        AnsweredByHost("OPTIONS *", Get("*", "OPTIONS"), 200),
        AnsweredByHost("an expectation other than 100-continue",
                       With(Get("/"), {{"expect", "later"}}), 417),
    };
    for (const SRequestRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        // A new connection for each row, so a refused request cannot affect the next one.
        SSetup setup;
        const int32_t nStreamId = setup.client.Request(row.fields, row.upload);
        setup.Exchange();
        // Read only after the exchange has come to rest, so a missing answer is really missing and
        // not just late.
        const SClientStream& seen = setup.client.streams[nStreamId];
        EXPECT_EQ(seen.dwServerReset, row.dwReset);
        EXPECT_EQ(seen.nStatus, row.nStatus);
        EXPECT_EQ(seen.informational, row.informational);
        // A row that expects a call has at least the Host line in strAllRaw, so an empty one marks
        // a row without a call.
        const bool bCall = !row.strAllRaw.empty();
        // Uses count, because operator[] would create the call whose absence is being checked.
        ASSERT_EQ(setup.owner.calls.count(nStreamId), bCall ? 1u : 0u);
        if (!bCall) {
            EXPECT_EQ(setup.server.CallsInFlight(), 0u);
            continue;
        }
        const CScriptedOwner::SCall& call = setup.owner.calls[nStreamId];
        const SRequest& request = call.request;
        EXPECT_EQ(request.strProtocol, "HTTP/2");
        // Rows that reach this point have :method as their first field.
        EXPECT_EQ(request.strMethod, row.fields.front().second);
        EXPECT_EQ(request.strAllRaw, row.strAllRaw);
        EXPECT_EQ(request.strPath, row.strPath);
        EXPECT_EQ(request.strQuery, row.strQuery);
        EXPECT_EQ(request.strUnencodedUrl, row.strUnencodedUrl);
        EXPECT_EQ(request.nBodyLength, row.nBodyLength);
        EXPECT_EQ(request.bUnknownLength, row.bUnknownLength);
        EXPECT_EQ(call.bBodyFollows, row.upload.has_value());
        EXPECT_EQ(call.strBody, row.strBody);
        // The list and the lookup by name must agree, and Host must lead the list as it leads the
        // raw text.
        EXPECT_EQ(request.Header("Host"), request.headers.front().second);
        // The body ends well, or the stream is lost under the running call.
        EXPECT_EQ(call.bBodyEnded, row.upload.has_value() && row.dwReset == kNone);
        // A body that ends well and a reset exclude each other. In the row with content-length 10
        // and three bytes of upload, the owner gets "abc" and then a reset in place of the end.
        EXPECT_EQ(call.bReset, row.dwReset != kNone);
    }
}

// ---- Answers: the extension's HTTP/1.1 bytes as the client sees them ----

struct SAnswerRow {
    const char* pszName;
    std::string strAnswer;
    const char* pszMethod = "GET";
    bool bFailed = false;  // the call returns failed
    int nStatus = 200;
    std::vector<int> informational = {};
    CFields fields = {};
    std::string strData = {};
    // Whether the client has the end of the stream while the call still runs. It has where the
    // answer itself shows its end, by a count, a last chunk or a status without a body; an answer
    // that lasts until the call ends cannot be finished earlier.
    bool bEndsBeforeCallReturns = true;
    uint32_t dwReset = kNone;
};

// The host's own 502, when nothing of the answer could go.
SAnswerRow BadGateway(const char* pszName, std::string strAnswer, bool bEndsBeforeCallReturns) {
    // The text is 15 characters and a line end, hence the length of 16. The last argument tells
    // when the fault is known: a malformed status line shows at once, while an empty or cut head
    // could still go on until the call returns.
    return {.pszName = pszName,
            .strAnswer = std::move(strAnswer),
            .nStatus = 502,
            .fields = {{"content-type", "text/plain"}, {"content-length", "16"}},
            .strData = "502 Bad Gateway\n",
            .bEndsBeforeCallReturns = bEndsBeforeCallReturns};
}

TEST(Http2Connection, AnswersGoOutAsHeadersAndData) {
    // In the first row Connection names X-Hop, so that field goes too, along with the fixed ones
    // of the hop. In the chunked row the sizes 5 and 6 frame "hello" and " world"; sizes, the
    // chunk extension and the trailer are removed and 11 bytes of data remain.
    const std::vector<SAnswerRow> rows = {
        {.pszName = "counted, this hop's fields dropped",
         .strAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                      "Connection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\nX-Hop: 1\r\n"
                      "Proxy-Connection: close\r\nUpgrade: h2c\r\nSet-Cookie: a=1\r\n"
                      "Set-Cookie: b=2\r\nContent-Length: 5\r\n\r\nhello",
         .fields = {{"content-type", "text/plain"},
                    {"set-cookie", "a=1"},
                    {"set-cookie", "b=2"},
                    {"content-length", "5"}},
         .strData = "hello"},
        {.pszName = "chunked, framing and trailers taken off",
         .strAnswer = "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
                      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         .nStatus = 201,
         .fields = {{"x-a", "1"}},
         .strData = "hello world"},
        {.pszName = "until the call ends",
         .strAnswer = "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nabc",
         .fields = {{"x-a", "1"}},
         .strData = "abc",
         .bEndsBeforeCallReturns = false},
        {.pszName = "1xx before the answer",
         .strAnswer =
             "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         .informational = {100, 103},
         .fields = {{"content-length", "2"}},
         .strData = "ok"},
        {.pszName = "HEAD keeps its length, sends no body",
         .strAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
         .pszMethod = "HEAD",
         .fields = {{"content-length", "10"}}},
        {.pszName = "204 without length or body",
         .strAnswer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
         .nStatus = 204},
        {.pszName = "304 without body",
         .strAnswer = "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n",
         .nStatus = 304,
         .fields = {{"content-length", "100"}}},
        {.pszName = "a list of one length goes as the number",
         .strAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc",
         .fields = {{"content-length", "3"}},
         .strData = "abc"},
        {.pszName = "bytes past a complete answer are dropped",
         .strAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
         .fields = {{"content-length", "2"}},
         .strData = "ok"},
        BadGateway("malformed status line", "HTTP/1.1 2x0 OK\r\n\r\n", true),
        BadGateway("a coding other than chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true),
        BadGateway("101 cannot switch a stream",
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", true),
        BadGateway("nothing written", "", false),
        BadGateway("head cut short", "HTTP/1.1 200 OK\r\nX-A:", false),
        {.pszName = "bad chunk after the head: reset",
         .strAnswer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
         .strData = "abc",
         .bEndsBeforeCallReturns = false,
         .dwReset = NGHTTP2_INTERNAL_ERROR},
        {.pszName = "counted body cut short: reset",
         .strAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         .fields = {{"content-length", "10"}},
         .strData = "abc",
         .bEndsBeforeCallReturns = false,
         .dwReset = NGHTTP2_INTERNAL_ERROR},
        {.pszName = "a failed call mid-answer: reset",
         .strAnswer = "HTTP/1.0 200 OK\r\n\r\nab",
         .bFailed = true,
         .strData = "ab",
         .bEndsBeforeCallReturns = false,
         .dwReset = NGHTTP2_INTERNAL_ERROR},
        {.pszName = "a failed call after a whole answer changes nothing",
         .strAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         .bFailed = true,
         .fields = {{"content-length", "2"}},
         .strData = "ok"},
    };
    // Whole, a byte at a time, and in pieces that cut lines anywhere.
    for (const size_t nPiece : {size_t{0}, size_t{1}, size_t{7}}) {
        // Each row runs once for each way of cutting, since the bytes may be split inside a status
        // line, a field or a chunk size and the client must see the same answer.
        for (const SAnswerRow& row : rows) {
            SCOPED_TRACE(std::string(row.pszName) + ", pieces of " + std::to_string(nPiece));
            SSetup setup;
            const int32_t nStreamId = setup.client.Request(Get("/", row.pszMethod));
            setup.Exchange();
            ASSERT_EQ(setup.owner.calls.count(nStreamId), 1u);
            // For the row that writes nothing the step is 0 here, but the loop is then not entered
            // at all.
            const size_t nStep = nPiece == 0 ? row.strAnswer.size() : nPiece;
            for (size_t i = 0; i < row.strAnswer.size(); i += nStep) {
                const std::string strPart = row.strAnswer.substr(i, nStep);
                setup.server.WriteResponse(nStreamId, strPart.data(), strPart.size());
            }
            // Carries the answer over before the call returns, so that the next check sees what
            // the engine could finish by itself.
            setup.Exchange();
            const SClientStream& seen = setup.client.streams[nStreamId];
            EXPECT_EQ(seen.bEnded, row.bEndsBeforeCallReturns);
            // The call is returned in each row, also after a complete answer, because it counts as
            // in flight until then.
            setup.owner.Return(nStreamId, row.bFailed);
            setup.Exchange();
            EXPECT_EQ(seen.nStatus, row.nStatus);
            EXPECT_EQ(seen.informational, row.informational);
            EXPECT_EQ(seen.fields, row.fields);
            // A reset may overtake body bytes still queued.
            if (row.dwReset == kNone) {
                EXPECT_EQ(seen.strData, row.strData);
            } else {
                // Any beginning of the expected data will do, even none, but bytes that were not
                // in the answer will not.
                EXPECT_TRUE(row.strData.starts_with(seen.strData)) << seen.strData;
            }
            EXPECT_EQ(seen.dwServerReset, row.dwReset);
            // A stream that was reset must not also look complete, or the client would take a cut
            // answer for a whole one.
            EXPECT_EQ(seen.bEnded, row.dwReset == kNone);
            // The client found nothing to refuse in what it was sent.
            EXPECT_TRUE(seen.dwClosedWith == NGHTTP2_NO_ERROR || seen.dwClosedWith == row.dwReset)
                << seen.dwClosedWith;
            EXPECT_EQ(setup.server.CallsInFlight(), 0u);
            // A bad answer costs its own stream only; the connection stays up for others.
            EXPECT_FALSE(setup.server.Ended());
        }
    }
}

// ---- Flow control ----

std::string Pattern(size_t nSize) {
    std::string s(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) {
        // The letters repeat every 23 bytes, which has no common factor with the sizes of pieces
        // and frames, powers of two. A piece lost, doubled or out of place therefore shifts the
        // pattern and is seen in a comparison.
        s[i] = static_cast<char>('a' + i % 23);
    }
    return s;
}

// One stream has far more to send than its window allows, and a second, small one must still get
// through. The test follows the bytes in three places: at the client, in the engine's queue and at
// the owner, which stops when told Full and goes on when told that there is room.
TEST(Http2Connection, ABigAnswerWaitsForTheClientsWindowWithoutStallingOthers) {
    constexpr size_t kBig = 1000000;
    constexpr size_t kPiece = 8192;
    constexpr uint32_t kClientWindow = 16384;
    SHttp2Settings settings;
    settings.nStreamQueueLimit = 32 * 1024;
    SSetup setup(settings, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kClientWindow}}, true);
    // The connection's own window is raised to 16 MiB, far past the million bytes sent, so that
    // the stream's window alone holds the big answer back.
    nghttp2_session_set_local_window_size(setup.client.Session(), NGHTTP2_FLAG_NONE, 0, 1 << 24);

    const std::string strBig = Pattern(kBig);
    // Shared by the first write and the later ones, so each call goes on where the last one
    // stopped.
    size_t nWritten = 0;
    size_t nFull = 0;
    // The owner writes while the engine takes, and waits for room when it is full.
    auto writeBig = [&](int32_t nStreamId) {
        // Runs from the request and again for each OnStreamWritable, until the answer is written
        // or the engine is full.
        while (nWritten < kBig) {
            const size_t nSize = std::min(kPiece, kBig - nWritten);
            const auto eWrite =
                setup.server.WriteResponse(nStreamId, strBig.data() + nWritten, nSize);
            ASSERT_NE(eWrite, CHttp2Connection::EWrite::Gone);
            // Added before the check for Full: a write that returns Full has still taken its
            // bytes, and sending them again would double them.
            nWritten += nSize;
            if (eWrite == CHttp2Connection::EWrite::Full) {
                ++nFull;
                return;
            }
        }
    };
    const std::string strSmall =
        "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + Pattern(10000);
    setup.owner.fnOnRequest = [&](int32_t nStreamId) {
        if (setup.owner.calls[nStreamId].request.strPath == "/big") {
            // The length is written out and has to be changed together with kBig.
            const std::string strHead = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
            setup.server.WriteResponse(nStreamId, strHead.data(), strHead.size());
            writeBig(nStreamId);
        } else {
            setup.server.WriteResponse(nStreamId, strSmall.data(), strSmall.size());
            setup.owner.Return(nStreamId);
        }
    };
    // The copy stored here holds references, so it works on the same nWritten and nFull.
    setup.owner.fnOnWritable = writeBig;

    const int32_t nBig = setup.client.Request(Get("/big"));
    setup.Exchange();
    const int32_t nSmall = setup.client.Request(Get("/small"));
    setup.Exchange();
    // The 10000 bytes fit into the window of 16384, so the small answer does not depend on this;
    // it only gives the space back.
    nghttp2_session_consume(setup.client.Session(), nSmall,
                            setup.client.streams[nSmall].strData.size());
    setup.Exchange();

    // The second stream is through while the first waits for its window.
    EXPECT_TRUE(setup.client.streams[nSmall].bEnded);
    EXPECT_EQ(setup.client.streams[nSmall].strData, Pattern(10000));
    // Exactly one window has arrived, since the client has consumed nothing of this stream.
    EXPECT_EQ(setup.client.streams[nBig].strData.size(), kClientWindow);
    EXPECT_FALSE(setup.client.streams[nBig].bEnded);
    // The owner is held back: what it wrote is the window, the queue and a piece at most.
    EXPECT_GE(nFull, 1u);
    // 16384 + 32768 + 8192 = 57344 bytes at most, out of a million. The extra piece is there
    // because the write that passes the limit is taken whole.
    EXPECT_LE(nWritten, kClientWindow + settings.nStreamQueueLimit + kPiece);
    EXPECT_LE(setup.server.QueuedResponse(nBig), settings.nStreamQueueLimit + kPiece);

    // The client reads on, and the rest follows as its window opens.
    size_t nConsumed = 0;
    // Each round opens the window for what arrived in the one before, so about 62 rounds of 16384
    // bytes are needed; the bound only stops a test that has stalled.
    for (int nRound = 0; nRound < 1000 && !setup.client.streams[nBig].bEnded; ++nRound) {
        const size_t nHave = setup.client.streams[nBig].strData.size();
        // Only the bytes that are new since the last round may be consumed, as the library counts
        // each of them.
        nghttp2_session_consume(setup.client.Session(), nBig, nHave - nConsumed);
        nConsumed = nHave;
        setup.Exchange();
        EXPECT_LE(setup.server.QueuedResponse(nBig), settings.nStreamQueueLimit + kPiece);
    }
    EXPECT_TRUE(setup.client.streams[nBig].bEnded);
    // Compared inside EXPECT_TRUE, so a failure does not print a million bytes twice.
    EXPECT_TRUE(setup.client.streams[nBig].strData == strBig);
    EXPECT_GT(nFull, 1u);
    // Each Full is followed by exactly one call that says there is room. One too few would leave
    // the owner waiting for ever.
    EXPECT_EQ(setup.owner.calls[nBig].nWritable, nFull);
    setup.owner.Return(nBig);
    setup.Exchange();
    EXPECT_EQ(setup.server.CallsInFlight(), 0u);
}

TEST(Http2Connection, StreamsShareTheConnectionsQueue) {
    // Behind a shut window each answer stays queued: a stream is Full at its
    // share of the connection's queue, which shrinks as calls are added and
    // never below one frame, and is the stream's own limit with one call.
    constexpr size_t kPiece = 1024;
    constexpr int kStreams = 10;
    SHttp2Settings settings;
    // With a window of 0 the heads can go out but no DATA can, so QueuedResponse shows all that
    // was written of a body.
    SSetup setup(settings, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    std::vector<int32_t> running;
    setup.owner.fnOnRequest = [&](int32_t nStreamId) {
        const std::string strHead = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
        setup.server.WriteResponse(nStreamId, strHead.data(), strHead.size());
        running.push_back(nStreamId);
    };
    const std::string strPiece = Pattern(kPiece);
    // Writes until the stream is Full and gives what it then has queued. If that does not happen
    // within the announced length it gives 0, which fails the checks that use it.
    const auto queuedWhenFull = [&](int32_t nStreamId) {
        for (size_t nWritten = 0; nWritten < 1000000; nWritten += kPiece) {
            if (setup.server.WriteResponse(nStreamId, strPiece.data(), kPiece) ==
                CHttp2Connection::EWrite::Full) {
                return setup.server.QueuedResponse(nStreamId);
            }
        }
        return size_t{0};
    };
    setup.client.Request(Get("/one"));
    setup.Exchange();
    ASSERT_EQ(running.size(), 1u);
    // An exact match, because the limit is a multiple of the piece and the writes land right on
    // it.
    EXPECT_EQ(queuedWhenFull(running[0]), settings.nStreamQueueLimit);

    for (int i = 1; i < kStreams; ++i) {
        setup.client.Request(Get("/more"));
    }
    setup.Exchange();
    ASSERT_EQ(running.size(), static_cast<size_t>(kStreams));
    const size_t nShare = settings.nConnectionQueueLimit / kStreams;
    // The newest stream has nothing queued yet, so its count starts from zero. The first stream
    // still holds what it queued when it was alone.
    const size_t nQueued = queuedWhenFull(running.back());
    // Full comes with the first piece that reaches the share, so the amount lies less than one
    // piece above it.
    EXPECT_GE(nQueued, nShare);
    EXPECT_LT(nQueued, nShare + kPiece);

    SHttp2Settings small;
    // Ten streams would have 32768 / 10 = 3276 bytes each, which is less than a frame; the floor
    // of 16384 must take over.
    small.nConnectionQueueLimit = 32 * 1024;
    SSetup many(small, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    int32_t nLast = 0;
    many.owner.fnOnRequest = [&](int32_t nStreamId) {
        const std::string strHead = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
        many.server.WriteResponse(nStreamId, strHead.data(), strHead.size());
        nLast = nStreamId;
    };
    for (int i = 0; i < kStreams; ++i) {
        many.client.Request(Get("/many"));
    }
    many.Exchange();
    size_t nFloor = 0;
    for (size_t nWritten = 0; nWritten < 1000000; nWritten += kPiece) {
        if (many.server.WriteResponse(nLast, strPiece.data(), kPiece) ==
            CHttp2Connection::EWrite::Full) {
            nFloor = many.server.QueuedResponse(nLast);
            break;
        }
    }
    // Sixteen pieces of 1024 bytes reach the floor exactly.
    EXPECT_EQ(nFloor, size_t{16 * 1024});
}

// Shows that the owner's pace is the client's pace: bytes the owner has not consumed keep the
// window shut, so the engine need not hold more than one window of an upload.
TEST(Http2Connection, AnUploadComesAsTheOwnerTakesIt) {
    constexpr size_t kUpload = 300000;
    SSetup setup;
    setup.owner.bConsumeAtOnce = false;
    const std::string strUpload = Pattern(kUpload);
    const int32_t nStreamId = setup.client.Request(
        With(Get("/up", "POST"), {{"content-length", std::to_string(kUpload)}}), Upload(strUpload));
    setup.Exchange();
    // Stays good through the exchanges below, which only change the call inside the map.
    const auto& call = setup.owner.calls[nStreamId];
    // Nothing is taken: the client has sent its window and stops.
    EXPECT_EQ(call.strBody.size(), SHttp2Settings{}.nStreamWindow);
    setup.Exchange();
    // A second exchange must bring nothing more, or the window would be leaking open without the
    // owner.
    EXPECT_EQ(call.strBody.size(), SHttp2Settings{}.nStreamWindow);

    size_t nTaken = 0;
    for (int nRound = 0; nRound < 100 && !call.bBodyEnded; ++nRound) {
        // Gives back just what came since the last round. nTaken is then set before the exchange,
        // so that afterwards the difference is the newly arrived part.
        setup.server.ConsumeBody(nStreamId, call.strBody.size() - nTaken);
        nTaken = call.strBody.size();
        setup.Exchange();
        // What is unconsumed at any one time stays within the window, also while the upload is
        // flowing.
        EXPECT_LE(call.strBody.size() - nTaken, SHttp2Settings{}.nStreamWindow);
    }
    EXPECT_TRUE(call.bBodyEnded);
    EXPECT_TRUE(call.strBody == strUpload);
    EXPECT_FALSE(call.bReset);
}

TEST(Http2Connection, AnAnswerBeforeTheUploadsEndStopsItAndGivesItsWindowBack) {
    // One stream's window is the connection's: bytes left unconsumed would stall the next.
    SHttp2Settings settings;
    settings.nMaxConcurrentStreams = 1;
    SSetup setup(settings);
    // The first upload's bytes are left unconsumed on purpose; the engine has to give them back
    // itself when the call returns.
    setup.owner.bConsumeAtOnce = false;
    const std::string strAnswer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
    const int32_t nEarly = setup.client.Request(
        With(Get("/up", "POST"), {{"content-length", "300000"}}), Upload(Pattern(300000)));
    setup.Exchange();
    ASSERT_EQ(setup.owner.calls[nEarly].strBody.size(), settings.nStreamWindow);
    setup.server.WriteResponse(nEarly, strAnswer.data(), strAnswer.size());
    setup.owner.Return(nEarly);
    setup.Exchange();
    EXPECT_EQ(setup.client.streams[nEarly].nStatus, 413);
    EXPECT_TRUE(setup.client.streams[nEarly].bEnded);
    // The answer is complete, so the reset carries NO_ERROR: it asks the client to stop sending
    // and does not make the answer invalid.
    EXPECT_EQ(setup.client.streams[nEarly].dwServerReset, NGHTTP2_NO_ERROR);

    setup.owner.bConsumeAtOnce = true;
    const int32_t nNext = setup.client.Request(
        With(Get("/up", "POST"), {{"content-length", "100000"}}), Upload(Pattern(100000)));
    setup.Exchange();
    // The second upload gets to its end only if the window the first one had filled is open again.
    EXPECT_TRUE(setup.owner.calls[nNext].bBodyEnded);
    EXPECT_EQ(setup.owner.calls[nNext].strBody.size(), 100000u);
}

// ---- Limits ----

TEST(Http2Connection, StreamsResetUnderRunningCallsAreBounded) {
    // Resetting a stream is cheap for the client, while the call behind it goes on running. The
    // limit therefore counts calls and not open streams, and this test goes through its stages: no
    // call yet, calls up to the limit, one refused, one served after a return, and at last the end
    // of the connection.
    SHttp2Settings settings;
    settings.nMaxCallsInFlight = 4;
    SSetup setup(settings);

    // Opened and reset in one write: no call is made at all.
    setup.client.Request(Get("/gone"));
    // Taken out before the reset is submitted, so that the HEADERS frame really leaves; both parts
    // then reach the engine in a single Receive.
    std::string strBytes = setup.client.Send();
    // A client's streams have odd numbers from 1, so this is the first request.
    const int32_t nGone = 1;
    nghttp2_submit_rst_stream(setup.client.Session(), NGHTTP2_FLAG_NONE, nGone, NGHTTP2_CANCEL);
    strBytes += setup.client.Send();
    setup.server.Receive(strBytes.data(), strBytes.size());
    setup.Exchange();
    EXPECT_TRUE(setup.owner.calls.empty());
    EXPECT_EQ(setup.server.CallsInFlight(), 0u);

    // Each reset after its call began keeps its call counted until it returns.
    auto openAndReset = [&setup] {
        const int32_t nStreamId = setup.client.Request(Get("/slow"));
        // This exchange lets the call begin before the reset is sent, unlike the case above.
        setup.Exchange();
        nghttp2_submit_rst_stream(setup.client.Session(), NGHTTP2_FLAG_NONE, nStreamId,
                                  NGHTTP2_CANCEL);
        setup.Exchange();
        return nStreamId;
    };
    std::vector<int32_t> resetIds;
    for (int i = 0; i < 4; ++i) {
        resetIds.push_back(openAndReset());
        EXPECT_TRUE(setup.owner.calls[resetIds.back()].bReset);
    }
    EXPECT_EQ(setup.server.CallsInFlight(), 4u);
    // The fifth finds four calls still running. REFUSED_STREAM tells the client that nothing was
    // done for this request.
    const int32_t nRefused = openAndReset();
    EXPECT_EQ(setup.client.streams[nRefused].dwServerReset, NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(setup.owner.calls.count(nRefused), 0u);

    // A call returns: a new stream is served again.
    setup.owner.Return(resetIds.front());
    // From here a call answers and returns at once, so the one place that was freed is free again
    // afterwards.
    setup.owner.fnOnRequest = [&setup](int32_t nStreamId) {
        const std::string strAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        setup.server.WriteResponse(nStreamId, strAnswer.data(), strAnswer.size());
        setup.owner.Return(nStreamId);
    };
    const int32_t nServed = setup.client.Request(Get("/"));
    setup.Exchange();
    EXPECT_EQ(setup.client.streams[nServed].nStatus, 200);
    // The calls that follow must stay open again, as at the start.
    setup.owner.fnOnRequest = nullptr;

    // A client that goes on opening and resetting is sent away.
    for (int i = 0; i < 300 && !setup.server.Ended(); ++i) {
        openAndReset();
    }
    EXPECT_EQ(setup.client.dwGoaway, NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_TRUE(setup.server.Ended());
    EXPECT_TRUE(setup.owner.bEnded);
    EXPECT_LE(setup.owner.nMaxRunning, settings.nMaxCallsInFlight);
    // Four calls at the start, one served and at most four more, so 9, however many streams were
    // opened.
    EXPECT_LE(setup.owner.calls.size(), 4u + 1u + settings.nMaxCallsInFlight);
    // The calls still running learn the connection is gone and return.
    for (auto& [nStreamId, call] : setup.owner.calls) {
        if (!call.bReturned) {
            EXPECT_TRUE(call.bReset);
            setup.owner.Return(nStreamId);
        }
    }
    EXPECT_EQ(setup.server.CallsInFlight(), 0u);
}

struct SFloodRow {
    const char* pszName;
    // Only queues frames in the client's session; the loop of the test sends them in portions.
    std::function<void(CTestClient&)> fnFlood;
    // When false, the answers pile up on the engine's side, and it is their size that has to end
    // the connection.
    bool bClientReads = true;  // else the server's output is never taken
    uint32_t dwGoaway = NGHTTP2_ENHANCE_YOUR_CALM;
    bool bCall = false;  // the flood rides on a request that got its call
};

TEST(Http2Connection, FloodsEndTheConnection) {
    const std::vector<SFloodRow> rows = {
        {.pszName = "PING to a client that reads nothing",
         .fnFlood =
             [](CTestClient& client) {
                 // Each PING has to be answered with one of the same size, 9 bytes of frame head
                 // and 8 of payload, so 20000 of them ask for 340000 bytes.
                 for (int i = 0; i < 20000; ++i) {
                     nghttp2_submit_ping(client.Session(), NGHTTP2_FLAG_NONE, nullptr);
                 }
             },
         .bClientReads = false},
        {.pszName = "SETTINGS to a client that reads nothing",
         .fnFlood =
             [](CTestClient& client) {
                 // Each SETTINGS frame calls for an acknowledgement of 9 bytes, 180000 in all.
                 for (int i = 0; i < 20000; ++i) {
                     nghttp2_submit_settings(client.Session(), NGHTTP2_FLAG_NONE, nullptr, 0);
                 }
             },
         .bClientReads = false},
        {.pszName = "empty DATA frames",
         .fnFlood =
             [](CTestClient& client) {
                 // Frames without data use up no window, so flow control does not slow them; the
                 // engine has to count them in some other way.
                 SUpload upload;
                 upload.bEmptyForever = true;
                 client.Request(Get("/up", "POST"), upload);
             },
         .bCall = true},
        {.pszName = "CONTINUATION frames past nghttp2's bound",
         .fnFlood =
             [](CTestClient& client) {
                 // Fields HPACK cannot shrink much, split over many frames.
                 CFields fields = Get("/");
                 // 40 values of 8000 bytes make 320000 bytes of fields, far more than fits in one
                 // frame.
                 for (int i = 0; i < 40; ++i) {
                     std::string strValue(8000, 'x');
                     for (size_t j = 0; j < strValue.size(); ++j) {
                         // The step of 7919 leaves 89 when divided by 90, so the values go through
                         // all 90 characters from '!' to 'z' and have no long runs.
                         strValue[j] =
                             static_cast<char>('!' + (j * 7919 + static_cast<size_t>(i)) % 90);
                     }
                     fields.emplace_back("x-f" + std::to_string(i), strValue);
                 }
                 client.Request(fields);
             }},
    };
    for (const SFloodRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        // The larger header block is for the client, whose own library would otherwise not send
        // the last row's head.
        SSetup setup({}, {}, false, 1024 * 1024);
        // Gets the opening SETTINGS of both sides out of the way, so that only the flood is left
        // to cause the end.
        setup.Exchange();
        row.fnFlood(setup.client);
        bool bGoesOn = true;
        for (int nRound = 0; nRound < 100 && bGoesOn; ++nRound) {
            // Sent in portions of about 256 KiB, so the output can be measured between them and
            // the client can read along where the row says so.
            const std::string strOut = setup.client.Send(256 * 1024);
            bGoesOn = setup.server.Receive(strOut.data(), strOut.size());
            // Memory stays bounded even when nothing is read: the output may pass its limit by
            // some answers but not by a second limit's worth.
            EXPECT_LE(setup.server.PendingOutput().size(), 2 * SHttp2Settings{}.nMaxOutput);
            if (row.bClientReads) {
                const std::string_view input = setup.server.PendingOutput();
                setup.client.Take(input);
                setup.server.OutputSent(input.size());
            }
        }
        // Receive returned false, which is how the engine says that the connection is over;
        // running out of rounds would leave this true.
        EXPECT_FALSE(bGoesOn);
        // A client that reads learns why; one that does not is just cut off.
        if (row.bClientReads) {
            // Brings over what is still queued, the GOAWAY among it.
            setup.Exchange();
            EXPECT_EQ(setup.client.dwGoaway, row.dwGoaway);
        }
        EXPECT_TRUE(setup.server.Ended());
        EXPECT_TRUE(setup.owner.bEnded);
        ASSERT_EQ(setup.owner.calls.size(), row.bCall ? 1u : 0u);
        // The end of the connection does not end the calls. Each is told of the reset and still
        // has to return before the count goes back to 0.
        for (auto& [nStreamId, call] : setup.owner.calls) {
            EXPECT_TRUE(call.bReset);
            setup.owner.Return(nStreamId);
        }
        EXPECT_EQ(setup.server.CallsInFlight(), 0u);
    }
}

// A graceful stop: the engine announces it with a GOAWAY, serves the stream that is already
// running, takes no new one, and ends by itself when the last answer is out.
TEST(Http2Connection, ShutdownLetsStreamsInFlightFinish) {
    SSetup setup;
    const int32_t nStreamId = setup.client.Request(Get("/slow"));
    setup.Exchange();
    ASSERT_EQ(setup.owner.calls.count(nStreamId), 1u);

    // A stream the client opened as the GOAWAY left is past its last stream: not served.
    const int32_t nLate = setup.client.Request(Get("/late"));
    // Taken from the client before Shutdown and delivered after it, as when a request and the
    // GOAWAY cross on the way.
    const std::string strLate = setup.client.Send();
    setup.server.Shutdown();
    setup.server.Receive(strLate.data(), strLate.size());
    setup.Exchange();
    EXPECT_EQ(setup.owner.calls.count(nLate), 0u);
    EXPECT_EQ(setup.client.dwGoaway, NGHTTP2_NO_ERROR);
    // The last stream named is the running one, which tells the client that the later request was
    // not touched and may be sent again elsewhere.
    EXPECT_EQ(setup.client.nGoawayLastStream, nStreamId);
    // The call has not answered yet, so the connection must stay up for it.
    EXPECT_FALSE(setup.server.Ended());

    const std::string strAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
    setup.server.WriteResponse(nStreamId, strAnswer.data(), strAnswer.size());
    setup.owner.Return(nStreamId);
    setup.Exchange();
    EXPECT_EQ(setup.client.streams[nStreamId].strData, "done");
    EXPECT_TRUE(setup.client.streams[nStreamId].bEnded);
    // No second call of Shutdown is needed; the end follows from the last stream being done.
    EXPECT_TRUE(setup.server.Ended());
    EXPECT_TRUE(setup.owner.bEnded);
    // Nothing is left unsent, so the connection can be closed without cutting the answer.
    EXPECT_TRUE(setup.server.PendingOutput().empty());
}

}  // namespace
}  // namespace host

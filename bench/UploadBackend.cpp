// The back end of the upload cells: reads every posted body, counted or chunked,
// and answers with its length and CRC-32, so a front that loses, reorders or
// mangles a byte fails its cell. The fronts open a connection per request and
// the back end must not be what limits them (bench/run.sh measures it alone as
// well): a thread per connection, reads of 1 MiB handed to Beast's parser, and a
// body type that takes the CRC straight from the read buffer, with no copy.
//
//   corvane_upload_backend [PORT]        listens on 127.0.0.1:PORT (8080)
//
// GET /accepts answers the connections accepted so far (this one included), so
// the bench can tell the fronts' back-end connections from their clients'.
#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange

#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr unsigned short kDefaultPort = 8080;
// Beast's own read loop reads 64 KiB at a time; 1 MiB reads took the kernel's
// share of a 10 MiB upload from 17 to about 6 ms.
constexpr size_t kReadBlock = 1024 * 1024;
// Far above any cell's body; the fronts' own limits are what is compared.
constexpr uint64_t kBodyLimit = 1ull << 32;

std::atomic<uint64_t> g_nAccepted{0};

// A request body kept only as its length and CRC-32.
struct SCrcBody {
    struct value_type {
        uint64_t nLength = 0;
        uLong nCrc = crc32(0L, Z_NULL, 0);
    };

    class reader {
    public:
        template <bool bRequest, class Fields>
        reader(http::header<bRequest, Fields>&, value_type& body) : m_body(body) {}

        void init(const boost::optional<uint64_t>&, boost::system::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            size_t nTaken = 0;
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::const_buffer piece = *it;
                m_body.nCrc = crc32(m_body.nCrc, static_cast<const Bytef*>(piece.data()),
                                    static_cast<uInt>(piece.size()));
                nTaken += piece.size();
            }
            m_body.nLength += nTaken;
            ec = {};
            return nTaken;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& m_body;
    };
};

// "<length> <crc32 as 8 hex digits>\n": what bench/run.sh expects for its payloads.
std::string Answer(const SCrcBody::value_type& body) {
    char szAnswer[64];
    std::snprintf(szAnswer, sizeof szAnswer, "%llu %08lx\n",
                  static_cast<unsigned long long>(body.nLength), body.nCrc);
    return szAnswer;
}

// Bytes read from a connection and not yet parsed, kept contiguous: the parser
// takes a header block or a chunk-size line only whole.
class CReadBuffer {
public:
    CReadBuffer() : m_bytes(kReadBlock) {}

    asio::const_buffer Pending() const { return {m_bytes.data() + m_nStart, m_nEnd - m_nStart}; }
    void Consume(size_t nUsed) { m_nStart += nUsed; }

    // Reads more after what is pending; false at the peer's close, an error, or
    // a pending part that fills the whole buffer.
    bool Fill(tcp::socket& socket, boost::system::error_code& ec) {
        if (m_nStart != 0) {
            std::memmove(m_bytes.data(), m_bytes.data() + m_nStart, m_nEnd - m_nStart);
            m_nEnd -= m_nStart;
            m_nStart = 0;
        }
        if (m_nEnd == m_bytes.size()) {
            return false;
        }
        m_nEnd +=
            socket.read_some(asio::buffer(m_bytes.data() + m_nEnd, m_bytes.size() - m_nEnd), ec);
        return !ec;
    }

private:
    std::vector<char> m_bytes;
    size_t m_nStart = 0;
    size_t m_nEnd = 0;
};

void ServeConnection(tcp::socket socket) {
    CReadBuffer buffer;
    boost::system::error_code ec;
    for (;;) {
        http::request_parser<SCrcBody> parser;
        parser.body_limit(kBodyLimit);
        parser.eager(true);
        bool bContinueSent = false;
        while (!parser.is_done()) {
            const size_t nUsed = parser.put(buffer.Pending(), ec);
            buffer.Consume(nUsed);
            if (ec && ec != http::error::need_more) {
                return;
            }
            if (parser.is_header_done() && !bContinueSent &&
                boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> interim{http::status::continue_,
                                                         parser.get().version()};
                http::write(socket, interim, ec);
                bContinueSent = true;
            }
            if (parser.is_done()) {
                break;
            }
            if ((ec == http::error::need_more || nUsed == 0) && !buffer.Fill(socket, ec)) {
                return;  // end_of_stream is the usual way out: the front closed.
            }
        }
        const auto& request = parser.get();
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/plain");
        response.keep_alive(request.keep_alive());
        response.body() = request.target() == "/accepts" ? std::to_string(g_nAccepted.load()) + "\n"
                                                         : Answer(request.body());
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec || !response.keep_alive()) {
            break;
        }
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned short nPort =
        argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : kDefaultPort;
    try {
        asio::io_context context;
        tcp::acceptor acceptor(context);
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), nPort);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(4096);
        for (;;) {
            tcp::socket socket = acceptor.accept();
            g_nAccepted.fetch_add(1);
            socket.set_option(tcp::no_delay(true));
            std::thread(ServeConnection, std::move(socket)).detach();
        }
    } catch (const std::exception& error) {
        std::cerr << "corvane_upload_backend: " << error.what() << "\n";
        return 1;
    }
}

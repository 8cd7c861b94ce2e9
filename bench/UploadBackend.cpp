// The back end of the upload cells: reads every posted body, counted or chunked,
// and answers with its length and CRC-32, so a front that loses, reorders or
// mangles a byte fails its cell. A thread per connection and blocking reads into
// one large buffer: the fronts open a connection per request, and the back end
// must not be what limits them (bench/run.sh measures it alone as well).
//
//   corvane_upload_backend [PORT]        listens on 127.0.0.1:PORT (8080)
//
// GET /accepts answers the connections accepted so far (this one included), so
// the bench can tell the fronts' back-end connections from their clients'.
#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange

#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr unsigned short kDefaultPort = 8080;
// Large reads keep the per-byte cost near a copy and a CRC.
constexpr size_t kBodyBlock = 256 * 1024;
// Far above any cell's body; the fronts' own limits are what is compared.
constexpr uint64_t kBodyLimit = 1ull << 32;

std::atomic<uint64_t> g_nAccepted{0};

// "<length> <crc32 as 8 hex digits>\n": what bench/run.sh expects for its payloads.
std::string Answer(uint64_t nLength, uLong nCrc) {
    char szAnswer[64];
    std::snprintf(szAnswer, sizeof szAnswer, "%llu %08lx\n",
                  static_cast<unsigned long long>(nLength), nCrc);
    return szAnswer;
}

void ServeConnection(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    std::vector<char> block(kBodyBlock);
    boost::system::error_code ec;
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.body_limit(kBodyLimit);
        http::read_header(socket, buffer, parser, ec);
        if (ec) {
            break;  // end_of_stream is the usual way out: the front closed.
        }
        const auto& request = parser.get();
        if (boost::beast::iequals(request[http::field::expect], "100-continue")) {
            http::response<http::empty_body> interim{http::status::continue_, request.version()};
            http::write(socket, interim, ec);
            if (ec) {
                break;
            }
        }
        uint64_t nLength = 0;
        uLong nCrc = crc32(0L, Z_NULL, 0);
        while (!parser.is_done()) {
            parser.get().body().data = block.data();
            parser.get().body().size = block.size();
            http::read(socket, buffer, parser, ec);
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                return;
            }
            const size_t nRead = block.size() - parser.get().body().size;
            nCrc =
                crc32(nCrc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(nRead));
            nLength += nRead;
        }
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/plain");
        response.keep_alive(request.keep_alive());
        response.body() = request.target() == "/accepts" ? std::to_string(g_nAccepted.load()) + "\n"
                                                         : Answer(nLength, nCrc);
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

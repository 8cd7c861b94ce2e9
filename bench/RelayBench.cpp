// Micro-benchmarks of the relay's per-request path, so a regression shows
// without the full side-by-side run. RelayResponse runs over a socketpair whose
// other end holds a scripted answer; the relay and entry logs go to a temporary
// folder, opened per entry as in production.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "HttpExtension.h"
#include "LogLocation.h"
#include "RelayConnection.h"
#include "RelayRequest.h"

namespace {

// A header block the size nginx sends for a static file.
std::string MakeResponse(size_t nBody, bool bChunked) {
    std::string strHead =
        "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 22 Dec 2025 04:00:00 GMT\r\n"
        "Content-Type: text/plain\r\nLast-Modified: Mon, 22 Dec 2025 03:00:00 GMT\r\n"
        "Connection: close\r\nETag: \"6948a1b0-78\"\r\nAccept-Ranges: bytes\r\n";
    const std::string strBody(nBody, 'x');
    if (!bChunked)
        return strHead + "Content-Length: " + std::to_string(nBody) + "\r\n\r\n" + strBody;
    char szSize[32];
    std::snprintf(szSize, sizeof szSize, "%zx\r\n", nBody);
    return strHead + "Transfer-Encoding: chunked\r\n\r\n" + szSize + strBody + "\r\n0\r\n\r\n";
}

// The host side: GetServerVariable from fixed values, WriteClient counts bytes.
class CBenchHost {
public:
    CBenchHost() {
        std::memset(&m_ecb, 0, sizeof m_ecb);
        m_ecb.cbSize = sizeof m_ecb;
        m_ecb.ConnID = this;
        m_ecb.lpszMethod = const_cast<char*>("GET");
        m_ecb.lpszQueryString = const_cast<char*>("");
        m_ecb.lpszPathInfo = const_cast<char*>("/b120");
        m_ecb.GetServerVariable = &GetVariable;
        m_ecb.WriteClient = &Write;
    }
    EXTENSION_CONTROL_BLOCK* Get() { return &m_ecb; }
    size_t m_nWritten = 0;

private:
    static BOOL WINAPI GetVariable(HCONN, LPSTR pszName, LPVOID pBuffer, LPDWORD pnSize) {
        const char* pszValue = nullptr;
        if (std::strcmp(pszName, "REQUEST_METHOD") == 0)
            pszValue = "GET";
        if (std::strcmp(pszName, "PATH_INFO") == 0)
            pszValue = "/b120";
        if (std::strcmp(pszName, "QUERY_STRING") == 0)
            pszValue = "";
        if (std::strcmp(pszName, "CONTENT_LENGTH") == 0)
            pszValue = "0";
        if (std::strcmp(pszName, "ALL_RAW") == 0) {
            pszValue = "Host: 127.0.0.1:8001\r\nUser-Agent: bench\r\nConnection: Keep-Alive\r\n";
        }
        if (pszValue == nullptr)
            return FALSE;
        const size_t nNeeded = std::strlen(pszValue) + 1;
        if (nNeeded > *pnSize) {
            *pnSize = static_cast<DWORD>(nNeeded);
            return FALSE;
        }
        std::memcpy(pBuffer, pszValue, nNeeded);
        *pnSize = static_cast<DWORD>(nNeeded);
        return TRUE;
    }
    static BOOL WINAPI Write(HCONN hConn, LPVOID, LPDWORD pnBytes, DWORD) {
        static_cast<CBenchHost*>(hConn)->m_nWritten += *pnBytes;
        return TRUE;
    }
    EXTENSION_CONTROL_BLOCK m_ecb;
};

void UseTempLogFolder() {
    static const std::string strFolder = [] {
        const auto path = std::filesystem::temp_directory_path() / "corvane-relaybench-logs";
        std::filesystem::create_directories(path);
        return path.string();
    }();
    SetLogFolderForTests(strFolder.c_str());
}

void RelayResponseOverSocketpair(benchmark::State& state, size_t nBody, bool bChunked) {
    UseTempLogFolder();
    const std::string strResponse = MakeResponse(nBody, bChunked);
    CBenchHost host;
    for (auto _ : state) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            break;
        }
        // The whole answer fits the socket buffer, so no writer thread is needed.
        if (write(fds[1], strResponse.data(), strResponse.size()) !=
            static_cast<ssize_t>(strResponse.size())) {
            state.SkipWithError("scripted answer did not fit");
            break;
        }
        shutdown(fds[1], SHUT_WR);
        CRelayConnection connection(host.Get());
        connection.m_bKeepAlive = true;
        connection.m_socket.m_hSocket = fds[0];
        const DWORD nStatus = RelayResponse(connection);
        close(fds[1]);
        if (nStatus == HSE_STATUS_ERROR) {
            state.SkipWithError("relay failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(host.m_nWritten));
}

void BM_RelayResponse_120B(benchmark::State& state) {
    RelayResponseOverSocketpair(state, 120, false);
}
void BM_RelayResponse_16KiB(benchmark::State& state) {
    RelayResponseOverSocketpair(state, 16384, false);
}
void BM_RelayResponse_Chunked4000B(benchmark::State& state) {
    RelayResponseOverSocketpair(state, 4000, true);
}
BENCHMARK(BM_RelayResponse_120B);
BENCHMARK(BM_RelayResponse_16KiB);
BENCHMARK(BM_RelayResponse_Chunked4000B);

// The whole request against a back end on 127.0.0.1:8080 in this process. Port
// 8080 is the module's fixed back end and the tests' too, so this one runs only
// when CORVANE_BENCH_PORT8080=1 says the port is free (never in CI).
void BM_RelayRequest_Port8080_120B(benchmark::State& state) {
    UseTempLogFolder();
    const int nListen = socket(AF_INET, SOCK_STREAM, 0);
    const int nOn = 1;
    setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(nListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(nListen, 128) != 0) {
        close(nListen);
        state.SkipWithError("port 8080 is taken");
        return;
    }
    const std::string strResponse = MakeResponse(120, false);
    std::atomic<bool> bStop{false};
    std::thread backend([&] {
        char buffer[4096];
        while (!bStop.load()) {
            const int nConn = accept(nListen, nullptr, nullptr);
            if (nConn < 0)
                break;
            // Read up to the blank line; the request has no body.
            std::string strRequest;
            while (strRequest.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(nConn, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                strRequest.append(buffer, static_cast<size_t>(n));
            }
            (void)!write(nConn, strResponse.data(), strResponse.size());
            close(nConn);
        }
    });
    CBenchHost host;
    for (auto _ : state) {
        if (RelayRequest(host.Get()) == HSE_STATUS_ERROR) {
            state.SkipWithError("relay failed");
            break;
        }
    }
    bStop.store(true);
    shutdown(nListen, SHUT_RDWR);
    close(nListen);
    backend.join();
}

}  // namespace

int main(int argc, char** argv) {
    const char* pszPort = std::getenv("CORVANE_BENCH_PORT8080");
    if (pszPort != nullptr && std::strcmp(pszPort, "1") == 0) {
        benchmark::RegisterBenchmark("BM_RelayRequest_Port8080_120B",
                                     BM_RelayRequest_Port8080_120B);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

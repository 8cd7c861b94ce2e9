// Micro-benchmarks of the relay's per-request path, so a regression shows
// without the full side-by-side run. The relay meets the tests' scripted back
// end over a socket pair, its answer already waiting there, and writes to the
// tests' fake host; the relay and entry logs go to a temporary folder, opened
// per entry as in production.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "HttpExtension.h"
#include "LogLocation.h"
#include "RelayConnection.h"
#include "RelayRequest.h"
#include "ScriptedBackend.h"

namespace {

// A header block the size nginx sends for a static file.
std::string MakeResponse(size_t nBody, bool bChunked) {
    std::string strHead =
        "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 22 Dec 2025 04:00:00 GMT\r\n"
        "Content-Type: text/plain\r\nLast-Modified: Mon, 22 Dec 2025 03:00:00 GMT\r\n"
        "Connection: close\r\nETag: \"6948a1b0-78\"\r\nAccept-Ranges: bytes\r\n";
    const std::string strBody(nBody, 'x');
    if (!bChunked) {
        return strHead + "Content-Length: " + std::to_string(nBody) + "\r\n\r\n" + strBody;
    }
    char szSize[32];
    std::snprintf(szSize, sizeof szSize, "%zx\r\n", nBody);
    return strHead + "Transfer-Encoding: chunked\r\n\r\n" + szSize + strBody + "\r\n0\r\n\r\n";
}

void UseTempLogFolder() {
    static const std::string strFolder = [] {
        const auto path = std::filesystem::temp_directory_path() / "corvane-relaybench-logs";
        std::filesystem::create_directories(path);
        return path.string();
    }();
    SetLogFolderForTests(strFolder.c_str());
}

// The host side of a GET from a client that sent the keep-alive line.
void MakeBenchGet(CFakeHost& host) {
    host.MakeGet("/b120", "",
                 "Host: 127.0.0.1:8001\r\nUser-Agent: bench\r\nConnection: Keep-Alive\r\n");
    host.DiscardWrites();
}

void RelayResponseOverSocketPair(benchmark::State& state, size_t nBody, bool bChunked) {
    UseTempLogFolder();
    const std::vector<SBackendStep> script = {SkipRequest(), Send(MakeResponse(nBody, bChunked))};
    CFakeHost host;
    MakeBenchGet(host);
    for (auto _ : state) {
        CScriptedBackend backend(script);
        CRelayConnection connection(host.GetECB());
        connection.OpenBackend(backend);
        connection.m_bKeepAlive = true;
        if (RelayResponse(connection) == HSE_STATUS_ERROR) {
            state.SkipWithError("relay failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(host.BytesWritten()));
}

void BM_RelayResponse_120B(benchmark::State& state) {
    RelayResponseOverSocketPair(state, 120, false);
}
void BM_RelayResponse_16KiB(benchmark::State& state) {
    RelayResponseOverSocketPair(state, 16384, false);
}
void BM_RelayResponse_Chunked4000B(benchmark::State& state) {
    RelayResponseOverSocketPair(state, 4000, true);
}
BENCHMARK(BM_RelayResponse_120B);
BENCHMARK(BM_RelayResponse_16KiB);
BENCHMARK(BM_RelayResponse_Chunked4000B);

// The whole request: the host's variables read, the header block logged and
// forwarded, then the response. Only the connect to a real port is left out.
void BM_RelayRequest_120B(benchmark::State& state) {
    UseTempLogFolder();
    const std::vector<SBackendStep> script = {SkipRequest(), Send(MakeResponse(120, false))};
    CFakeHost host;
    MakeBenchGet(host);
    for (auto _ : state) {
        CScriptedBackend backend(script);
        if (RelayRequest(host.GetECB(), backend) == HSE_STATUS_ERROR) {
            state.SkipWithError("relay failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(host.BytesWritten()));
}
BENCHMARK(BM_RelayRequest_120B);

}  // namespace

BENCHMARK_MAIN();

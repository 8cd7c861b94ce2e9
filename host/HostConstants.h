// Every default limit and time-out of isapi-host. Flags may override them at run time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace host {

// Loopback only by default: the front server is exposed by choice, not by accident.
inline constexpr const char* kDefaultListen = "127.0.0.1:8000";

// The module beside the host binary, so a build folder runs as it is; else, for an
// installed host, in the module folder, given by the build relative to the
// binary's own folder (../lib/corvane from /usr/sbin).
inline constexpr const char* kDefaultExtensionName = "libcorvane.so";
#ifndef CORVANE_INSTALLED_MODULE_DIR
#define CORVANE_INSTALLED_MODULE_DIR "../lib/corvane"
#endif
inline constexpr const char* kInstalledModuleDir = CORVANE_INSTALLED_MODULE_DIR;

// Where the module built with this host writes its logs (CORVANE_LOG_DIR at
// build); a check of the settings warns when it cannot.
#ifndef CORVANE_MODULE_LOG_DIR
#define CORVANE_MODULE_LOG_DIR "/var/log/corvane"
#endif
inline constexpr const char* kModuleLogDir = CORVANE_MODULE_LOG_DIR;

// Extension calls block on a back end for most of their time, so the pool is far
// larger than the core count; each idle worker costs only its stack.
inline constexpr unsigned kDefaultWorkerThreads = 64;

// The pool grows past that while tasks wait and calls block, as when a back end
// stops answering and each call waits out the relay's 60 s time-out, and for
// every request past the queue: 1,024 workers hold 17 such calls a second,
// beyond that the queue and its 503 take over. A blocked worker costs its
// stack's touched pages.
inline constexpr unsigned kDefaultMaxWorkerThreads = 1024;
// A call that has run this long is taken for blocked: while tasks wait, a new
// worker starts in its place, and once blocked calls hold the minimum and
// outnumber the workers free to compute, every waiting task gets one. The
// relay's own work is about a millisecond a request; calls that compute never
// grow the pool, since more threads than CPUs would only stretch every call
// (120-byte answers at 256 connections: p99 40-64 ms with 64 workers, 144-178
// ms when the pool grew to 256 at once).
inline constexpr std::chrono::milliseconds kPoolBlockedAfter{500};
inline constexpr unsigned kMaxWorkerThreadsCeiling = 16384;
// A worker beyond --threads that sat idle this long ends: long enough that
// bursts a few seconds apart reuse the workers, short enough that those of an
// attack are gone within a minute of its end.
inline constexpr std::chrono::milliseconds kPoolIdleRetire{30000};
// Stack of each worker. The relay blocked on a back end has touched 16 KiB of
// its stack, thread data included; the system's default of 8 MiB would reserve
// 8 GiB of address space for 1,024 workers (the touched pages, and so the RSS,
// are the same either way).
inline constexpr size_t kDefaultWorkerStack = 1024 * 1024;
inline constexpr size_t kMinWorkerStack = 64 * 1024;
inline constexpr size_t kMaxWorkerStack = 256ull * 1024 * 1024;

// Accepting, parsing and the hand-backs from workers; 4 measured 20-30% more
// requests/s than 2 with a trivial extension at 64 connections.
inline constexpr unsigned kDefaultIoThreads = 4;

// Workers that poll for a next task, and for how long, before they sleep. A
// request handed over under load then costs no futex wake; idle, the pool
// burns at most this much CPU once after each task.
inline constexpr unsigned kPoolSpinners = 2;
inline constexpr std::chrono::microseconds kPoolSpinTime{50};
// Polling pays only where CPUs are to spare: with a trivial extension at 64
// connections it gave 20% more requests/s on 8 CPUs, the same on 4 with a worse
// p99, and on 2 CPUs 15-40% fewer requests/s and a p99 two to seven times longer.
inline constexpr unsigned kPoolSpinMinCpus = 8;

// Requests waiting for a worker once --max-threads workers are busy; beyond this
// they get 503 rather than ever-growing latency. Below the maximum a request
// past it gets a worker of its own, so a burst of blocking calls waits in
// threads rather than in 503s.
inline constexpr size_t kDefaultQueueLimit = 1024;

// Open client connections; past it a new client gets 503 at once. Idle kept-alive
// connections cost a socket and a few KiB each, no thread.
inline constexpr size_t kDefaultMaxConnections = 10000;

// A method longer than this is answered 501, as one the server does not
// implement: registered methods are far shorter, and an extension should not
// have to guess what a huge one means.
inline constexpr size_t kMaxMethodLength = 32;

// The Allow header of the host's answer to OPTIONS *: the methods clients use
// that the host hands to an extension. The back end decides per resource.
inline constexpr const char* kAllowedMethods = "GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH";

// A request line longer than this is answered 414. Common servers allow 4-8 KiB.
inline constexpr size_t kDefaultMaxRequestLine = 8192;

// The header lines after the request line; past it 431. Cookies make the largest
// real header blocks at a few KiB.
inline constexpr size_t kDefaultMaxHeaderBlock = 16384;

// Posted bodies larger than this get 413. It must stay below 4 GiB, since the
// control block counts body bytes in 32 bits.
inline constexpr uint64_t kDefaultMaxBody = 64ull * 1024 * 1024;
inline constexpr uint64_t kMaxBodyCeiling = 0xFFFFFFFFull;

// Body bytes read before the extension is called and handed over in lpbData; the
// rest comes through ReadClient. The Windows web server's default read-ahead.
inline constexpr size_t kReadAheadSize = 48 * 1024;

// Time-outs in seconds.
// Whole header block, from its first byte: a client trickling bytes cannot hold
// a connection.
inline constexpr double kDefaultHeaderTimeout = 10.0;
// A kept-alive connection with no request started yet.
inline constexpr double kDefaultIdleTimeout = 30.0;
// Each wait for body bytes, in the read-ahead and in ReadClient.
inline constexpr double kDefaultReadTimeout = 30.0;
// Each wait for a client to take response bytes; frees the worker from a client
// that stopped reading.
inline constexpr double kDefaultWriteTimeout = 30.0;
// How long a stop waits for requests in flight before it gives up on them.
inline constexpr double kDefaultStopTimeout = 10.0;

// After an answer that ends the connection while the client may still send (an
// early 413, 400 or 502, a body the extension left unread), its bytes are read
// and dropped before the close: a close with unread bytes resets the
// connection, and the reset destroys the answer the client has not read yet.
// As nginx's lingering_time and lingering_timeout: the whole drain, each wait
// for the client's next bytes, and at most this much dropped.
inline constexpr double kLingerTime = 30.0;
inline constexpr double kLingerReadTimeout = 5.0;
inline constexpr uint64_t kLingerMaxBytes = 256ull * 1024 * 1024;

// Response bytes an extension writes are gathered until this many wait, then
// the I/O thread is asked to send them; when nothing follows, the push timer
// asks after at most about kResponseHoldLimit, so a body that pauses
// mid-stream is late by no more than that.
inline constexpr size_t kResponseGatherSize = 64 * 1024;
inline constexpr std::chrono::microseconds kResponseHoldLimit{1000};
// Locks the push timer's list of channels is split over: each call joins it
// and leaves it once, on every worker.
inline constexpr size_t kPushTimerShards = 16;

// A response up to this size waits in its connection's channel itself, with
// no block taken from the host's pool: most answers of a header block and a
// short body. Held only during the call, so idle connections do not pay it.
inline constexpr size_t kResponseInlineSize = 4096;

// Bodies and responses that wait are kept in blocks of this size, and a file
// takes whole blocks: few large writes when a buffer spills.
inline constexpr size_t kSpillBlockSize = 16 * 1024;
// Blocks a buffer keeps for reuse once read, within its memory bound.
inline constexpr size_t kSpillSpareBlocks = 4;
// Free blocks the host keeps for reuse, of each kind (bodies, responses).
inline constexpr size_t kSpillPoolBlocks = 64;
// Blocks read back from a spill file at a time.
inline constexpr size_t kSpillRefillBlocks = 4;
// Disk space of a spill file already read back is given back in steps this large.
inline constexpr uint64_t kSpillDiscardStep = 1024 * 1024;

// A chunked body past its read-ahead is held in memory up to this size and
// goes to a temporary file beyond it, so an upload of unknown length costs a
// connection little memory. A counted body beyond its read-ahead is read from
// the client at most this far ahead of the extension's ReadClient calls.
inline constexpr size_t kBodyMemoryPerRequest = 64 * 1024;
// Body bytes in memory across all connections; past it new bytes go to files.
inline constexpr size_t kDefaultBodyMemory = 32 * 1024 * 1024;

// Response bytes an extension wrote that wait for a slow client: in memory up
// to this size per connection, then in a temporary file, so the extension's
// call ends at the back end's pace and frees its worker.
inline constexpr size_t kResponseMemoryPerConnection = 256 * 1024;
// Response bytes in memory across all connections; past it they go to files.
inline constexpr size_t kDefaultResponseMemory = 64 * 1024 * 1024;
// Response bytes one connection may have waiting, memory and file together;
// past it WriteClient waits for the client, as nginx's proxy temp file limit.
inline constexpr uint64_t kDefaultMaxResponseSpill = 1024ull * 1024 * 1024;
// A response whose memory is full goes to a file only when the client took no
// bytes for this long: a client that keeps up, even a little late, costs no
// file writes, and one that reads slower than about a block per grace time
// (3 MB/s) holds the worker for no more than this at a time.
inline constexpr std::chrono::microseconds kResponseSpillGrace{5000};
// A writer waiting for room in a full response buffer is woken when this much
// left, not for every send: fewer wakes, and a block or more to write at once.
inline constexpr size_t kResponseWakeRoom = 64 * 1024;
// Pieces the I/O thread gives the socket per write of a waiting response.
inline constexpr size_t kDrainParts = 32;

// Bytes asked of the socket per read of a request.
inline constexpr size_t kReadChunk = 16 * 1024;

// Bytes of a response kept to find its status code for the access log.
inline constexpr size_t kStatusLinePeek = 32;

// Answers the host writes itself get a short body of this size or less.
inline constexpr size_t kErrorBodyMax = 128;

// How long the start-up probe of the back end waits before it warns.
inline constexpr int kBackendProbeTimeoutMs = 300;
inline constexpr const char* kBackendProbeHost = "127.0.0.1";
inline constexpr unsigned short kBackendProbePort = 8080;

// TLS. A client has this long from its connect to the end of the handshake: a
// client that stalls in it holds a connection no longer than one that trickles
// a header block (the handshake costs the server a signature, the client
// nothing). A silent connection waits on the idle list meanwhile and gives way
// at the connection limit like any other.
inline constexpr double kDefaultTlsHandshakeTimeout = 10.0;
// Ciphers of TLS 1.2: nginx's default list, so the two compare alike. TLS 1.3
// keeps OpenSSL's own suites, which both use.
inline constexpr const char* kTlsCipherList = "HIGH:!aNULL:!MD5";

// What a plain HTTP request on an HTTPS port is told, with 400, in clear text
// (nginx says much the same), rather than a TLS alert it cannot read.
inline constexpr const char* kPlainHttpOnTlsText =
    "400 Bad Request: a plain HTTP request was sent to the HTTPS port\n";

// The status page listens on loopback when only a port is given: its figures
// are for the operator, not the world.
inline constexpr const char* kDefaultStatusAddress = "127.0.0.1";

// The status page: a scrape's request must fit this, and the whole exchange
// this long, so a stuck scraper cannot keep its connection.
inline constexpr size_t kStatusRequestLimit = 8192;
inline constexpr std::chrono::seconds kStatusTimeout{5};

}  // namespace host

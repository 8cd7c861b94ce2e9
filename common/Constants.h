// Every limit, port, path and time-out of the module, fixed at build.
#pragma once

#include <cstddef>
#include <cstdint>

// The back end is the application server on this machine. It is reached by
// host name so the name goes through resolution like any other.
inline constexpr const char* kBackendHostName = "localhost";
inline constexpr unsigned short kBackendPort = 8080;

// Redirects from the back end name its port; the client must see ours.
inline constexpr const char* kBackendPortText = ":8080";

// Sizes of the buffers handed to GetServerVariable, terminating zero included.
inline constexpr uint32_t kMethodBufferSize = 1024;
inline constexpr uint32_t kPathInfoBufferSize = 1024;
inline constexpr uint32_t kQueryStringBufferSize = 5120;
inline constexpr uint32_t kAllRawBufferSize = 10240;
inline constexpr uint32_t kContentLengthBufferSize = 1024;
// "HTTP/1.0" or "HTTP/1.1"; anything that does not fit is no version we know.
inline constexpr uint32_t kServerProtocolBufferSize = 32;
// "on" or "off".
inline constexpr uint32_t kHttpsBufferSize = 16;

// Bodies move in blocks no larger than this, from a buffer on the stack.
inline constexpr size_t kBodyBlockSize = 1024;

// Posted body bytes beyond the host's read-ahead are fetched in blocks this size.
inline constexpr uint32_t kPostedBlockSize = 16384;

// A back end that never ends a line must not grow our memory without end.
// Real header lines stay far below this; cookies are the largest at a few KiB.
inline constexpr size_t kMaxLineLength = 65536;
// A back end's header block is held whole until its blank line, within this bound.
inline constexpr size_t kMaxHeaderBlockLength = 262144;

// Time-outs on the back-end socket, in milliseconds. The bind-time values are
// replaced by the connected ones before any transfer. Test builds may shorten
// the connected one to exercise stalls quickly.
inline constexpr uint32_t kBindTimeoutMs = 10000;
#ifdef CORVANE_CONNECTED_TIMEOUT_MS
inline constexpr uint32_t kConnectedTimeoutMs = CORVANE_CONNECTED_TIMEOUT_MS;
#else
inline constexpr uint32_t kConnectedTimeoutMs = 60000;
#endif

// Stands for credential values in log entries.
inline constexpr const char* kCredentialMask = "[masked]";

// The two logs. Windows keeps them where the host's operators expect them; on
// Linux the folder is chosen when building.
#ifdef _WIN32
inline constexpr const char* kRelayLogPath = "c:\\log.txt";
inline constexpr const char* kEntryLogPath = "c:\\log2.txt";
#elif defined(CORVANE_LOG_DIR)
inline constexpr const char* kRelayLogPath = CORVANE_LOG_DIR "/log.txt";
inline constexpr const char* kEntryLogPath = CORVANE_LOG_DIR "/log2.txt";
#endif
inline constexpr const char* kRelayLogName = "log.txt";
inline constexpr const char* kEntryLogName = "log2.txt";

// What the module tells the host about itself.
inline constexpr uint32_t kExtensionVersion = 0x40000;
inline constexpr const char* kExtensionDescription = "Corvane Embedding";

// The socket library version the module needs, as major in the low byte.
inline constexpr uint16_t kSocketVersionRequested = 0x0101;

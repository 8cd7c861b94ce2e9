/*
 * Counts one request in the metrics and, with the access log on, records it under its parsed
 * request line or, lacking that, the first line of the bytes received.
 */
#include "SessionLog.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "AccessLog.h"
#include "HostMetrics.h"

namespace host {

// Of a request that failed before its line was read, this much of what came is logged.
inline constexpr size_t kLoggedBytesOfAFailure = 256;

void CSessionLog::Write(const SSessionServices& services, const SConnectionInfo& connection,
                        const SRequest* pRequest, std::string_view strReceived, unsigned nStatus,
                        uint64_t nBytesIn, uint64_t nBytesOut) {
    // Counted ahead of the log check, so the figures hold with the log off.
    services.metrics.CountRequest(nStatus, nBytesIn, nBytesOut);
    if (!services.accessLog.IsOn()) {
        return;  // spare the record's copies
    }
    std::string strLine;
    if (pRequest != nullptr && !pRequest->strRequestLine.empty()) {
        strLine = pRequest->strRequestLine;
    } else {
        strReceived = strReceived.substr(0, std::min(strReceived.size(), kLoggedBytesOfAFailure));
        // "BAD\r\nHost: a" is logged as "BAD". Without a CR or LF, find_first_of gives npos and
        // the whole piece, at most 256 bytes, is taken.
        strLine = std::string(strReceived.substr(0, strReceived.find_first_of("\r\n")));
    }
    SAccessRecord record;
    record.strRemoteAddress = connection.strRemoteAddress;
    record.nTime = std::time(nullptr);
    record.strRequestLine = strLine;
    record.nStatus = nStatus;
    record.nBytes = nBytesOut;
    std::string strReferer;
    std::string strAgent;
    if (pRequest != nullptr) {
        strReferer = pRequest->Header("Referer");
        strAgent = pRequest->Header("User-Agent");
    }
    record.strReferer = strReferer;
    record.strUserAgent = strAgent;
    services.accessLog.Write(record);
}

}  // namespace host

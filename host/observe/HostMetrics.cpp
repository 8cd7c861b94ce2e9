/*
 * Counts requests, extension calls, refusals and HTTP/2 events, and turns the counts into the text
 * a Prometheus scrape reads. The counting methods add to the atomics of the calling thread's
 * shard, Snapshot sums the shards into plain numbers, and Render formats those beside the gauges
 * its caller supplies. Render works only on its arguments, so just the first two steps meet
 * threads that are still counting. Labels are found by array position, so a counter array, its
 * enum and its label table have to keep the same order.
 */
#include "HostMetrics.h"

#include <algorithm>
#include <cstdio>

namespace host {

namespace {

// Each thread keeps the shard it was given first, whichever metrics object it counts into.
std::atomic<unsigned> g_nNextShard{0};

// Integer division gives the index: 404 / 100 is 4, the "4xx" slot. Anything outside 100 to 599,
// such as 0 for no status written, lands in slot 0, so the result stays within the six elements of
// anRequests.
size_t StatusClass(unsigned nStatus) {
    return nStatus >= 100 && nStatus < 600 ? nStatus / 100 : 0;
}

// Indexed by what StatusClass returns. Render reads one label for each element of anRequests, so
// the two need the same length.
constexpr const char* kStatusClasses[] = {"none", "1xx", "2xx", "3xx", "4xx", "5xx"};
// In the order of EReject, whose value is the index.
constexpr const char* kRejectCauses[] = {"connection_limit", "queue_full", "evicted_idle",
                                         "tls_handshake"};
// Stops the build when a cause is added to the enum without a label. It compares the number only;
// two labels in the wrong order would pass.
static_assert(std::size(kRejectCauses) == static_cast<size_t>(EReject::Count));

// Goes once before the samples of a metric, as the text format allows one HELP and one TYPE line
// per name. The help text is written without escaping, so it must hold no line feed or backslash.
void AppendHeader(std::string& strOut, const char* pszName, const char* pszType,
                  const char* pszHelp) {
    strOut += "# HELP ";
    strOut += pszName;
    strOut += ' ';
    strOut += pszHelp;
    strOut += "\n# TYPE ";
    strOut += pszName;
    strOut += ' ';
    strOut += pszType;
    strOut += '\n';
}

// The labels arrive as finished name="value" text and are not escaped here. Without labels the
// braces are left out as well.
void AppendSample(std::string& strOut, const char* pszName, const std::string& strLabels,
                  uint64_t nValue) {
    strOut += pszName;
    if (!strLabels.empty()) {
        strOut += '{';
        strOut += strLabels;
        strOut += '}';
    }
    strOut += ' ';
    strOut += std::to_string(nValue);
    strOut += '\n';
}

void AppendGauge(std::string& strOut, const char* pszName, const char* pszHelp, uint64_t nValue) {
    AppendHeader(strOut, pszName, "gauge", pszHelp);
    AppendSample(strOut, pszName, "", nValue);
}

// %g drops trailing zeros, so the bounds read 0.0005, 2.5 and 10. It keeps six significant digits;
// a finer bound would be rounded in its label.
std::string FormatSeconds(double dSeconds) {
    char szValue[32];
    std::snprintf(szValue, sizeof szValue, "%g", dSeconds);
    return szValue;
}

}  // namespace

CHostMetrics::SShard& CHostMetrics::Shard() {
    // Set on a thread's first count and kept until the thread ends. The 65th thread gets 64 % 64 =
    // 0 and shares the first one's shard, which is why the counters are atomic. Relaxed order is
    // enough, since only the number handed out matters.
    static thread_local const unsigned t_nShard =
        g_nNextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return m_shards[t_nShard];
}

// The three adds are separate, so a snapshot taken between them can hold the request without its
// bytes.
void CHostMetrics::CountRequest(unsigned nStatus, uint64_t nBytesIn, uint64_t nBytesOut) {
    SShard& shard = Shard();
    shard.anRequests[StatusClass(nStatus)].fetch_add(1, std::memory_order_relaxed);
    shard.nBytesIn.fetch_add(nBytesIn, std::memory_order_relaxed);
    shard.nBytesOut.fetch_add(nBytesOut, std::memory_order_relaxed);
}

void CHostMetrics::CountCall(std::chrono::steady_clock::duration duration) {
    // A negative duration counts as zero; cast to unsigned it would become a huge number and spoil
    // the sum.
    const auto nNanoseconds =
        static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::nanoseconds(duration).count()));
    const double dSeconds = static_cast<double>(nNanoseconds) / 1e9;
    // Finds the first bound not below the duration, so a call of exactly 0.005 s belongs to the
    // 0.005 bucket, as "le" demands. A call of 0.003 s also gets index 3; one of 12 s passes all
    // 14 bounds and gets index 14, the +Inf slot.
    const size_t nBucket =
        static_cast<size_t>(std::lower_bound(kCallBuckets.begin(), kCallBuckets.end(), dSeconds) -
                            kCallBuckets.begin());
    SShard& shard = Shard();
    // Only this one bucket is raised; Render adds up the lower ones.
    shard.anCallBuckets[nBucket].fetch_add(1, std::memory_order_relaxed);
    shard.nCallNanoseconds.fetch_add(nNanoseconds, std::memory_order_relaxed);
}

// The cause is used as an index unchecked, so EReject::Count must not be passed: it lies one past
// the end.
void CHostMetrics::CountReject(EReject eCause) {
    Shard().anRejects[static_cast<size_t>(eCause)].fetch_add(1, std::memory_order_relaxed);
}

// The same holds for EHttp2::Count here.
void CHostMetrics::CountHttp2(EHttp2 eWhat, uint64_t nCount) {
    Shard().anHttp2[static_cast<size_t>(eWhat)].fetch_add(nCount, std::memory_order_relaxed);
}

// Reads while other threads go on counting, so the figures are not from one single moment. Nothing
// is reset, which lets a scraper take differences between two scrapes.
CHostMetrics::SSnapshot CHostMetrics::Snapshot() const {
    SSnapshot snapshot;
    for (const SShard& shard : m_shards) {
        for (size_t i = 0; i < shard.anRequests.size(); ++i) {
            snapshot.anRequests[i] += shard.anRequests[i].load(std::memory_order_relaxed);
        }
        snapshot.nBytesIn += shard.nBytesIn.load(std::memory_order_relaxed);
        snapshot.nBytesOut += shard.nBytesOut.load(std::memory_order_relaxed);
        for (size_t i = 0; i < shard.anCallBuckets.size(); ++i) {
            // Loaded once and used for both sums, so nCalls equals the total of the buckets. A
            // second load could already see a newer call, and the histogram's count would then
            // differ from its +Inf bucket.
            const uint64_t n = shard.anCallBuckets[i].load(std::memory_order_relaxed);
            snapshot.anCallBuckets[i] += n;
            snapshot.nCalls += n;
        }
        snapshot.nCallNanoseconds += shard.nCallNanoseconds.load(std::memory_order_relaxed);
        for (size_t i = 0; i < shard.anRejects.size(); ++i) {
            snapshot.anRejects[i] += shard.anRejects[i].load(std::memory_order_relaxed);
        }
        for (size_t i = 0; i < shard.anHttp2.size(); ++i) {
            snapshot.anHttp2[i] += shard.anHttp2[i].load(std::memory_order_relaxed);
        }
    }
    return snapshot;
}

std::string CHostMetrics::Render(const SSnapshot& counters, const SHostGauges& gauges) {
    std::string strOut;
    strOut.reserve(4096);

    AppendHeader(strOut, "isapi_host_requests_total", "counter",
                 "Requests answered, by the class of the status written (none: no status line).");
    for (size_t i = 0; i < counters.anRequests.size(); ++i) {
        // Classes with a count of zero are written too, so each series is there from the first
        // scrape.
        AppendSample(strOut, "isapi_host_requests_total",
                     std::string("class=\"") + kStatusClasses[i] + "\"", counters.anRequests[i]);
    }
    AppendHeader(strOut, "isapi_host_received_bytes_total", "counter",
                 "Request bytes received from clients: header blocks and bodies.");
    AppendSample(strOut, "isapi_host_received_bytes_total", "", counters.nBytesIn);
    AppendHeader(strOut, "isapi_host_sent_bytes_total", "counter",
                 "Response bytes written to clients.");
    AppendSample(strOut, "isapi_host_sent_bytes_total", "", counters.nBytesOut);

    const char* pszCall = "isapi_host_extension_call_seconds";
    AppendHeader(strOut, pszCall, "histogram", "Time spent in HttpExtensionProc per request.");
    // Prometheus buckets are cumulative while the stored ones are not: stored counts 2, 0, 1 are
    // written as 2, 2, 3. The last one therefore equals the _count sample below.
    uint64_t nCumulative = 0;
    for (size_t i = 0; i < counters.anCallBuckets.size(); ++i) {
        nCumulative += counters.anCallBuckets[i];
        // The array has one slot more than there are bounds; that last slot has no number to
        // format.
        const std::string strBound =
            i < kCallBuckets.size() ? FormatSeconds(kCallBuckets[i]) : std::string("+Inf");
        AppendSample(strOut, "isapi_host_extension_call_seconds_bucket", "le=\"" + strBound + "\"",
                     nCumulative);
    }
    // AppendSample takes whole numbers only, so the sum is written by hand. Nine decimals keep the
    // nanoseconds: 1500000 becomes 0.001500000.
    char szSum[48];
    std::snprintf(szSum, sizeof szSum, "%.9f",
                  static_cast<double>(counters.nCallNanoseconds) / 1e9);
    strOut += "isapi_host_extension_call_seconds_sum ";
    strOut += szSum;
    strOut += '\n';
    AppendSample(strOut, "isapi_host_extension_call_seconds_count", "", counters.nCalls);

    AppendGauge(strOut, "isapi_host_extension_calls_in_flight", "Extension calls running now.",
                gauges.nCallsInFlight);
    AppendGauge(strOut, "isapi_host_queue_depth", "Requests waiting for a worker.", gauges.nQueued);
    // One header for both states; AppendGauge would write a second one for the same name.
    AppendHeader(strOut, "isapi_host_workers", "gauge", "Worker threads, by what they do now.");
    AppendSample(strOut, "isapi_host_workers", "state=\"busy\"", gauges.nBusyWorkers);
    AppendSample(strOut, "isapi_host_workers", "state=\"idle\"", gauges.nIdleWorkers);
    AppendGauge(strOut, "isapi_host_max_workers",
                "Worker threads at most (--max-threads); once all are busy and the queue is "
                "full, requests get 503.",
                gauges.nMaxWorkers);
    AppendHeader(strOut, "isapi_host_connections", "gauge",
                 "Client connections: all open ones, and those idle between requests.");
    AppendSample(strOut, "isapi_host_connections", "state=\"open\"", gauges.nOpenConnections);
    AppendSample(strOut, "isapi_host_connections", "state=\"idle\"", gauges.nIdleConnections);

    AppendHeader(strOut, "isapi_host_rejected_connections_total", "counter",
                 "Connections or requests the host refused or closed to stay within its limits.");
    for (size_t i = 0; i < counters.anRejects.size(); ++i) {
        AppendSample(strOut, "isapi_host_rejected_connections_total",
                     std::string("cause=\"") + kRejectCauses[i] + "\"", counters.anRejects[i]);
    }
    // Picks counters by enum name, so the order of the samples below does not depend on the order
    // of EHttp2.
    const auto http2 = [&counters](EHttp2 eWhat) {
        return counters.anHttp2[static_cast<size_t>(eWhat)];
    };
    AppendHeader(strOut, "isapi_host_http2_connections_total", "counter",
                 "Client connections that spoke HTTP/2.");
    AppendSample(strOut, "isapi_host_http2_connections_total", "", http2(EHttp2::Connection));
    AppendHeader(strOut, "isapi_host_http2_streams_total", "counter",
                 "Requests on HTTP/2 streams, those the host answered itself among them.");
    AppendSample(strOut, "isapi_host_http2_streams_total", "", http2(EHttp2::Stream));
    AppendHeader(strOut, "isapi_host_http2_resets_total", "counter",
                 "HTTP/2 streams reset (RST_STREAM), by the side that reset them.");
    AppendSample(strOut, "isapi_host_http2_resets_total", "by=\"client\"",
                 http2(EHttp2::ResetByClient));
    AppendSample(strOut, "isapi_host_http2_resets_total", "by=\"host\"",
                 http2(EHttp2::ResetByHost));
    AppendHeader(strOut, "isapi_host_http2_goaways_total", "counter",
                 "HTTP/2 connections told to end (GOAWAY), by the side that sent it.");
    AppendSample(strOut, "isapi_host_http2_goaways_total", "by=\"client\"",
                 http2(EHttp2::GoawayByClient));
    AppendSample(strOut, "isapi_host_http2_goaways_total", "by=\"host\"",
                 http2(EHttp2::GoawayByHost));
    AppendHeader(strOut, "isapi_host_failures_total", "counter",
                 "Failures told in the error log, by cause, repeats folded there counted too.");
    // These counts come with the gauges, not from the shards. The index is cast to EFailure, so
    // anFailures must be ordered by that enum for the cause names to fit.
    for (size_t i = 0; i < gauges.anFailures.size(); ++i) {
        AppendSample(
            strOut, "isapi_host_failures_total",
            std::string("cause=\"") + CErrorLog::CauseName(static_cast<EFailure>(i)) + "\"",
            gauges.anFailures[i]);
    }
    return strOut;
}

}  // namespace host

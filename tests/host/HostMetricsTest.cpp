/*
 * Checks the counters of CHostMetrics and the Prometheus text that Render makes from a snapshot
 * and a set of gauges. One test counts from many threads at once and reads the snapshot only after
 * they are joined; the other feeds chosen values, renders them and looks samples up by their exact
 * series text. That second test then walks the whole text again, line by line, so that a line
 * which is neither a known comment nor a well-formed sample fails it. A TYPE line sets the
 * declared name against which the sample lines after it are held.
 */
#include "HostMetrics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace host {
namespace {

using namespace std::chrono_literals;

// The value of the one sample line that starts with strSeries followed by a space.
std::string SampleValue(const std::string& strText, const std::string& strSeries) {
    std::istringstream lines(strText);
    for (std::string strLine; std::getline(lines, strLine);) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // The added space keeps a longer series name that begins with the same letters from
        // matching.
        if (strLine.rfind(strSeries + " ", 0) == 0) {
            return strLine.substr(strSeries.size() + 1);
        }
    }
    return "missing";
}

bool IsName(std::string_view name, std::string_view letters) {
    // The empty name needs its own check: find_first_not_of finds nothing in it and would let it
    // pass.
    return !name.empty() && name.find_first_not_of(letters) == std::string_view::npos;
}

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kSeriesLetters = "abcdefghijklmnopqrstuvwxyz0123456789_";

// "# HELP name text" or "# TYPE name counter|gauge|histogram"; a TYPE line's
// name goes to strDeclared.
bool IsComment(const std::string& strLine, std::string& strDeclared) {
    std::istringstream words(strLine);
    std::string strHash, strKind, strName, strRest;
    words >> strHash >> strKind >> strName;
    // The rest keeps the space that followed the name, which is why the kinds below are compared
    // as " counter" and so on.
    std::getline(words, strRest);
    if (strHash != "#" || !IsName(strName, kSeriesLetters)) {
        return false;
    }
    if (strKind == "HELP") {
        // One character would be the space alone, so a HELP line needs at least one character of
        // text after it.
        return strRest.size() > 1;
    }
    if (strKind == "TYPE" &&
        (strRest == " counter" || strRest == " gauge" || strRest == " histogram")) {
        strDeclared = strName;
        return true;
    }
    return false;
}

// The series name of a line "name value" or "name{label=\"text\"} value", or
// empty when the line is neither.
std::string SampleName(std::string_view line) {
    // The last space, because a label's text may hold spaces while a value cannot.
    const size_t nSpace = line.rfind(' ');
    if (nSpace == std::string_view::npos) {
        return {};
    }
    const std::string_view value = line.substr(nSpace + 1);
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string_view::npos) {
        return {};
    }
    const std::string_view series = line.substr(0, nSpace);
    const size_t nBrace = series.find('{');
    // Without a brace nBrace is npos, and substr then gives the whole series as the name.
    const std::string_view name = series.substr(0, nBrace);
    if (!IsName(name, kSeriesLetters)) {
        return {};
    }
    if (nBrace != std::string_view::npos) {
        const std::string_view label = series.substr(nBrace);
        const size_t nEquals = label.find("=\"");
        // Takes exactly one label. For {le="1"} nEquals is 3 and the size 8, so the name is the 2
        // letters from 1 and the text is 8 - 3 - 4 = 1 character. The length check comes first: in
        // {a="} one quote would serve as both the opening and the closing one, and the subtraction
        // would wrap.
        if (nEquals == std::string_view::npos || label.size() < nEquals + 4 ||
            !label.ends_with("\"}") || !IsName(label.substr(1, nEquals - 1), kLower) ||
            label.substr(nEquals + 2, label.size() - nEquals - 4).find('"') !=
                std::string_view::npos) {
            return {};
        }
    }
    return std::string(name);
}

TEST(HostMetrics, CountsFromManyThreadsAddUp) {
    CHostMetrics metrics;
    constexpr int kThreads = 16;
    constexpr int kPerThread = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread's number is captured by value, since the loop goes on changing t while the
        // thread runs.
        threads.emplace_back([&metrics, t] {
            for (int i = 0; i < kPerThread; ++i) {
                metrics.CountRequest(t % 2 == 0 ? 200 : 404, 10, 100);
                metrics.CountCall(2ms);
            }
            metrics.CountReject(EReject::QueueFull);
        });
    }
    // The sums below are exact only once no thread counts any more.
    for (auto& thread : threads) {
        thread.join();
    }
    const auto snapshot = metrics.Snapshot();
    // Even threads count 200 and odd ones 404, and the index is the status's first digit: 16 / 2 *
    // 5000 = 40000 for each of the two.
    EXPECT_EQ(snapshot.anRequests[2], uint64_t{kThreads / 2 * kPerThread});
    EXPECT_EQ(snapshot.anRequests[4], uint64_t{kThreads / 2 * kPerThread});
    EXPECT_EQ(snapshot.nBytesIn, uint64_t{10} * kThreads * kPerThread);
    EXPECT_EQ(snapshot.nBytesOut, uint64_t{100} * kThreads * kPerThread);
    EXPECT_EQ(snapshot.nCalls, uint64_t{kThreads * kPerThread});
    EXPECT_EQ(snapshot.anRejects[static_cast<size_t>(EReject::QueueFull)], uint64_t{kThreads});
}

TEST(HostMetrics, RendersPrometheusTextWithCumulativeBuckets) {
    CHostMetrics metrics;
    // Status 0 and 600 both land in class "none", hence its 2. The four requests bring 4 * 5 = 20
    // bytes in and 3 * 50 = 150 bytes out.
    metrics.CountRequest(0, 5, 0);  // no status line
    metrics.CountRequest(302, 5, 50);
    metrics.CountRequest(599, 5, 50);
    metrics.CountRequest(600, 5, 50);  // not a status class
    metrics.CountCall(300us);          // first bucket
    metrics.CountCall(1ms);            // on a bound: that bucket
    // Buckets are cumulative: 0.0005 holds one call, 0.001 two, 10 still two, and only +Inf all
    // three. The sum is 0.0003 + 0.001 + 20 = 20.0013 seconds, written with nine decimals.
    metrics.CountCall(20s);            // past the last bound
    metrics.CountReject(EReject::EvictedIdle);
    metrics.CountHttp2(EHttp2::Connection);
    metrics.CountHttp2(EHttp2::Stream, 4);
    metrics.CountHttp2(EHttp2::ResetByClient, 2);
    metrics.CountHttp2(EHttp2::GoawayByHost);
    SHostGauges gauges;
    gauges.nCallsInFlight = 3;
    gauges.nQueued = 7;
    gauges.nBusyWorkers = 3;
    gauges.nIdleWorkers = 61;
    gauges.nOpenConnections = 12;
    gauges.nIdleConnections = 9;
    gauges.nMaxWorkers = 4096;
    // Failure counts come in with the gauges, not through a Count method. Causes left at zero are
    // still rendered, as the "accept" sample shows.
    gauges.anFailures[static_cast<size_t>(EFailure::SpillFull)] = 5;
    gauges.anFailures[static_cast<size_t>(EFailure::DescriptorLimit)] = 2;
    const std::string strText = CHostMetrics::Render(metrics.Snapshot(), gauges);

    EXPECT_EQ(SampleValue(strText, "isapi_host_requests_total{class=\"none\"}"), "2");
    EXPECT_EQ(SampleValue(strText, "isapi_host_requests_total{class=\"3xx\"}"), "1");
    EXPECT_EQ(SampleValue(strText, "isapi_host_requests_total{class=\"5xx\"}"), "1");
    EXPECT_EQ(SampleValue(strText, "isapi_host_received_bytes_total"), "20");
    EXPECT_EQ(SampleValue(strText, "isapi_host_sent_bytes_total"), "150");
    EXPECT_EQ(SampleValue(strText, "isapi_host_extension_call_seconds_bucket{le=\"0.0005\"}"), "1");
    EXPECT_EQ(SampleValue(strText, "isapi_host_extension_call_seconds_bucket{le=\"0.001\"}"), "2");
    EXPECT_EQ(SampleValue(strText, "isapi_host_extension_call_seconds_bucket{le=\"10\"}"), "2");
    EXPECT_EQ(SampleValue(strText, "isapi_host_extension_call_seconds_bucket{le=\"+Inf\"}"), "3");
    EXPECT_EQ(SampleValue(strText, "isapi_host_extension_call_seconds_count"), "3");
    EXPECT_EQ(SampleValue(strText, "isapi_host_extension_call_seconds_sum"), "20.001300000");
    EXPECT_EQ(SampleValue(strText, "isapi_host_queue_depth"), "7");
    EXPECT_EQ(SampleValue(strText, "isapi_host_workers{state=\"idle\"}"), "61");
    EXPECT_EQ(SampleValue(strText, "isapi_host_connections{state=\"idle\"}"), "9");
    EXPECT_EQ(SampleValue(strText, "isapi_host_rejected_connections_total{cause=\"evicted_idle\"}"),
              "1");
    EXPECT_EQ(SampleValue(strText, "isapi_host_max_workers"), "4096");
    EXPECT_EQ(SampleValue(strText, "isapi_host_failures_total{cause=\"spill_full\"}"), "5");
    EXPECT_EQ(SampleValue(strText, "isapi_host_failures_total{cause=\"descriptor_limit\"}"), "2");
    EXPECT_EQ(SampleValue(strText, "isapi_host_failures_total{cause=\"accept\"}"), "0");
    EXPECT_EQ(SampleValue(strText, "isapi_host_http2_connections_total"), "1");
    EXPECT_EQ(SampleValue(strText, "isapi_host_http2_streams_total"), "4");
    EXPECT_EQ(SampleValue(strText, "isapi_host_http2_resets_total{by=\"client\"}"), "2");
    EXPECT_EQ(SampleValue(strText, "isapi_host_http2_resets_total{by=\"host\"}"), "0");
    EXPECT_EQ(SampleValue(strText, "isapi_host_http2_goaways_total{by=\"host\"}"), "1");
    EXPECT_EQ(SampleValue(strText, "isapi_host_http2_goaways_total{by=\"client\"}"), "0");

    // Every line is a comment of the two kinds or one sample, and every series is declared.
    std::istringstream lines(strText);
    std::string strDeclared;
    for (std::string strLine; std::getline(lines, strLine);) {
        if (IsComment(strLine, strDeclared)) {
            continue;
        }
        const std::string strName = SampleName(strLine);
        ASSERT_FALSE(strName.empty()) << strLine;
        // A prefix and not the whole name, since a histogram's _bucket, _sum and _count samples
        // stand under one TYPE line without those endings.
        EXPECT_EQ(strName.rfind(strDeclared, 0), 0u) << strLine;
    }
}

}  // namespace
}  // namespace host

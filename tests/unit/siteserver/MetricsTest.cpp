/*
 * Checks the metrics text output: LatencyHistogram, RequestMetrics and DeviceMetrics each write
 * their families into a MetricsText, and the samples helper parses that text back into a map from
 * labelled name to value for comparison. Label and help escaping are checked on their own.
 * SiteMetrics is checked as the gate that serves the figures only to direct peers that are
 * loopback or in an allow list. A malformed allow-list entry must set an error when SiteMetrics is
 * built.
 */
#include "common/LatencyHistogram.h"
#include "common/MetricsText.h"
#include "device/DeviceMetrics.h"
#include "net/RequestMetrics.h"
#include "server/SiteMetrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// The samples of a text, by their name with labels as written: "name{a=\"b\"}" -> value.
std::map<std::string, std::string> samples(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // HELP and TYPE lines begin with '#' and carry no sample.
        if (line.empty() || line[0] == '#')
            continue;
        // The value follows the last space, so a space inside a quoted label value stays part of
        // the key.
        const size_t space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

} // namespace

TEST(Metrics, AHistogramCountsEachDurationInTheFirstBucketThatHoldsItAndCumulatesThem)
{
    LatencyHistogram histogram;
    // A bound holds itself (le); past the last bound only +Inf does.
    for (const auto elapsed :
         {0ns, std::chrono::nanoseconds(500us), std::chrono::nanoseconds(501us), std::chrono::nanoseconds(1ms),
          std::chrono::nanoseconds(3s), std::chrono::nanoseconds(11s)})
        histogram.observe(elapsed);
    MetricsText text;
    histogram.write(text, "t", MetricsText::labelText({{"route", "device"}}));
    const auto got = samples(text.text());
    // Buckets are cumulative. 0 and 500us fall in 0.0005 (2); 501us and 1ms join at 0.001 (4); 3s
    // first fits at 5 (5); 11s passes the last bound, 10, and only +Inf counts it (6). The sum in
    // seconds is 0.0005 + 0.000501 + 0.001 + 3 + 11 = 14.002001.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"t_bucket{route=\"device\",le=\"0.0005\"}", "2"},
        {"t_bucket{route=\"device\",le=\"0.001\"}", "4"},
        {"t_bucket{route=\"device\",le=\"2.5\"}", "4"},
        {"t_bucket{route=\"device\",le=\"5\"}", "5"},
        {"t_bucket{route=\"device\",le=\"10\"}", "5"},
        {"t_bucket{route=\"device\",le=\"+Inf\"}", "6"},
        {"t_count{route=\"device\"}", "6"},
        {"t_sum{route=\"device\"}", "14.002001"},
    };
    for (const auto& [sample, value] : expected)
        EXPECT_EQ(got.count(sample) ? got.at(sample) : "(none)", value) << sample;
    EXPECT_EQ(histogram.count(), 6u);
}

TEST(Metrics, LabelValuesAreEscapedAsTheFormatSays)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},   {"a\"b", "a\\\"b"}, {"back\\slash", "back\\\\slash"}, {"two\nlines", "two\\nlines"},
        {"营业部", "营业部"},
    };
    for (const auto& [value, written] : cases)
        EXPECT_EQ(MetricsText::labelText({{"l", value}}), "l=\"" + written + "\"") << value;
    MetricsText text;
    // Help text escapes backslash and newline as well, and family writes the HELP line before the
    // TYPE line.
    text.family("f", "gauge", "help with \\ and\na line");
    EXPECT_EQ(text.text(), "# HELP f help with \\\\ and\\na line\n# TYPE f gauge\n");
}

TEST(Metrics, RequestsAreCountedByRouteAndStatusAndOnlyThoseSeenAreWritten)
{
    RequestMetrics requests;
    RequestMetrics::Route& device = requests.route("device");
    // A repeated name returns the same Route, so a caller may keep the reference.
    EXPECT_EQ(&requests.route("device"), &device);
    // photos is registered but never answered, so it has no status counters, only a zero duration
    // count.
    requests.route("photos");
    device.answered(200, 2ms);
    device.answered(200, 3ms);
    device.answered(503, 4s);
    device.answered(42, 1ms); // no status of HTTP: counted as the fault it is
    MetricsText text;
    requests.write(text);
    const auto got = samples(text.text());
    EXPECT_EQ(got.at("vantrel_http_requests_total{route=\"device\",code=\"200\"}"), "2");
    EXPECT_EQ(got.at("vantrel_http_requests_total{route=\"device\",code=\"503\"}"), "1");
    // The 42 is counted under 500.
    EXPECT_EQ(got.at("vantrel_http_requests_total{route=\"device\",code=\"500\"}"), "1");
    // Status counters appear only for codes that were seen, while the duration count is written
    // for every registered route, even at zero.
    EXPECT_EQ(got.count("vantrel_http_requests_total{route=\"photos\",code=\"200\"}"), 0u);
    EXPECT_EQ(got.at("vantrel_http_request_duration_seconds_count{route=\"device\"}"), "4");
    EXPECT_EQ(got.at("vantrel_http_request_duration_seconds_count{route=\"photos\"}"), "0");
}

TEST(Metrics, DeviceCallsAreCountedByMethodAndResultWithinAFixedSet)
{
    DeviceMetrics metrics;
    metrics.called("Appraise", 0);
    metrics.called("Appraise", 9);
    // kBusy is written as the result "busy", and a result outside the fixed set, such as 1017, is
    // written as "other".
    metrics.called("Appraise", DeviceMetrics::kBusy);
    metrics.called("Appraise", 1017);
    // Both unknown method names, one of them path-like, are counted together under method "other".
    metrics.called("NoSuchMethod", 6);
    metrics.called("../../etc", 6);
    // Two calls with false and one with true give late="false" 2 and late="true" 1.
    metrics.ratingStored(false);
    metrics.ratingStored(true);
    metrics.ratingStored(false);
    MetricsText text;
    metrics.write(text);
    const auto got = samples(text.text());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"vantrel_device_calls_total{method=\"Appraise\",result=\"0\"}", "1"},
        {"vantrel_device_calls_total{method=\"Appraise\",result=\"9\"}", "1"},
        {"vantrel_device_calls_total{method=\"Appraise\",result=\"busy\"}", "1"},
        {"vantrel_device_calls_total{method=\"Appraise\",result=\"other\"}", "1"},
        // What a caller names as a method never becomes a label of its own.
        {"vantrel_device_calls_total{method=\"other\",result=\"6\"}", "2"},
        {"vantrel_ratings_stored_total{late=\"false\"}", "2"},
        {"vantrel_ratings_stored_total{late=\"true\"}", "1"},
    };
    for (const auto& [sample, value] : expected)
        EXPECT_EQ(got.count(sample) ? got.at(sample) : "(none)", value) << sample;
    // The size check proves that nothing beyond the expected samples was written, so no label was
    // made from either unknown name.
    EXPECT_EQ(got.size(), expected.size());
}

TEST(Metrics, OnlyLoopbackAndTheAllowedAddressesReadTheFigures)
{
    std::string error;
    // Entries may be single addresses or CIDR ranges of either family; an empty error means every
    // entry was taken.
    const SiteMetrics metrics({"10.1.2.3", "192.168.40.0/24", "fd00:1::/64"}, error);
    ASSERT_EQ(error, "");
    struct Case
    {
        std::string peer;
        bool direct;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, true},
        {"127.8.9.10", true, true},
        {"::1", true, true},
        {"::ffff:127.0.0.1", true, true},
        {"10.1.2.3", true, true},
        {"::ffff:10.1.2.3", true, true},
        {"10.1.2.4", true, false},
        {"192.168.40.77", true, true},
        {"192.168.41.77", true, false},
        {"fd00:1::5", true, true},
        {"fd00:2::5", true, false},
        // Through a balancer every client would be its loopback one: never answered.
        {"127.0.0.1", false, false},
        {"10.1.2.3", false, false},
        {"", true, false},
        {"not-an-address", true, false},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.path = SiteMetrics::kPath;
        request.peer = c.peer;
        request.direct = c.direct;
        EXPECT_EQ(metrics.admits(request), c.admitted) << c.peer << (c.direct ? "" : " forwarded");
        const HttpReply reply = metrics.answer(request);
        // A refused peer gets 404, not 403.
        EXPECT_EQ(reply.status, c.admitted ? 200u : 404u) << c.peer;
        // A refusal says nothing of the figures.
        if (!c.admitted) {
            EXPECT_EQ(reply.body.find("vantrel_"), std::string::npos);
        }
    }
}

TEST(Metrics, AnAllowedEntryThatIsNoAddressIsRefusedAtStart)
{
    // Three octets, a prefix past 32, a host name, junk after the prefix and an empty entry must
    // each set an error that names the flag.
    for (const std::string entry : {"10.1.2", "10.1.2.3/33", "host.example", "10.1.2.3/8x", ""}) {
        std::string error;
        const SiteMetrics metrics({entry}, error);
        EXPECT_NE(error.find("bad --metrics-allow entry"), std::string::npos) << entry;
    }
}

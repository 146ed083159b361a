// The stream list: URL parse by its eight forms, and the channel table that
// StartChannels builds, with one running channel per parsed entry.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "channel/channel_table.h"
#include "channel/stream_url.h"
#include "channel_fixture.h"
#include "core/libc_compat.h"
#include "core/log.h"
#include "core/options.h"
#include "defaults.h"
#include "fakes/fake_relay.h"

namespace {

struct UrlCase {
  std::string url;
  bool ok;
  std::string login, password, host;
  int port;
  std::string path;
};

const std::string k99(99, 'u');
const std::string k100(100, 'u');
const std::string kPath200(200, 'p');

const UrlCase kUrlCases[] = {
    // The eight forms, in order.
    {"rtsp://user:pass@10.1.2.3:8554/live/main", true, "user", "pass", "10.1.2.3", 8554, "live/main"},
    {"rtsp://admin:@127.0.0.1:554/ch1/0", true, "admin", "", "127.0.0.1", 554, "ch1/0"},
    {"rtsp://user:pass@10.1.2.3/path/x", true, "user", "pass", "10.1.2.3", 554, "path/x"},
    {"rtsp://user:pass@10.1.2.3:8554", true, "user", "pass", "10.1.2.3", 8554, ""},
    {"rtsp://user:pass@10.1.2.3:8554?tail", true, "user", "pass", "10.1.2.3", 8554, ""},
    {"rtsp://10.1.2.3:8554/live", true, "", "", "10.1.2.3", 8554, "live"},
    {"rtsp://10.1.2.3/live/x", true, "", "", "10.1.2.3", 554, "live/x"},
    {"rtsp://10.1.2.3:8554", true, "", "", "10.1.2.3", 8554, ""},
    {"rtsp://10.1.2.3:8554?x=1", true, "", "", "10.1.2.3", 8554, ""},
    {"rtsp://10.1.2.3", true, "", "", "10.1.2.3", 554, ""},
    // Credentials without port or path: only the last form takes it whole,
    // and the failed earlier forms leave nothing behind.
    {"rtsp://user:pass@10.1.2.3", true, "", "", "user:pass@10.1.2.3", 554, ""},
    // Ports as %i reads them.
    {"rtsp://10.0.0.1:0x22a/a", true, "", "", "10.0.0.1", 554, "a"},
    {"rtsp://10.0.0.1:0X22A/a", true, "", "", "10.0.0.1", 554, "a"},
    {"rtsp://10.0.0.1:010/a", true, "", "", "10.0.0.1", 8, "a"},
    {"rtsp://10.0.0.1:+80/a", true, "", "", "10.0.0.1", 80, "a"},
    {"rtsp://10.0.0.1:-1/a", true, "", "", "10.0.0.1", -1, "a"},
    // Lengths: a 99-character user name fits, 100 fails the forms that need a
    // ':' after it and ends as a host cut at 99; a path is cut at 199.
    {"rtsp://" + k99 + ":pw@10.0.0.1:554/x", true, k99, "pw", "10.0.0.1", 554, "x"},
    {"rtsp://" + k100 + ":pw@10.0.0.1:554/x", true, "", "", k99, 554, ""},
    {"rtsp://10.0.0.1:554/" + kPath200, true, "", "", "10.0.0.1", 554, kPath200.substr(0, 199)},
    {"rtsp://" + std::string(150, 'h'), true, "", "", std::string(99, 'h'), 554, ""},
    // Separators inside credentials.
    {"rtsp://u:a:b@10.0.0.1:554/x", true, "u", "a:b", "10.0.0.1", 554, "x"},
    {"rtsp://u:a@b@10.0.0.1:554/x", true, "u", "a", "b@10.0.0.1", 554, "x"},
    {"rtsp://:pw@10.0.0.1:554/x", true, "", "", ":pw@10.0.0.1:554", 554, "x"},
    // A newline ends the path.
    {"rtsp://10.0.0.1:554/a\nb", true, "", "", "10.0.0.1", 554, "a"},
    // No match.
    {"RTSP://10.0.0.1:554/x", false, "", "", "", 0, ""},
    {" rtsp://10.0.0.1:554/x", false, "", "", "", 0, ""},
    {"rtsp://", false, "", "", "", 0, ""},
    {"rtsp:/10.0.0.1", false, "", "", "", 0, ""},
    {"http://10.0.0.1/x", false, "", "", "", 0, ""},
};

TEST(ParseStreamUrl, Table) {
  for (const UrlCase& c : kUrlCases) {
    SCOPED_TRACE(c.url);
    ChannelInfo r;
    // Whatever the record held before: a match sets all five fields.
    snprintf(r.login, sizeof r.login, "old");
    snprintf(r.password, sizeof r.password, "old");
    snprintf(r.host, sizeof r.host, "old");
    snprintf(r.path, sizeof r.path, "old");
    r.port = 1;
    int got = ParseStreamUrl(c.url.c_str(), &r);
    ASSERT_EQ(got, c.ok ? 1 : 0);
    if (!c.ok) continue;
    EXPECT_EQ(r.login, c.login);
    EXPECT_EQ(r.password, c.password);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.path, c.path);
  }
}

struct TableCase {
  const char* streams;
  int counted;  // the count line's number
  std::vector<std::string> paths;  // of the channels created, in order
  int parse_errors;
};

class StartChannelsTest : public testing::TestWithParam<int> {};

// The streams option's default.
const char* DefaultStreams() {
  static ServiceOptions o;
  if (o.streams == nullptr) SetDefaultOptions(&o);
  return o.streams;
}

const TableCase kTableCases[] = {
    {DefaultStreams(), 2, {"ch1/0", "ch1/1"}, 0},
    {"", 1, {}, 0},
    {"rtsp://127.0.0.1/a,,rtsp://127.0.0.1/b", 3, {"a", "b"}, 0},
    {",rtsp://127.0.0.1/a,", 3, {"a"}, 0},
    {" rtsp://127.0.0.1/bad,rtsp://127.0.0.1/good", 2, {"good"}, 1},
    {"RTSP://x/1,rtsp://,rtsp://127.0.0.1:9/c,junk", 4, {"c"}, 3},
};

// The tables started and their shared records, kept where the leak check
// finds them at exit (plain arrays: a container would be destroyed first). A
// table of no channels leaves its shared record to no thread.
ChannelInfo* kept_tables[sizeof kTableCases / sizeof kTableCases[0]];
ChannelShared* kept_shared[sizeof kTableCases / sizeof kTableCases[0]];

TEST_P(StartChannelsTest, BuildsTheTableAndRunsEachChannel) {
  const TableCase& c = kTableCases[GetParam()];
  SCOPED_TRACE(c.streams);
  EnableDubug = 1;
  fakes::FakeRelay relay;
  ASSERT_TRUE(relay.Start());
  // The channels' threads hold it for the life of the process.
  ChannelShared& shared =
      *new ChannelShared{new RelayAddress{"127.0.0.1", relay.port(), nullptr}, "DEV", "M1", "V1", "K1",
                         kRealPace, {0}};
  kept_shared[GetParam()] = &shared;
  chtest::StderrCapture err;
  int count = -1;
  ChannelInfo* table = StartChannels(c.streams, &shared, nullptr, &count);
  ASSERT_NE(table, nullptr);
  // Like the shared record, the table is the running threads' for good.
  kept_tables[GetParam()] = table;
  ASSERT_EQ(count, (int)c.paths.size());
  EXPECT_TRUE(err.WaitFor("[KORVO]F:main, L:", 1000));
  EXPECT_EQ(err.Count(",  count: " + std::to_string(c.counted) + "\n"), 1) << err.Text();
  EXPECT_EQ(err.Count("F:main, L:"), 1 + c.parse_errors);
  EXPECT_EQ(err.Count(", Parse Url Error\n"), c.parse_errors);
  for (int k = 0; k < count; ++k) {
    const ChannelInfo& ch = table[k];
    EXPECT_EQ(ch.index, k);
    EXPECT_EQ(ch.path, c.paths[(size_t)k]);
    EXPECT_EQ(ch.shared, &shared) << "shared, not copied";
    std::string id = "DEV/" + std::to_string(k + 1);
    ASSERT_TRUE(relay.WaitRegistrations(id, 1, 10000)) << id;
    for (const fakes::Registration& r : relay.History())
      if (r.cloudid == id) {
        EXPECT_EQ(r.uri, "/" + c.paths[(size_t)k]);
        EXPECT_EQ(r.model, "M1");
        EXPECT_EQ(r.vendor, "V1");
        EXPECT_EQ(r.devkey, "K1");
      }
    EXPECT_TRUE(chtest::WaitStatus(&ch, '1', 5000));
    // Channel threads run on the service's small stack, or the C library's
    // least where that is larger (ThreadSanitizer enlarges every thread's
    // stack, so the size shows only without it).
#ifndef __SANITIZE_THREAD__
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(ch.thread, &attr), 0);
    size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(stack, ThreadStackSize(KORVO_THREAD_STACK));
#endif
  }
  EXPECT_EQ(relay.Registrations(), count) << "exactly one channel per parsed entry";
}

INSTANTIATE_TEST_SUITE_P(Lists, StartChannelsTest,
                         testing::Range(0, (int)(sizeof kTableCases / sizeof kTableCases[0])));

}  // namespace

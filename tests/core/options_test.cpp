#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"

namespace {

struct Parsed {
  ServiceOptions s;
  int debug;
  std::string config_dir;
  std::string log;
};

// Option texts live for the process in the service; keeping every parsed
// record reachable here mirrors that (and keeps the leak checker quiet).
std::vector<ServiceOptions>& Kept() {
  static std::vector<ServiceOptions>* kept = new std::vector<ServiceOptions>;
  return *kept;
}

Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  EnableDubug = 0;
  SetDefaultOptions(&p.s);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  testing::internal::CaptureStderr();
  ReadOptions((int)argv.size(), argv.data(), &p.s);
  p.log = testing::internal::GetCapturedStderr();
  p.debug = EnableDubug;
  p.config_dir = p.s.ConfigDir;
  Kept().push_back(p.s);
  EnableDubug = 0;
  return p;
}

// Without arguments the defaults stand untouched (what they are is the
// table's, core/option_table.h); nothing is logged, debug stays off and
// the files go to the current directory.
TEST(Options, NoArgumentsLeaveTheDefaults) {
  EnableDubug = 0;
  ServiceOptions before;
  SetDefaultOptions(&before);
  ServiceOptions after = before;
  char name[] = "korvo";
  char* argv[] = {name, nullptr};
  testing::internal::CaptureStderr();
  ReadOptions(1, argv, &after);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "a setting changed";
  EXPECT_EQ(EnableDubug, 0);
  ASSERT_NE(after.ConfigDir, nullptr);
  EXPECT_STREQ(after.ConfigDir, "");
  Kept().push_back(before);
}

TEST(Options, IntegerValues) {
  struct Case {
    const char* arg;
    int ServiceOptions::*field;
    int want;
  } cases[] = {
      {"-sleep=", &ServiceOptions::sleep, 0},
      {"-sleep=7", &ServiceOptions::sleep, 7},
      {"--sleep=10", &ServiceOptions::sleep, 0},  // value text is "=10"
      {"-sleep= \t-3", &ServiceOptions::sleep, -3},
      {"-sleep=+4x", &ServiceOptions::sleep, 4},
      {"-http_port=80abc", &ServiceOptions::http_port, 80},
      {"-http_port=99999999999", &ServiceOptions::http_port, INT_MAX},
      {"-http_port=-99999999999", &ServiceOptions::http_port, INT_MIN},
      {"-http_port=0x10", &ServiceOptions::http_port, 0},
      {"-enable_http=0", &ServiceOptions::enable_http, 0},
      {"-http_disable_add=1", &ServiceOptions::http_disable_add, 1},
      {"-enable_ezviz=2", &ServiceOptions::enable_ezviz, 2},
      {"-enable_mac=0", &ServiceOptions::enable_mac, 0},
      {"-http_camera_mode=-1", &ServiceOptions::http_camera_mode, -1},
      // The option text may stand anywhere; the first L characters are dropped regardless.
      {"xx-sleep=15", &ServiceOptions::sleep, 0},  // value text is "p=15"
      {"-sleep=15-enable_http=9", &ServiceOptions::enable_http, 0},
  };
  for (const Case& c : cases) {
    Parsed p = Parse({"korvo", c.arg});
    EXPECT_EQ(p.s.*c.field, c.want) << c.arg;
    EXPECT_EQ(p.log, "") << c.arg;
  }
}

TEST(Options, DebugSwitch) {
  struct Case {
    const char* arg;
    int want;
  } cases[] = {{"-enable_debug=1", 1}, {"-enable_debug=01", 1}, {"-enable_debug=2", 2},
               {"-enable_debug=true", 0}, {"-enable_debug=", 0}};
  for (const Case& c : cases) EXPECT_EQ(Parse({"korvo", c.arg}).debug, c.want) << c.arg;
}

TEST(Options, TextValues) {
  Parsed p = Parse({"korvo", "-vendor=\"Acme \"Cam\"\"", "-model=", "-mac_string=ABCDEFGH",
                    "-config_dir=/var/korvo/", "-http_logo_url=\"http://x/y.png\"",
                    "-dev_key=k1", "-dev_key=k2"});
  EXPECT_STREQ(p.s.vendor, "Acme Cam");
  EXPECT_STREQ(p.s.model, "");
  EXPECT_STREQ(p.s.mac_string, "ABCDEFGH");
  EXPECT_EQ(p.config_dir, "/var/korvo/");
  EXPECT_STREQ(p.s.http_logo_url, "http://x/y.png");
  EXPECT_STREQ(p.s.dev_key, "k2") << "the last argument wins";
}

TEST(Options, EarlierTableEntryWins) {
  // A streams value holding "-model=" is taken as the model option.
  Parsed p = Parse({"korvo", "-streams=rtsp://h/a-model=X"});
  EXPECT_STREQ(p.s.model, "s=rtsp://h/a-model=X");
  EXPECT_STREQ(p.s.streams,
               "rtsp://admin:@127.0.0.1:554/ch1/0,rtsp://admin:@127.0.0.1:554/ch1/1");
}

TEST(Options, UnknownArgumentsAreLogged) {
  Parsed p = Parse({"korvo", "", "-SLEEP=3", "hello"});
  EXPECT_EQ(p.s.sleep, 5);
  EXPECT_NE(p.log.find("[KORVO]F:main, L:"), std::string::npos);
  EXPECT_NE(p.log.find(", arg not support options \n"), std::string::npos);
  EXPECT_NE(p.log.find(", arg not support options -SLEEP=3\n"), std::string::npos);
  EXPECT_NE(p.log.find(", arg not support options hello\n"), std::string::npos);
}

TEST(Options, ProgramNameIsSearchedButNeverLogged) {
  Parsed p = Parse({"-sleep=9/korvo"});
  EXPECT_EQ(p.s.sleep, 9);
  Parsed q = Parse({"/usr/bin/korvo"});
  EXPECT_EQ(q.log, "");
}

TEST(Options, HugeArguments) {
  std::string big(64 * 1024, 'A');
  Parsed p = Parse({"korvo", "-streams=" + big, "-sleep=" + std::string(10000, '9'), big});
  EXPECT_EQ(std::string(p.s.streams), big);
  EXPECT_EQ(p.s.sleep, INT_MAX);
  EXPECT_NE(p.log.find(big + "\n"), std::string::npos) << "long lines are logged whole";
}

}  // namespace

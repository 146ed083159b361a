// The service binary as a subprocess: start-up order, the lock, options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/option_table.h"
#include "testkit/service_fixture.h"

namespace {

const char* kLock = "/tmp/korvo_proc.lock";

// A balancer on the fixed API port, naming a relay server that is not there,
// so start-up runs to its end whatever the identity steps do.
class StartupTest : public kt::ServiceTest {
 protected:
  void SetUp() override {
    kt::ServiceTest::SetUp();
    ASSERT_TRUE(StartBalancer());
  }
};

const std::vector<std::string> kQuiet = {"-sleep=0", "-mac_string=AABBCCDDEEFF",
                                         "-streams=", "-enable_http=0"};

std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> a = kQuiet;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

using kt::ExpectInOrder;

TEST_F(StartupTest, DebugLinesInOrderWhereverTheSwitchStands) {
  kt::Proc& p = Start(With({"-vendor=ACME", "-enable_debug=1"}));
  ASSERT_TRUE(p.output.WaitFor("Cloud param: APIServer = 127.0.0.1 APIPort = " + std::to_string(kt::kApiPort), 15000))
      << p.output.Text();
  ExpectInOrder(p.output.Text(),
                {"[KORVO]F:CheckProcessMutex, L:", ", Check whether the thread already exists...\n",
                 ", Check ok\n", "[KORVO]F:main, L:", ", Service Started\n", ", Vendor: ACME \n",
                 "Service recive CloudID = AABBCCDDEEFF\n",
                 "Service recive CloudServer = 127.0.0.1 CloudPort = "});
  EXPECT_EQ(p.output.Text().find("Sleep"), std::string::npos)
      << "sleep 0 pauses not and says nothing";
}

TEST_F(StartupTest, DebugOffOrTwoWritesNoDebugLines) {
  for (const char* sw : {"-enable_debug=0", "-enable_debug=2"}) {
    kt::Proc& p = Start(With({sw}));
    ASSERT_TRUE(p.output.WaitFor("Check ok\n", 5000)) << p.output.Text();
    EXPECT_FALSE(p.output.WaitFor("Service Started", 3500)) << p.output.Text();
    EXPECT_EQ(kt::WaitExit(p, 0), -1) << "the service stays up";
    kt::Kill(p);
  }
}

TEST_F(StartupTest, SleepIsAnnouncedThenTaken) {
  kt::Proc& p = Start({"-sleep=1", "-enable_debug=1", "-mac_string=AABBCCDDEEFF", "-streams=",
                       "-enable_http=0"});
  ASSERT_TRUE(p.output.WaitFor("Service recive CloudID", 15000)) << p.output.Text();
  ExpectInOrder(p.output.Text(), {"Vendor: SOLVI \n", "[KORVO]F:main, L:", ", Sleep 1 second\n",
                                  "Service recive CloudID"});
}

TEST_F(StartupTest, NoListeningSocketWithoutHttp) {
  for (const char* v : {"-enable_http=0", "-enable_http=2"}) {
    int port = kt::FreePort();
    std::vector<std::string> args = {"-sleep=0", "-mac_string=AABBCCDDEEFF", "-streams=",
                                     "-enable_debug=1", v, "-http_port=" + std::to_string(port)};
    kt::Proc& p = Start(args);
    ASSERT_TRUE(p.output.WaitFor("Cloud param:", 15000)) << p.output.Text();
    usleep(3000 * 1000);  // past the two-second pause and the status thread's start
    EXPECT_EQ(kt::WaitExit(p, 0), -1) << "idle loop keeps the process alive\n" << p.output.Text();
    EXPECT_TRUE(kt::ListeningPorts(p.pid).empty()) << v;
    EXPECT_EQ(kt::ConnectLoopback(port), -1);
    kt::Kill(p);
  }
}

TEST_F(StartupTest, SecondCopyExitsBeforeReadingOptions) {
  kt::Proc& first = Start(kQuiet);
  ASSERT_TRUE(first.output.WaitFor("Check ok\n", 5000)) << first.output.Text();
  kt::Proc& second = Start(With({"-enable_debug=1", "bogus-argument"}));
  EXPECT_EQ(kt::WaitExit(second, 5000), 1);
  std::string out = second.output.Text();
  EXPECT_NE(out.find(", Check whether the thread already exists...\n"), std::string::npos);
  EXPECT_NE(out.find("[KORVO]F:CheckProcessMutex, L:"), std::string::npos);
  EXPECT_NE(out.find(", The process has runing,exit...\n"), std::string::npos);
  EXPECT_EQ(out.find("arg not support"), std::string::npos) << "options were read";
  EXPECT_EQ(out.find("Check ok"), std::string::npos);

  kt::Kill(first);
  struct stat st;
  ASSERT_EQ(stat(kLock, &st), 0) << "the lock file stays";
  kt::Proc& third = Start(kQuiet);
  EXPECT_TRUE(third.output.WaitFor("Check ok\n", 5000)) << third.output.Text();
}

// A lock path that cannot be opened (a directory, or a symbolic link, which is
// never followed) leaves the service running unguarded.
TEST_F(StartupTest, UnopenableLockFileRunsUnguarded) {
  std::string saved = dir_ + "/lock.saved";
  bool had = rename(kLock, saved.c_str()) == 0;
  std::string target = dir_ + "/target";
  struct Variant {
    const char* name;
    bool dir;
  } variants[] = {{"directory", true}, {"symlink", false}};
  for (const Variant& v : variants) {
    if (v.dir) {
      ASSERT_EQ(mkdir(kLock, 0700), 0);
    } else {
      ASSERT_EQ(symlink(target.c_str(), kLock), 0);
    }
    kt::Proc& a = Start(With({"-enable_debug=1"}));
    kt::Proc& b = Start(With({"-enable_debug=1"}));
    EXPECT_TRUE(a.output.WaitFor("Service Started", 5000)) << v.name << a.output.Text();
    EXPECT_TRUE(b.output.WaitFor("Service Started", 5000)) << v.name << b.output.Text();
    EXPECT_EQ(a.output.Text().find("Check ok"), std::string::npos);
    kt::Kill(a);
    kt::Kill(b);
    if (v.dir) {
      rmdir(kLock);
    } else {
      unlink(kLock);
      struct stat st;
      EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link target was created";
    }
  }
  if (had) rename(saved.c_str(), kLock);
}

// Another local user (a camera's web server account) who makes the lock file
// first and holds a lock on it is no copy of this service: the service runs,
// without the guard, in a sticky /tmp and in one without the sticky bit
// (where the kernel's protected_regular does not refuse the open either).
TEST_F(StartupTest, LockFileOfAnotherUserDoesNotKeepTheServiceDown) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const char* ns = getenv("KORVO_TEST_NETNS");
  if (ns == nullptr || std::string(ns) != "own") {
    GTEST_SKIP() << "needs a /tmp of its own (tests/isolated.sh)";
  }
  struct stat tmp;
  ASSERT_EQ(stat("/tmp", &tmp), 0);
  for (mode_t mode : {01777, 0777}) {
    SCOPED_TRACE(mode == 01777 ? "sticky /tmp" : "/tmp without the sticky bit");
    unlink(kLock);
    ASSERT_EQ(chmod("/tmp", mode), 0);
    kt::Proc& other = SpawnHere("/usr/bin/setpriv",
                                {"--reuid=65534", "--regid=65534", "--clear-groups", "flock",
                                 kLock, "sleep", "300"});
    // Held: a lock of this process's own on the file is refused.
    ASSERT_TRUE(kt::WaitUntil(
        [] {
          int fd = open(kLock, O_RDONLY | O_CLOEXEC);
          bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
          if (fd >= 0) close(fd);
          return held;
        },
        5000, 50))
        << other.output.Text();
    struct stat st;
    ASSERT_EQ(stat(kLock, &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);

    kt::Proc& p = Start(With({"-enable_debug=1"}));
    EXPECT_TRUE(p.output.WaitFor("Service Started", 5000)) << p.output.Text();
    EXPECT_EQ(p.output.Text().find("The process has runing"), std::string::npos);
    EXPECT_EQ(kt::WaitExit(p, 0), -1) << "the service ended";
    kt::Kill(p);
    kt::Kill(other);
  }
  unlink(kLock);
  EXPECT_EQ(chmod("/tmp", tmp.st_mode & 07777), 0);
}

// A status-file thread that cannot start ends start-up with status 1, and the
// line that says why is written without debug too. The threads are refused
// by the process limit of a user of this test's own: the main thread and the
// one channel's fit under it, the status-file thread does not.
TEST_F(StartupTest, StatusThreadThatCannotStartIsToldAlways) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const char* ns = getenv("KORVO_TEST_NETNS");
  if (ns == nullptr || std::string(ns) != "own") {
    GTEST_SKIP() << "needs a /tmp of its own (tests/isolated.sh): the lock file is the user's";
  }
  if (kt::KorvoEmulated()) GTEST_SKIP() << "an emulator's own threads count against the limit";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread counts against the limit";
#endif
  std::string user = std::to_string(40000 + getpid() % 20000);
  std::vector<std::string> args = {"--nproc=2",         "/usr/bin/setpriv", "--reuid=" + user,
                                   "--regid=" + user, "--clear-groups"};
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at exit runs on a thread of its own, which the limit refuses.
  args.push_back("/usr/bin/env");
  args.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
#endif
  for (const std::string& w : kt::KorvoCommand()) args.push_back(w);
  for (const char* debug : {"-enable_debug=0", "-enable_debug=1"}) {
    SCOPED_TRACE(debug);
    unlink(kLock);
    std::vector<std::string> run = args;
    for (const std::string& a : With({"-streams=rtsp://127.0.0.1:554/ch1", debug}))
      run.push_back(a);
    kt::Proc& p = SpawnHere("/usr/bin/prlimit", run);
    EXPECT_EQ(kt::WaitExit(p, 20000), 1) << p.output.Text();
    std::string out = p.output.Text();
    EXPECT_NE(out.find("[KORVO]F:main, L:"), std::string::npos) << out;
    size_t at = out.find(", create thread error\n");
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(", create thread error\n", at + 1), std::string::npos) << "once";
  }
  unlink(kLock);
}

// A configuration directory that is not the service user's alone gets one
// line at start-up, and nothing is refused: the service goes on. Alone means
// the user's or root's, and written by no one else unless it is a sticky
// directory every user may write, whose names are guarded as the kernel
// guards /tmp's.
TEST_F(StartupTest, ConfigDirOthersControlIsNamedOnce) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to play another user";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* why;  // nullptr: no line
  } cases[] = {
      {"own", 0700, 0, nullptr},
      {"own-readable", 0755, 0, nullptr},
      {"others", 0755, 65534, "it belongs to another user"},
      {"group-writable", 0775, 0, "others may write to it"},
      {"world-writable", 0777, 0, "others may write to it"},
      {"sticky-shared", 01777, 0, nullptr},
      {"sticky-group", 01775, 0, "others may write to it"},
      {"missing", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::string config = dir_ + "/" + c.name;
    if (c.mode != 0) {
      ASSERT_EQ(mkdir(config.c_str(), 0700), 0) << c.name;
      ASSERT_EQ(chmod(config.c_str(), c.mode), 0) << c.name;
      ASSERT_EQ(chown(config.c_str(), c.owner, c.owner), 0) << c.name;
    }
    kt::Proc& p = Start(With({"-config_dir=" + config, "-enable_debug=1"}));
    ASSERT_TRUE(p.output.WaitFor("Service Started", 5000)) << c.name << ": " << p.output.Text();
    std::string line = "config_dir " + config + " is not this user's alone";
    if (c.why == nullptr) {
      EXPECT_EQ(kt::CountOf(p.output.Text(), line), 0) << c.name << ": " << p.output.Text();
    } else {
      EXPECT_EQ(kt::CountOf(p.output.Text(), line + " (" + c.why + ")"), 1)
          << c.name << ": " << p.output.Text();
    }
    EXPECT_EQ(kt::WaitExit(p, 0), -1) << c.name << ": the service ended";
    kt::Kill(p);
  }
}

// --help, -h and --version answer on standard output and end with 0 before
// the lock: the lock file is not even made, and no line of the service's is
// written. The help names every option of the table, with its default.
TEST_F(StartupTest, HelpAndVersionAnswerBeforeTheLock) {
  const char* ns = getenv("KORVO_TEST_NETNS");
  if (ns == nullptr || std::string(ns) != "own") {
    GTEST_SKIP() << "needs a /tmp of its own (tests/isolated.sh)";
  }
  struct Row {
    const char* text;
    const char* meaning;
  } rows[] = {
#define KORVO_TEST_ROW(text, kind, field, def, meaning) {text, meaning},
      KORVO_OPTIONS(KORVO_TEST_ROW)
#undef KORVO_TEST_ROW
  };
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"-sleep=0", "-h", "-streams="}, true},
      {{"--version"}, false},
      {{"--version", "--help"}, false},
  };
  for (const Case& c : cases) {
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    unlink(kLock);
    kt::Proc& p = Start(c.args);
    EXPECT_EQ(kt::WaitExit(p, 10000), 0) << what << ": " << p.output.Text();
    std::string out = p.output.Text();
    EXPECT_NE(access(kLock, F_OK), 0) << what << ": the lock file was made";
    EXPECT_EQ(out.find("[KORVO]"), std::string::npos) << what << ": " << out;
    if (c.help) {
      EXPECT_EQ(out.find("usage: korvo"), 0u) << what << ": " << out;
      for (const Row& r : rows) {
        EXPECT_NE(out.find(std::string("  ") + r.text), std::string::npos) << what << ": " << r.text;
        EXPECT_NE(out.find(r.meaning), std::string::npos) << what << ": " << r.meaning;
      }
      EXPECT_NE(out.find("(default \"SOLVI\")"), std::string::npos) << out;
      EXPECT_NE(out.find("(default 8282)"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("korvo "), 0u) << what << ": " << out;
      EXPECT_NE(out.find(" (commit "), std::string::npos) << what << ": " << out;
      EXPECT_EQ(kt::CountOf(out, "\n"), 1) << what << ": " << out;
    }
  }
}

TEST_F(StartupTest, HugeAndOddArgumentsAreHarmless) {
  std::string big(100 * 1024, 'x');  // one argument may hold at most 128 KiB
  kt::Proc& p = Start(With({"", big, "-model=" + big, "-http_logo_text=" + big,
                            "-streams=" + std::string(5000, ','), "-enable_debug=1"}));
  ASSERT_TRUE(p.output.WaitFor("Cloud param:", 15000));
  EXPECT_NE(p.output.Text().find(", arg not support options \n"), std::string::npos);
  EXPECT_NE(p.output.Text().find(", arg not support options " + big + "\n"), std::string::npos);
  usleep(2500 * 1000);
  EXPECT_EQ(kt::WaitExit(p, 0), -1) << "still running";
}

}  // namespace

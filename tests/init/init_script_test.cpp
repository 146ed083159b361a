// The example init script for cameras: it starts the service in the background
// with the options file's command line, starts it again when it dies, sends its
// log to syslog through `logger`, and stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_balancer.h"
#include "testkit/testkit.h"

namespace {

// Pids of the processes whose parent is ppid and whose name is not "sleep".
std::vector<pid_t> Children(pid_t ppid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    pid_t pid = (pid_t)atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = kt::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    int parent = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %d", &parent) != 1) continue;
    if (parent == ppid && name != "sleep") out.push_back(pid);
  }
  closedir(d);
  return out;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// Polls cond every 100 ms for up to ms.
bool WaitFor(const std::function<bool()>& cond, int ms) { return kt::WaitUntil(cond, ms, 100); }

// Runs the script under the system's /bin/sh; the BusyBox variant below runs
// it under BusyBox's ash as on a camera.
class InitScriptTest : public testing::Test {
 protected:
  // BusyBox binary whose ash is the `sh` for the script and its respawn loop.
  virtual const char* BusyBox() const { return nullptr; }

  void SetUp() override {
    dir_ = kt::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0755), 0);
    shell_ = "/bin/sh";
    if (BusyBox() != nullptr) {
      if (access(BusyBox(), X_OK) != 0) GTEST_SKIP() << "no " << BusyBox();
      shell_ = dir_ + "/bin/sh";
      ASSERT_EQ(symlink(BusyBox(), shell_.c_str()), 0);
    }
    ASSERT_TRUE(balancer_.Start(8111, fakes::BalancerServerReply("127.0.0.1", kt::FreePort())))
        << "port 8111 is taken";
    // A stand-in `logger` first on PATH records what would go to syslog.
    ASSERT_TRUE(kt::WriteFile(dir_ + "/bin/logger",
                              "#!/bin/sh\necho \"logger $*\" >> " + dir_ + "/syslog\n"
                              "cat >> " + dir_ + "/syslog\n"));
    ASSERT_EQ(chmod((dir_ + "/bin/logger").c_str(), 0755), 0);
    std::string bin = KORVO_BIN;
#ifdef KORVO_EMULATOR
    // The script runs the binary directly; this host needs the emulator for it.
    bin = dir_ + "/bin/korvo";
    ASSERT_TRUE(kt::WriteFile(bin, std::string("#!/bin/sh\nexec ") + KORVO_EMULATOR + " " +
                                       KORVO_BIN + " \"$@\"\n"));
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
#endif
    ASSERT_TRUE(kt::WriteFile(
        dir_ + "/defaults",
        "KORVO_BIN=" + bin + "\nKORVO_PIDFILE=" + dir_ + "/korvo.pid\nKORVO_CONFIG_DIR=" +
            dir_ + "/state\nKORVO_RESPAWN_DELAY=1\n"
            "KORVO_OPTS=\"-sleep=0 -mac_string=AABBCCDDEEFF -streams= -enable_http=0 "
            "-vendor=INITTEST\"\n"));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    Run("stop");
    // Whatever the script left behind must not hold the lock for the next test.
    pid_t loop = LoopPid();
    if (loop <= 0) return;
    kill(loop, SIGSTOP);
    for (pid_t kid : Children(loop)) kill(kid, SIGKILL);
    kill(loop, SIGKILL);
  }
  // Runs the init script with an action; returns its exit code, output in *out.
  int Run(const std::string& action, std::string* out = nullptr) {
    std::string path = std::string("PATH=") + dir_ + "/bin:" + getenv("PATH");
    kt::Proc p = kt::Spawn(shell_, {KORVO_INIT_SCRIPT, action}, "",
                           {path, "KORVO_DEFAULTS=" + dir_ + "/defaults"});
    int rc = kt::WaitExit(p, 60000);
    if (rc == -1) kt::Kill(p);
    if (out) *out = p.output.Text();
    return rc;
  }
  pid_t LoopPid() { return (pid_t)atoi(kt::ReadFile(dir_ + "/korvo.pid").c_str()); }
  std::string Syslog() { return kt::ReadFile(dir_ + "/syslog"); }

  std::string dir_;
  std::string shell_;
  fakes::FakeBalancer balancer_;

  void StartRespawnStop();
};

class InitScriptBusyBoxTest : public InitScriptTest {
 protected:
  const char* BusyBox() const override { return "/bin/busybox"; }
};

void InitScriptTest::StartRespawnStop() {
  std::string out;
  ASSERT_EQ(Run("start", &out), 0) << out;
  pid_t loop = LoopPid();
  ASSERT_GT(loop, 0);
  struct stat st;
  EXPECT_EQ(stat((dir_ + "/state").c_str(), &st), 0) << "configuration directory not made";

  // The service's log reaches the logger, tagged.
  ASSERT_TRUE(WaitFor([&] { return kt::CountOf(Syslog(), "Check ok") == 1; }, 60000)) << Syslog();
  EXPECT_NE(Syslog().find("logger -t korvo"), std::string::npos) << Syslog();
  std::vector<pid_t> kids = Children(loop);
  ASSERT_EQ(kids.size(), 1u);
  pid_t first = kids[0];

  EXPECT_EQ(Run("start", &out), 0);
  EXPECT_NE(out.find("already running"), std::string::npos) << out;
  EXPECT_EQ(Run("status"), 0);

  // A service that dies is started again, in a new process.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return kt::CountOf(Syslog(), "Check ok") == 2; }, 60000)) << Syslog();
  kids = Children(loop);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_NE(kids[0], first);
  EXPECT_NE(Syslog().find("starting it again"), std::string::npos);
  EXPECT_EQ(kt::CountOf(Syslog(), "The process has runing"), 0) << "old instance kept the lock";

  pid_t second = kids[0];
  ASSERT_EQ(Run("stop", &out), 0) << out;
  EXPECT_TRUE(WaitFor([&] { return !Alive(loop) && !Alive(second); }, 30000));
  EXPECT_NE(Run("status"), 0);
  EXPECT_EQ(kt::ReadFile(dir_ + "/korvo.pid"), "");
}

TEST_F(InitScriptTest, StartsRespawnsAndStops) { StartRespawnStop(); }
TEST_F(InitScriptBusyBoxTest, StartsRespawnsAndStops) { StartRespawnStop(); }

}  // namespace

// The init script for cameras: it starts the service in the background with
// the options file's command line, starts it again when it dies, sends its log
// to syslog through `logger`, tells running, restarting and stopped apart, and
// stops only what it started; on a read-only root too.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "testkit/service_fixture.h"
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
    char state = 0;
    int parent = 0;
    if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) != 2) continue;
    if (parent == ppid && name != "sleep" && state != 'Z') out.push_back(pid);
  }
  closedir(d);
  return out;
}

// The arguments of a process, from /proc.
std::vector<std::string> Args(pid_t pid) {
  std::string raw = kt::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Pids of the processes whose arguments are exactly args and whose
// environment holds env (tests running side by side share the pid space).
std::vector<pid_t> ProcessesWithArgs(const std::vector<std::string>& args,
                                     const std::string& env) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    pid_t pid = (pid_t)atoi(e->d_name);
    if (pid <= 0 || Args(pid) != args) continue;
    std::string environ = kt::ReadFile("/proc/" + std::to_string(pid) + "/environ");
    if (environ.find(std::string("\0", 1) + env + std::string("\0", 1)) != std::string::npos ||
        environ.compare(0, env.size() + 1, env + std::string("\0", 1)) == 0) {
      out.push_back(pid);
    }
  }
  closedir(d);
  return out;
}

// True while pid runs (exists and is no zombie).
bool Alive(pid_t pid) {
  std::string stat = kt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls cond every 100 ms for up to ms.
bool WaitFor(const std::function<bool()>& cond, int ms) { return kt::WaitUntil(cond, ms, 100); }

// Runs the script under the system's /bin/sh; the BusyBox variant below runs
// it under BusyBox's ash as on a camera.
class InitScriptTest : public kt::ServiceTest {
 protected:
  // BusyBox binary whose ash is the `sh` for the script and its respawn loop.
  virtual const char* BusyBox() const { return nullptr; }

  void SetUp() override {
    kt::ServiceTest::SetUp();
    ASSERT_FALSE(dir_.empty());
    // A copy of its own: tests running side by side share the pid space, and
    // the script knows its respawn loops there by its path.
    ASSERT_TRUE(kt::WriteFile(dir_ + "/korvo.init", kt::ReadFile(KORVO_INIT_SCRIPT)));
    char real[PATH_MAX];
    ASSERT_NE(realpath((dir_ + "/korvo.init").c_str(), real), nullptr);
    script_ = real;
    ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0755), 0);
    shell_ = "/bin/sh";
    if (BusyBox() != nullptr) {
      if (access(BusyBox(), X_OK) != 0) GTEST_SKIP() << "no " << BusyBox();
      shell_ = dir_ + "/bin/sh";
      ASSERT_EQ(symlink(BusyBox(), shell_.c_str()), 0);
    }
    ASSERT_TRUE(StartBalancer());
    // A stand-in `logger` first on PATH records what would go to syslog.
    ASSERT_TRUE(kt::WriteFile(dir_ + "/bin/logger",
                              "#!/bin/sh\necho \"logger $*\" >> " + dir_ + "/syslog\n"
                              "cat >> " + dir_ + "/syslog\n"));
    ASSERT_EQ(chmod((dir_ + "/bin/logger").c_str(), 0755), 0);
    std::vector<std::string> command = kt::KorvoCommand();
    bin_ = command[0];
    if (command.size() > 1) {
      // The script runs the binary directly; this host needs the emulator for it.
      bin_ = dir_ + "/bin/korvo";
      std::string script = "#!/bin/sh\nexec";
      for (const std::string& word : command) script += " " + word;
      ASSERT_TRUE(kt::WriteFile(bin_, script + " \"$@\"\n"));
      ASSERT_EQ(chmod(bin_.c_str(), 0755), 0);
    }
    WriteOptions("KORVO_PIDFILE=" + dir_ + "/korvo.pid\nKORVO_CONFIG_DIR=" + dir_ + "/state\n",
                 "-sleep=0 -mac_string=AABBCCDDEEFF -streams= -enable_http=0 -vendor=INITTEST");
  }
  void TearDown() override {
    if (IsSkipped()) return;
    kt::ServiceTest::TearDown();
    Run("stop");
    // Whatever the script left behind must not hold the lock for the next test.
    for (pid_t loop : Loops()) {
      kill(loop, SIGSTOP);
      for (pid_t kid : Children(loop)) kill(kid, SIGKILL);
      kill(loop, SIGKILL);
    }
  }
  // The options file: the given lines, the respawn delay and KORVO_OPTS.
  void WriteOptions(const std::string& lines, const std::string& opts) {
    ASSERT_TRUE(kt::WriteFile(dir_ + "/defaults", "# korvo's options\nKORVO_BIN=" + bin_ + "\n" +
                                                      lines + "KORVO_RESPAWN_DELAY=2\n"
                                                      "KORVO_OPTS=\"" + opts + "\"\n"));
  }
  // Runs the init script with an action from dir_ as the working directory;
  // returns its exit code, output in *out.
  int Run(const std::string& action, std::string* out = nullptr) {
    kt::Proc p = RunInBackground(action);
    int rc = kt::WaitExit(p, 60000);
    if (rc == -1) kt::Kill(p);
    if (out) *out = p.output.Text();
    return rc;
  }
  // The same, not waited for.
  kt::Proc RunInBackground(const std::string& action) {
    return kt::Spawn(shell_, {script_, action}, dir_, Env());
  }
  // The script's environment: its PATH first (sh, logger), the options file.
  std::vector<std::string> Env() {
    return {std::string("PATH=") + dir_ + "/bin:" + getenv("PATH"),
            "KORVO_DEFAULTS=" + dir_ + "/defaults"};
  }
  // This test's respawn loops (command line "sh SCRIPT respawn"), without a
  // loop's own subshell of a moment.
  std::vector<pid_t> Loops() {
    return WithoutForks(
        ProcessesWithArgs({"sh", script_, "respawn"}, "KORVO_DEFAULTS=" + dir_ + "/defaults"));
  }
  static std::vector<pid_t> WithoutForks(const std::vector<pid_t>& shells) {
    std::vector<pid_t> out;
    for (pid_t pid : shells) {
      std::string stat = kt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      size_t close = stat.rfind(')');
      int parent = 0;
      char state = 0;
      if (close == std::string::npos ||
          sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) != 2 ||
          std::find(shells.begin(), shells.end(), parent) == shells.end()) {
        out.push_back(pid);
      }
    }
    return out;
  }
  // The one respawn loop's one korvo (0 when there is not exactly one of each).
  pid_t Korvo() {
    std::vector<pid_t> loops = Loops();
    if (loops.size() != 1) return 0;
    std::vector<pid_t> kids = Children(loops[0]);
    return kids.size() == 1 ? kids[0] : 0;
  }
  std::string Syslog() { return kt::ReadFile(dir_ + "/syslog"); }

  std::string script_;
  std::string shell_;
  std::string bin_;

  void StartRespawnStop();
  void PasswordsUnchanged();
  void PcLineEnds();
};

class InitScriptBusyBoxTest : public InitScriptTest {
 protected:
  const char* BusyBox() const override { return "/bin/busybox"; }
};

void InitScriptTest::StartRespawnStop() {
  std::string out;
  ASSERT_EQ(Run("start", &out), 0) << out;
  EXPECT_NE(out.find("korvo started"), std::string::npos) << out;
  ASSERT_EQ(Loops().size(), 1u);
  pid_t loop = Loops()[0];
  pid_t first = Korvo();
  ASSERT_GT(first, 0) << "korvo does not run when start says so";
  struct stat st;
  EXPECT_EQ(stat((dir_ + "/state").c_str(), &st), 0) << "configuration directory not made";
  EXPECT_NE(kt::ReadFile(dir_ + "/korvo.pid").find(std::to_string(loop)), std::string::npos);

  // Started from dir_, the service keeps no directory but / busy.
  char cwd[PATH_MAX] = {0};
  ASSERT_GT(readlink(("/proc/" + std::to_string(first) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ(cwd, "/");

  // The service's log reaches the logger, tagged.
  ASSERT_TRUE(WaitFor([&] { return kt::CountOf(Syslog(), "Check ok") == 1; }, 60000)) << Syslog();
  EXPECT_NE(Syslog().find("logger -t korvo"), std::string::npos) << Syslog();

  EXPECT_EQ(Run("start", &out), 0);
  EXPECT_NE(out.find("already running"), std::string::npos) << out;
  EXPECT_EQ(Loops().size(), 1u) << "a second start made a second respawn loop";
  EXPECT_EQ(Run("status", &out), 0);
  EXPECT_NE(out.find("korvo is running (pid " + std::to_string(first)), std::string::npos) << out;

  // A service that dies is started again, in a new process; meanwhile status
  // says so, with the exit status.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return Korvo() == 0; }, 5000));
  EXPECT_EQ(Run("status", &out), 1) << out;
  EXPECT_NE(out.find("korvo is restarting (last exit status 137"), std::string::npos) << out;
  ASSERT_TRUE(WaitFor([&] { return kt::CountOf(Syslog(), "Check ok") == 2; }, 60000)) << Syslog();
  // (The loop may still be recording the new pid: a short-lived child beside korvo.)
  pid_t second = 0;
  ASSERT_TRUE(WaitFor([&] { return (second = Korvo()) > 0; }, 5000));
  EXPECT_NE(second, first);
  EXPECT_EQ(Loops(), std::vector<pid_t>{loop});
  EXPECT_NE(Syslog().find("korvo ended with status 137; starting it again"), std::string::npos);
  EXPECT_EQ(kt::CountOf(Syslog(), "The process has runing"), 0) << "old instance kept the lock";

  ASSERT_EQ(Run("stop", &out), 0) << out;
  EXPECT_FALSE(Alive(loop) || Alive(second)) << "stop returned before both ended";
  EXPECT_EQ(Run("status", &out), 3);
  EXPECT_NE(out.find("korvo is stopped"), std::string::npos) << out;
  EXPECT_NE(stat((dir_ + "/korvo.pid").c_str(), &st), 0) << "pid file left behind";
}

TEST_F(InitScriptTest, StartsRespawnsAndStops) { StartRespawnStop(); }
TEST_F(InitScriptBusyBoxTest, StartsRespawnsAndStops) { StartRespawnStop(); }

// The options file is data: a camera password holding shell syntax reaches
// korvo as written, and nothing in it is run.
void InitScriptTest::PasswordsUnchanged() {
  const std::vector<std::string> passwords = {
      "pa$HOME$$", "it's", "`id>" + dir_ + "/ran`", "$(id>" + dir_ + "/ran)",
      "back\\slash\\n", "star*?[x]", "semi;colon|pipe&amp>out<in", "a\"quote"};
  // One argument per password (the last -streams counts; all reach korvo).
  std::vector<std::string> streams;
  std::string opts = "-sleep=0 -mac_string=AABBCCDDEEFF -enable_http=0";
  for (const std::string& pw : passwords) {
    streams.push_back("-streams=rtsp://admin:" + pw + "@127.0.0.1:554/ch1");
    opts += " " + streams.back();
  }
  WriteOptions("KORVO_PIDFILE=" + dir_ + "/korvo.pid\n", opts);
  std::string out;
  ASSERT_EQ(Run("start", &out), 0) << out;
  std::vector<std::string> args = Args(Korvo());
  ASSERT_GE(args.size(), streams.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - streams.size(), args.end()), streams);
  ASSERT_EQ(Run("stop", &out), 0) << out;
  EXPECT_NE(access((dir_ + "/ran").c_str(), F_OK), 0) << "the options file was run as shell";
  EXPECT_NE(access((dir_ + "/out").c_str(), F_OK), 0) << "the options file was run as shell";
}

TEST_F(InitScriptTest, PasswordsReachKorvoUnchanged) { PasswordsUnchanged(); }
TEST_F(InitScriptBusyBoxTest, PasswordsReachKorvoUnchanged) { PasswordsUnchanged(); }

// An options file saved on a PC (CRLF line ends) works as written; the lines
// the reader ignores are each named once, by number (never by their text,
// which may hold a password), and none of them reaches korvo.
void InitScriptTest::PcLineEnds() {
  std::string opts = "-sleep=0 -mac_string=AABBCCDDEEFF -streams= -enable_http=0";
  std::string file = "# korvo's options\r\n"
                     "KORVO_BIN=" + bin_ + "\r\n"
                     "KORVO_PIDFILE=" + dir_ + "/korvo.pid\r\n"
                     "\r\n"
                     "KORVO_CONFIG_DIR=" + dir_ + "/state\r\n"
                     "KORVO_RESPAWN_DELAY=2\r\n"
                     "KORVO_OPTS=\"" + opts + "\"\r\n"
                     "export KORVO_OPTS=\"-enable_debug=1\"\r\n"       // 8
                     "  KORVO_CONFIG_DIR=" + dir_ + "/indented\r\n"   // 9
                     "KORVO_RESPAWN_DELAY=9 # slower\r\n"             // 10
                     "KORVO_OTPS=-enable_debug=1\r\n";                // 11
  ASSERT_TRUE(kt::WriteFile(dir_ + "/defaults", file));
  std::string out;
  ASSERT_EQ(Run("start", &out), 0) << out;
  std::vector<std::string> args = Args(Korvo());
  // korvo's own arguments, the last ones (under an emulator the program is
  // the emulator, the binary among its first arguments)
  std::vector<std::string> want = {"-config_dir=" + dir_ + "/state", "-sleep=0",
                                   "-mac_string=AABBCCDDEEFF", "-streams=", "-enable_http=0"};
  ASSERT_GT(args.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - want.size(), args.end()), want);
  const std::string& program = args[args.size() - want.size() - 1];
  EXPECT_EQ(program.substr(program.rfind('/') + 1), "korvo") << "an argument before the options";
  struct stat st;
  EXPECT_EQ(stat((dir_ + "/state").c_str(), &st), 0) << "configuration directory not made";
  for (int line : {8, 9, 10, 11}) {
    std::string said = "line " + std::to_string(line) + " of " + dir_ + "/defaults ignored";
    EXPECT_EQ(kt::CountOf(out, said), 1) << said << "\n" << out;
  }
  EXPECT_EQ(kt::CountOf(out, "ignored"), 4) << out;
  EXPECT_EQ(out.find("-enable_debug"), std::string::npos) << "a line's text was logged";
  // The respawn loop reads the file too: its log says the same, once.
  EXPECT_EQ(kt::CountOf(Syslog(), "line 10 of " + dir_ + "/defaults ignored: a comment"), 1)
      << Syslog();
  ASSERT_EQ(Run("stop", &out), 0) << out;
}

TEST_F(InitScriptTest, OptionsFromAPc) { PcLineEnds(); }
TEST_F(InitScriptBusyBoxTest, OptionsFromAPc) { PcLineEnds(); }

// As on a camera: BusyBox ash, the root read-only (so /var/run too), /tmp in
// RAM. Needs a mount namespace of its own (tests/isolated.sh).
class InitScriptReadOnlyRootTest : public InitScriptBusyBoxTest {
 protected:
  void SetUp() override {
    const char* ns = getenv("KORVO_TEST_NETNS");
    if (ns == nullptr || std::string(ns) != "own") {
      GTEST_SKIP() << "needs namespaces of its own (tests/isolated.sh)";
    }
    InitScriptBusyBoxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The pid file where the firmware has it, unwritable; the configuration
    // directory on storage not mounted yet (an empty, read-only mount point).
    // The test's own directory stays writable wherever TMPDIR put it (a mount
    // of its own, as RAM is): the root's read-only remount spares it.
    ASSERT_EQ(mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mkdir((dir_ + "/data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/card").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/card/korvo").c_str(), 0755), 0);
    ASSERT_EQ(BindReadOnly(dir_ + "/data", dir_ + "/data"), 0);
    ASSERT_EQ(mount("", "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    remounted_ = true;
    ASSERT_NE(access("/var/run", W_OK), 0);
    WriteOptions("KORVO_CONFIG_DIR=" + dir_ + "/data/korvo\n",
                 "-sleep=0 -mac_string=AABBCCDDEEFF -streams=rtsp://127.0.0.1:554/ch1");
  }
  void TearDown() override {
    InitScriptBusyBoxTest::TearDown();
    // The mount namespace is the whole test program's: the next case makes its
    // directory under TMPDIR, which may be on the root.
    if (remounted_) {
      EXPECT_EQ(mount("", "/", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0) << strerror(errno);
    }
  }
  bool remounted_ = false;
  static int BindReadOnly(const std::string& from, const std::string& to) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return -1;
    return mount("", to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  }
};

TEST_F(InitScriptReadOnlyRootTest, StartsStatusStopsAndLeavesStrangersAlone) {
  // A pid file left from an earlier boot, whose pid now belongs to another
  // live process: a shell, as the respawn loop is.
  kt::Proc stranger = kt::Spawn("/bin/sh", {"-c", "sleep 300"});
  ASSERT_TRUE(kt::WriteFile("/tmp/korvo.pid", std::to_string(stranger.pid) + "\nkorvo " +
                                                  std::to_string(stranger.pid) + "\n"));
  std::string out;
  EXPECT_EQ(Run("status", &out), 3) << out;
  EXPECT_EQ(Run("stop", &out), 0) << out;
  EXPECT_NE(out.find("not running"), std::string::npos) << out;

  // Back with korvo running while the storage is still missing: start waits
  // for neither (its own limit is 10 s; about 1.5 s on an idle machine, more
  // when the machine is loaded).
  time_t t0 = time(nullptr);
  ASSERT_EQ(Run("start", &out), 0) << out;
  EXPECT_LE(time(nullptr) - t0, 9) << "start held the firmware's start-up";
  pid_t korvo = Korvo();
  ASSERT_GT(korvo, 0) << out;
  std::vector<pid_t> loops = Loops();
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(atoi(kt::ReadFile("/tmp/korvo.pid").c_str()), loops[0])
      << "the pid file is not where it can be written";
  EXPECT_NE(Syslog().find("configuration directory " + dir_ + "/data/korvo is missing"),
            std::string::npos)
      << Syslog();
  EXPECT_EQ(Run("status", &out), 0) << out;
  EXPECT_NE(out.find("running (pid " + std::to_string(korvo)), std::string::npos) << out;
  EXPECT_EQ(Run("start", &out), 0) << out;
  EXPECT_EQ(Loops().size(), 1u);

  // The storage comes up: korvo, still the same process, writes its status
  // file there (its own wait).
  ASSERT_EQ(mount((dir_ + "/card").c_str(), (dir_ + "/data").c_str(), nullptr, MS_BIND, nullptr),
            0);
  EXPECT_TRUE(WaitFor([&] { return !kt::ReadFile(dir_ + "/data/korvo/status.cloud").empty(); },
                      20000));
  EXPECT_EQ(Korvo(), korvo);

  ASSERT_EQ(Run("stop", &out), 0) << out;
  EXPECT_FALSE(Alive(korvo));
  EXPECT_EQ(Run("status", &out), 3) << out;
  EXPECT_TRUE(Alive(stranger.pid)) << "the script signalled a process it did not start";
  kt::Kill(stranger);
}

TEST_F(InitScriptReadOnlyRootTest, KorvoThatEndsAtOnceIsAFailedStart) {
  // Another korvo, not the script's, holds the single-instance lock.
  kt::Proc other = kt::StartKorvo({"-sleep=0", "-mac_string=AABBCCDDEEFF", "-streams=",
                                   "-enable_http=0"});
  ASSERT_TRUE(WaitFor([&] { return other.output.Text().find("Check ok") != std::string::npos; },
                      30000));
  std::string out;
  EXPECT_EQ(Run("start", &out), 1) << out;
  EXPECT_NE(out.find("ended at once with status 1"), std::string::npos) << out;
  EXPECT_EQ(Run("status", &out), 1) << out;
  EXPECT_NE(out.find("restarting (last exit status 1"), std::string::npos) << out;
  ASSERT_EQ(Run("stop", &out), 0) << out;
  EXPECT_TRUE(Loops().empty());
  EXPECT_EQ(kt::WaitExit(other, 0), -1) << "stop ended the other korvo";
  kt::Kill(other);
}

// Another local user (a camera's web server account, played by an
// unprivileged uid) beside root's init script, with korvo's pid file in /tmp
// as on a board without /var/run, and the kit where every user can read it,
// as /etc/init.d is. Needs root and a /tmp of its own (tests/isolated.sh).
class InitScriptOtherUserTest : public InitScriptBusyBoxTest {
 protected:
  static constexpr const char* kOtherUid = "65534";
  // Names of this test program's own: tests running side by side share the
  // pid space, and find their processes by these; the cases of one program
  // share its /tmp.
  static int Serial() {
    static int n = 0;
    return ++n;
  }
  const std::string tag_ = std::to_string(getpid()) + "-" + std::to_string(Serial());
  const std::string kit_ = "/tmp/kit-" + tag_;
  const std::string other_ = "/tmp/other-" + tag_;
  void SetUp() override {
    const char* ns = getenv("KORVO_TEST_NETNS");
    if (ns == nullptr || std::string(ns) != "own" || getuid() != 0) {
      GTEST_SKIP() << "needs root and namespaces of its own (tests/isolated.sh)";
    }
    InitScriptBusyBoxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(kit_.c_str(), 0755), 0);
    ASSERT_TRUE(kt::WriteFile(kit_ + "/korvo.init", kt::ReadFile(script_)));
    ASSERT_EQ(chmod((kit_ + "/korvo.init").c_str(), 0755), 0);
    script_ = kit_ + "/korvo.init";
    WriteOptions("KORVO_PIDFILE=/nonexistent/korvo.pid\nKORVO_CONFIG_DIR=" + dir_ + "/state\n",
                 "-sleep=0 -mac_string=AABBCCDDEEFF -streams= -enable_http=0");
    ASSERT_EQ(Other("mkdir -m 0755 " + other_ ), 0);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    InitScriptBusyBoxTest::TearDown();
    for (pid_t loop : OtherLoops()) {
      kill(loop, SIGSTOP);
      for (pid_t kid : Children(loop)) kill(kid, SIGKILL);
      kill(loop, SIGKILL);
    }
    // What was planted in this program's own /tmp, for its next case.
    EXPECT_EQ(system("rm -rf /tmp/korvo.pid /tmp/korvo.pid.* /tmp/korvo_proc.lock "
                     "/tmp/korvo.options"), 0);
  }
  // The kernel's setting fs.NAME (0 when it cannot be read).
  static int Setting(const std::string& name) {
    return atoi(kt::ReadFile("/proc/sys/fs/" + name).c_str());
  }
  // Runs a shell command as the other user; its exit code, output in *out.
  int Other(const std::string& command, std::string* out = nullptr) {
    kt::Proc p = kt::Spawn("/usr/bin/setpriv", {"--reuid=" + std::string(kOtherUid),
                                                "--regid=" + std::string(kOtherUid),
                                                "--clear-groups", "/bin/sh", "-c", command});
    int rc = kt::WaitExit(p, 60000);
    if (rc == -1) kt::Kill(p);
    if (out) *out = p.output.Text();
    return rc;
  }
  // The other user's respawn loops, started with their own options file.
  std::vector<pid_t> OtherLoops() {
    return WithoutForks(
        ProcessesWithArgs({"sh", script_, "respawn"}, "KORVO_DEFAULTS=" + other_ + "/defaults"));
  }
  // start, status and stop of root's copy, all as they should be.
  void StartStatusStop(const std::string& what) {
    std::string out;
    ASSERT_EQ(Run("start", &out), 0) << what << ": " << out;
    pid_t korvo = Korvo();
    ASSERT_GT(korvo, 0) << what;
    EXPECT_EQ(Run("status", &out), 0) << what << ": " << out;
    EXPECT_NE(out.find("korvo is running (pid " + std::to_string(korvo)), std::string::npos)
        << what << ": " << out;
    EXPECT_EQ(Run("stop", &out), 0) << what << ": " << out;
    EXPECT_FALSE(Alive(korvo)) << what << ": stop left korvo running";
    EXPECT_EQ(Run("status", &out), 3) << what << ": " << out;
  }
};

// What the other user plants at the pid file's names in /tmp: root neither
// writes through it nor is misled or held by it, whether the kernel lets
// root follow the other's link there (fs.protected_symlinks 0) or not (1).
TEST_F(InitScriptOtherUserTest, PlantedPidFilesNeitherWrittenNorBelieved) {
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(kt::WriteFile(victim, "root's own\n"));
  struct Plant {
    const char* what;
    std::string command;
  } plants[] = {
      {"links to a root file", "ln -s " + victim + " /tmp/korvo.pid && ln -s " + victim +
                                   " /tmp/korvo.pid.new"},
      {"a link to a directory", "mkdir " + other_ + "/d && ln -s " + other_ + "/d /tmp/korvo.pid"},
      {"a FIFO", "mkfifo -m 0666 /tmp/korvo.pid"},
  };
  const bool links_protected = Setting("protected_symlinks") != 0;
  for (const Plant& plant : plants) {
    ASSERT_EQ(Other(plant.command), 0) << plant.what;
    if (plant.what == plants[0].what) {
      int fd = open("/tmp/korvo.pid", O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(fd >= 0, !links_protected)
          << "fs.protected_symlinks is " << Setting("protected_symlinks");
      if (fd >= 0) close(fd);
    }
    StartStatusStop(plant.what);
    EXPECT_EQ(kt::ReadFile(victim), "root's own\n") << plant.what << ": written through a link";
    EXPECT_EQ(system(("rm -rf /tmp/korvo.pid /tmp/korvo.pid.new " + other_ + "/d").c_str()), 0);
  }
}

// The other user runs this very script with options of their own: their
// respawn loop, and its pid file in /tmp, are not root's service.
TEST_F(InitScriptOtherUserTest, AnotherUsersLoopIsNotRoots) {
  ASSERT_EQ(Other("printf '#!/bin/sh\\nexec sleep 300\\n' > " + other_ + "/fake && "
                  "chmod 755 " + other_ + "/fake && "
                  "printf 'KORVO_BIN=" + other_ + "/fake\\nKORVO_CONFIG_DIR=" + other_ + "/state\\n' "
                  "> " + other_ + "/defaults"),
            0);
  std::string out;
  ASSERT_EQ(Other("KORVO_DEFAULTS=" + other_ + "/defaults sh " + script_ + " start", &out), 0) << out;
  std::vector<pid_t> theirs = OtherLoops();
  ASSERT_EQ(theirs.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat("/tmp/korvo.pid", &st), 0);
  ASSERT_EQ(st.st_uid, 65534u);

  EXPECT_EQ(Run("status", &out), 3) << out;
  StartStatusStop("beside another user's loop");
  EXPECT_TRUE(Alive(theirs[0])) << "root's stop ended another user's loop";
}

// An options file root does not alone control names the program root runs:
// it is ignored, with one line, and its program never runs. The firmware's
// link leads to /tmp, where the other user made the file first: with
// fs.protected_regular at 0 root's write goes into their file, which they
// still own; at 1 or 2 the kernel refuses it, and their text stays. Either
// way the script ignores the file.
TEST_F(InitScriptOtherUserTest, OptionsFileOthersControlIsIgnored) {
  ASSERT_EQ(Other("printf '#!/bin/sh\\ntouch " + other_ + "/ran\\nexec sleep 300\\n' > " + other_ + "/evil"
                  " && chmod 755 " + other_ + "/evil"),
            0);
  const std::string opts = "KORVO_BIN=" + other_ + "/evil\nKORVO_PIDFILE=" + dir_ + "/korvo.pid\n";
  const bool regular_protected = Setting("protected_regular") != 0;
  struct Case {
    const char* what;
    std::string plant;  // as the other user
    bool root_writes;   // then the firmware (root) writes it
    mode_t mode;        // root's own file: its mode
  } cases[] = {
      {"the other user's, with their text", "printf '" + opts + "' > /tmp/korvo.options", false, 0},
      {"the other user's, made first, then written by root", "touch /tmp/korvo.options", true, 0},
      {"root's, writable by others", "", true, 0666},
  };
  ASSERT_EQ(unlink((dir_ + "/defaults").c_str()), 0);
  ASSERT_EQ(symlink("/tmp/korvo.options", (dir_ + "/defaults").c_str()), 0);
  for (const Case& c : cases) {
    if (!c.plant.empty()) {
      ASSERT_EQ(Other(c.plant), 0) << c.what;
    }
    if (c.root_writes) {
      bool theirs = !c.plant.empty();
      EXPECT_EQ(kt::WriteFile("/tmp/korvo.options", opts), !(theirs && regular_protected))
          << c.what << ": fs.protected_regular is " << Setting("protected_regular");
    }
    if (c.mode != 0) {
      ASSERT_EQ(chmod("/tmp/korvo.options", c.mode), 0);
    }
    std::string out;
    Run("start", &out);
    EXPECT_EQ(kt::CountOf(out, "korvo: options file " + dir_ + "/defaults ignored"), 1)
        << c.what << ": " << out;
    EXPECT_NE(access((other_ + "/ran").c_str(), F_OK), 0) << c.what << ": root ran the other's program";
    Run("stop", &out);
    unlink("/tmp/korvo.options");
  }
}

// Another user holds the lock file and both names of the pid file (touch
// /tmp/korvo_proc.lock; mkdir /tmp/korvo.pid): korvo runs without the guard,
// and no pid file can be written. The script finds its loop in /proc: root
// still runs one loop and one korvo, however many starts, two at once among
// them, and stop ends them.
TEST_F(InitScriptOtherUserTest, OneKorvoWhateverTheOtherUserHolds) {
  struct Case {
    const char* what;
    std::string plant;  // as the other user
  } cases[] = {
      {"nothing held", ""},
      {"the lock file and both pid file names held",
       "touch /tmp/korvo_proc.lock && mkdir /tmp/korvo.pid"},
  };
  for (const Case& c : cases) {
    if (!c.plant.empty()) {
      ASSERT_EQ(Other(c.plant), 0) << c.what;
    }
    kt::Proc starts[] = {RunInBackground("start"), RunInBackground("start")};
    for (kt::Proc& start : starts) {
      EXPECT_EQ(kt::WaitExit(start, 60000), 0) << c.what << ": " << start.output.Text();
      EXPECT_NE(start.output.Text().find("korvo started (pid "), std::string::npos)
          << c.what << ": " << start.output.Text();
    }
    EXPECT_TRUE(WaitFor([&] { return Loops().size() == 1; }, 5000))
        << c.what << ": " << Loops().size() << " respawn loops";
    pid_t korvo = 0;
    ASSERT_TRUE(WaitFor([&] { return (korvo = Korvo()) > 0; }, 5000)) << c.what;
    std::string out;
    EXPECT_EQ(Run("start", &out), 0) << c.what << ": " << out;
    EXPECT_NE(out.find("already running (pid " + std::to_string(korvo) + ")"), std::string::npos)
        << c.what << ": " << out;
    EXPECT_EQ(Loops().size(), 1u) << c.what << ": a further start made another loop";
    EXPECT_EQ(Run("status", &out), 0) << c.what << ": " << out;
    EXPECT_NE(out.find("korvo is running (pid " + std::to_string(korvo)), std::string::npos)
        << c.what << ": " << out;
    EXPECT_EQ(Run("stop", &out), 0) << c.what << ": " << out;
    EXPECT_TRUE(Loops().empty()) << c.what;
    EXPECT_FALSE(Alive(korvo)) << c.what;
    EXPECT_EQ(Run("status", &out), 3) << c.what << ": " << out;
    EXPECT_EQ(system("rm -rf /tmp/korvo.pid /tmp/korvo_proc.lock"), 0);
  }
  EXPECT_NE(Syslog().find("status and stop look for korvo in /proc"), std::string::npos) << Syslog();
}

// Loops an earlier copy of the script left at its path, each with its korvo
// (as starts did while no pid file could be written): stop ends every one.
TEST_F(InitScriptOtherUserTest, StopEndsEveryLoopAndKorvo) {
  ASSERT_EQ(Other("touch /tmp/korvo_proc.lock && mkdir /tmp/korvo.pid"), 0);
  const std::string real = kt::ReadFile(script_);
  ASSERT_TRUE(kt::WriteFile(script_, "while :; do\n  " + bin_ + " -config_dir=" + dir_ +
                                         "/state -sleep=0 -mac_string=AABBCCDDEEFF -streams= "
                                         "-enable_http=0 < /dev/null &\n  wait $!\n  sleep 2\n"
                                         "done\n"));
  std::vector<kt::Proc> earlier;
  for (int i = 0; i < 2; ++i) {
    earlier.push_back(kt::Spawn(shell_, {"-c", "exec sh " + script_ + " respawn"}, dir_, Env()));
  }
  ASSERT_TRUE(WaitFor([&] {
    std::vector<pid_t> loops = Loops();
    return loops.size() == 2 && Children(loops[0]).size() == 1 && Children(loops[1]).size() == 1;
  }, 10000)) << Loops().size() << " loops";
  std::vector<pid_t> all = Loops();
  for (pid_t loop : Loops()) all.push_back(Children(loop)[0]);
  std::vector<std::vector<std::string>> args;
  for (pid_t pid : all) args.push_back(Args(pid));
  // The script as it is now, in the place of the running copy's file.
  ASSERT_TRUE(kt::WriteFile(kit_ + "/korvo.init.new", real));
  ASSERT_EQ(rename((kit_ + "/korvo.init.new").c_str(), script_.c_str()), 0);

  std::string out;
  EXPECT_EQ(Run("stop", &out), 0) << out;
  for (pid_t pid : all) EXPECT_FALSE(Alive(pid)) << pid << " still runs";
  EXPECT_EQ(Run("status", &out), 3) << out;
  // Whatever a failed stop left (korvos whose loop ended are no loop's
  // children, so TearDown would not find them).
  for (size_t i = 0; i < all.size(); ++i) {
    if (Alive(all[i]) && Args(all[i]) == args[i]) kill(all[i], SIGKILL);
  }
  for (kt::Proc& p : earlier) kt::Kill(p);
}

}  // namespace

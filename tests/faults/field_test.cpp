// The service binary started the ways the field starts it: by an init system
// with standard descriptors closed, with SIGPIPE ignored, with descriptors
// running out, and over identifier files that are not plain files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "rig.h"

namespace {

// The service binary started as the field starts it, its output (whatever of
// descriptors 1 and 2 stays open) drained; killed when it goes out of scope.
struct Field {
  kt::Proc proc;

  ~Field() { kt::Kill(proc); }
  bool Start(const std::vector<std::string>& args, const std::string& dir,
             const std::vector<std::string>& env, const kt::ExecSetup& how) {
    proc = kt::StartKorvo(args, dir, env, &how);
    return proc.pid > 0;
  }
  // Its exit code (128 + the signal that ended it), or -1 while it still
  // runs after timeout_ms.
  int Wait(int timeout_ms) { return kt::WaitExit(proc, timeout_ms); }
};

// The service's usual arguments against the rig's cloud: n channels on the
// rig camera, debug lines on (the most output there can be).
std::vector<std::string> Args(const kt::Device& s, int n, const std::string& dir,
                              const std::vector<std::string>& extra = {}) {
  std::string streams;
  for (int k = 1; k <= n; ++k) {
    if (k > 1) streams += ",";
    streams += "rtsp://127.0.0.1:" + std::to_string(s.camera.port()) + "/ch" + std::to_string(k);
  }
  std::vector<std::string> a = {"-sleep=0", std::string("-mac_string=") + kt::kCloudId,
                                "-enable_http=0", "-config_dir=" + dir, "-enable_debug=1",
                                "-streams=" + streams};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::string ExpectedRegister(int k) {
  return "REGISTER={\"cloudid\":\"" + kt::ChannelId(k) +
         "\",\"login\":\"\",\"password\":\"\",\"uri\":\"/ch" + std::to_string(k) +
         "\",\"model\":\"\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}";
}

// The relay stops its keep-alives (a packet arriving mid-session would be
// relayed to the camera), then channel 1 carries 256 KiB each way, intact.
void ExpectIntactSessionWithoutKeepAlives(kt::Device& s, int seed) {
  s.relay.SetKeepAlive(0);
  usleep(1500 * 1000);  // the channel reads the last packet (one receive a second)
  rig::Session ss;
  ASSERT_TRUE(rig::OpenSession(s, 1, &ss));
  rig::Flow fl = rig::Exchange(ss, 256 * 1024, seed);
  EXPECT_TRUE(fl.intact) << fl.error;
}

std::string FdTarget(pid_t pid, int fd) {
  char buf[256];
  std::string p = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : "";
}

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

// Started with standard descriptors closed, the service holds /dev/null on
// them: REGISTER messages arrive byte for byte, no log line reaches a cloud
// connection or the lock file, and a relayed stream is unchanged.
TEST(Field, ClosedStandardDescriptors) {
  const ClosedCase cases[] = {
      {"0<&- 1>&- 2>&-", {0, 1, 2}},
      {"2>&-", {2}},
      {"0<&-", {0}},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    kt::Device s;
    ASSERT_TRUE(s.StartCloud());
    s.relay.SetKeepAlive(300);
    std::string dir = kt::MakeTempDir();
    struct stat st;
    off_t lock_before = stat("/tmp/korvo_proc.lock", &st) == 0 ? st.st_size : 0;
    Field f;
    kt::ExecSetup how;
    how.closed = c.closed;
    ASSERT_TRUE(f.Start(Args(s, 2, dir), dir, {}, how));
    ASSERT_TRUE(s.WaitRegistered(1, 1)) << f.proc.output.Text();
    ASSERT_TRUE(s.WaitRegistered(2, 1));
    for (int fd : c.closed) EXPECT_EQ(FdTarget(f.proc.pid, fd), "/dev/null") << fd;
    std::vector<fakes::Registration> h = s.relay.History();
    ASSERT_GE(h.size(), 2u);
    for (const fakes::Registration& r : h) {
      int k = r.cloudid == kt::ChannelId(1) ? 1 : 2;
      EXPECT_EQ(r.raw, ExpectedRegister(k));
    }
    usleep(1500 * 1000);  // keep-alive packets answered, their log lines written
    ASSERT_NO_FATAL_FAILURE(ExpectIntactSessionWithoutKeepAlives(s, 11));
    for (const fakes::Registration& r : s.relay.History()) {
      std::string after = s.relay.Received(r.connection);
      EXPECT_EQ(after.find("[KORVO]"), std::string::npos) << after;
      EXPECT_EQ(after.find_first_not_of("ok"), std::string::npos) << after;
    }
    ASSERT_EQ(stat("/tmp/korvo_proc.lock", &st), 0);
    EXPECT_EQ(st.st_size, lock_before) << "log lines went into the lock file";
    // Where standard error stayed open, the log still reaches it.
    bool err_open = true;
    for (int fd : c.closed) err_open = err_open && fd != 2;
    if (err_open) {
      EXPECT_NE(f.proc.output.Text().find("connect success"), std::string::npos);
    }
  }
}

// Standard output and error a pipe that is full and never read, as when the
// logger the init script pipes them to hangs: the channels register, answer
// keep-alives and relay a stream all the same (log lines are dropped, never
// waited for), and what did reach the pipe is whole lines, with one that says
// how many were dropped.
TEST(Field, StuckLogReader) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Filled through a non-blocking description of the test's own: the one the
  // service inherits stays blocking, as a shell gives it.
  std::string own = "/proc/self/fd/" + std::to_string(fds[1]);
  int nb = open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(nb, 0);
  std::string filler(4096, '.');
  filler.back() = '\n';
  while (write(nb, filler.data(), filler.size()) > 0) {
  }
  char c = '\n';
  while (write(nb, &c, 1) == 1) {
  }
  close(nb);
  kt::Device s;
  ASSERT_TRUE(s.StartCloud());
  s.relay.SetKeepAlive(200);
  std::string dir = kt::MakeTempDir();
  Field f;
  kt::ExecSetup how;
  how.output = fds[1];
  // Unknown options of 40 KiB each, echoed back in one line each at start:
  // more than the service keeps waiting in memory, so lines are dropped.
  std::vector<std::string> args = Args(s, 2, dir);
  for (char c : {'p', 'q', 'r', 's'}) args.push_back("-" + std::string(40 * 1024, c));
  ASSERT_TRUE(f.Start(args, dir, {}, how));
  close(fds[1]);
  EXPECT_TRUE(s.WaitRegistered(1, 1, 30000));
  EXPECT_TRUE(s.WaitRegistered(2, 1, 30000));
  int conn = s.relay.CurrentConnection(kt::ChannelId(2));
  EXPECT_TRUE(kt::WaitUntil([&] { return s.relay.OkReplies(conn) >= 3; }, 20000))
      << "keep-alives unanswered";
  ASSERT_NO_FATAL_FAILURE(ExpectIntactSessionWithoutKeepAlives(s, 21));
  EXPECT_TRUE(s.WaitRegistered(1, 2, 30000)) << "the channel came back after the relay";
  // The reader comes back: what the service wrote meanwhile is whole lines,
  // and lines flow again.
  std::string got;
  char buf[65536];
  int fl = fcntl(fds[0], F_GETFL);
  fcntl(fds[0], F_SETFL, fl | O_NONBLOCK);
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  s.relay.SetKeepAlive(200);
  EXPECT_TRUE(kt::WaitUntil(
      [&] {
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
        return got.find("Recive ACK Packet") != std::string::npos;
      },
      20000))
      << "no log line once the pipe was read again";
  // The lines dropped meanwhile are said, with their count.
  EXPECT_TRUE(std::regex_search(
      got, std::regex(R"(\n\[KORVO\]F:LogWriter, L:\d+, [1-9]\d* log lines dropped: output too slow\n)")))
      << got.substr(got.find_first_not_of(".\n"), 3000);
  size_t pos = got.find_first_not_of(".\n");
  while (pos != std::string::npos && pos < got.size()) {
    size_t end = got.find('\n', pos);
    if (end == std::string::npos) break;  // the line being written as we read
    std::string line = got.substr(pos, end - pos);
    EXPECT_EQ(line.compare(0, 9, "[KORVO]F:"), 0) << "not a whole line: " << line;
    pos = end + 1;
  }
  close(fds[0]);
}

// Standard output and error a terminal that takes nothing: a pseudo-terminal
// nobody reads (filled before the start), or one stopped by flow control, as
// a serial console stopped by its peer. 16 channels register and go on
// answering keep-alives (the lines the terminal cannot take are dropped);
// once the terminal is read or started again, lines flow again.
TEST(Field, StoppedConsole) {
  enum Block { kFullUnread, kStopped };
  struct Case {
    const char* name;
    Block block;
  } cases[] = {{"pseudo-terminal full, never read", kFullUnread},
               {"terminal stopped by flow control", kStopped}};
  const int kChannels = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    if (c.block == kFullUnread) {
      // Filled through a non-blocking description of the test's own: the
      // one the service inherits stays blocking, as a login shell gives it.
      int nb = open(ptsname(master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(nb, 0);
      std::string filler(64, '.');
      filler.back() = '\n';
      while (write(nb, filler.data(), filler.size()) > 0) {
      }
      close(nb);
    } else {
      ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    }
    kt::Device s;
    ASSERT_TRUE(s.StartCloud());
    s.relay.SetKeepAlive(200);
    std::string dir = kt::MakeTempDir();
    Field f;
    kt::ExecSetup how;
    how.output = slave;
    ASSERT_TRUE(f.Start(Args(s, kChannels, dir), dir, {}, how));
    bool going = true;  // after one failure, the case's other waits are left out
    for (int k = 1; going && k <= kChannels; ++k) {
      going = s.WaitRegistered(k, 1, 30000);
      EXPECT_TRUE(going) << "channel " << k << " never registered";
    }
    for (int k = 1; going && k <= kChannels; ++k) {
      int conn = s.relay.CurrentConnection(kt::ChannelId(k));
      going = kt::WaitUntil([&] { return s.relay.OkReplies(conn) >= 5; }, 20000);
      EXPECT_TRUE(going) << "keep-alives of channel " << k << " unanswered";
    }
    // The terminal takes output again.
    if (c.block == kStopped) {
      ASSERT_EQ(tcflow(slave, TCOON), 0);
    }
    int fl = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, fl | O_NONBLOCK);
    std::string got;
    char buf[65536];
    EXPECT_TRUE(kt::WaitUntil(
        [&] {
          for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
            got.append(buf, (size_t)n);
            if (got.size() > (1u << 20)) got.erase(0, got.size() - 65536);
          }
          return got.find("Recive ACK Packet") != std::string::npos;
        },
        20000))
        << "no log line once the terminal took output again";
    kt::Kill(f.proc);
    close(slave);
    close(master);
  }
}

// A hardware-information command that prints two lines and then writes for
// ever is read no further than its second line, whether the service was
// started with SIGPIPE ignored, blocked or neither: with a serial start-up
// reaches the balancer and registers; without, it ends with status 1.
TEST(Field, SerialCommandThatKeepsWriting) {
  struct Case {
    const char* name;
    const char* second_line;
    bool sigpipe_ignored;
    bool sigpipe_blocked;
  } cases[] = {
      {"serial, SIGPIPE ignored", "SN-QCCRR7Q7CSN0042X99-v1", true, false},
      {"serial, SIGPIPE default", "SN-QCCRR7Q7CSN0042X99-v1", false, false},
      {"no serial, SIGPIPE ignored", "no serial here", true, false},
      {"no serial, SIGPIPE default", "no serial here", false, false},
      {"no serial, SIGPIPE blocked", "no serial here", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bin = kt::MakeTempDir();
    std::string stub = bin + "/prtHardInfo";
    ASSERT_TRUE(kt::WriteFile(stub, std::string("#!/bin/sh\n") + "echo $$ > " + bin +
                                        "/pid\n"
                                        "echo 'Hardware'\n"
                                        "echo '" + c.second_line + "'\n"
                                        "while :; do echo filler; done\n"));
    chmod(stub.c_str(), 0755);
    std::string path = "PATH=" + bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    kt::Device s;
    ASSERT_TRUE(s.StartCloud());
    std::string dir = kt::MakeTempDir();
    Field f;
    kt::ExecSetup how;
    how.sigpipe_ignored = c.sigpipe_ignored;
    if (c.sigpipe_blocked) how.blocked = {SIGPIPE};
    ASSERT_TRUE(f.Start(Args(s, 1, dir, {"-enable_ezviz=1"}), dir, {path}, how));
    bool has_serial = strstr(c.second_line, "CCRR") != nullptr;
    if (has_serial) {
      EXPECT_TRUE(s.relay.WaitRegistrations("SN0042X99/1", 1, 20000)) << f.proc.output.Text();
    } else {
      EXPECT_EQ(f.Wait(30000), 1) << "start-up held by the command\n" << f.proc.output.Text();
      EXPECT_NE(f.proc.output.Text().find("[KORVO]F:main, L:"), std::string::npos);
      EXPECT_NE(f.proc.output.Text().find(", Parse EZID error\n"), std::string::npos) << f.proc.output.Text();
      EXPECT_EQ(s.balancer.Requests().size(), 0u);
    }
    // A command left writing (the fault) holds the output pipe: end it.
    pid_t stub_pid = atoi(kt::ReadFile(bin + "/pid").c_str());
    bool left = stub_pid > 0 &&
                kt::ReadFile("/proc/" + std::to_string(stub_pid) + "/cmdline").find("prtHardInfo") !=
                    std::string::npos;
    EXPECT_FALSE(left) << "the command was left running";
    if (left) kill(stub_pid, SIGKILL);
  }
}

// A hardware-information command that would hold start-up for good: it
// hangs after the serial, leaves a child holding its output, or ignores
// SIGPIPE and keeps writing. A command still running is waited for (slow
// flash at boot: a second line printed in two parts 8 s apart is one line);
// one that has exited is done after a short grace, even while its child
// holds the pipe: start-up goes on, or ends so its starter tries again,
// within 15 s. What came is the output: a serial registers, none ends
// start-up with "Parse EZID error". The command and what it left in its
// process group are ended.
TEST(Field, HungSerialCommand) {
  const std::string serial_line = "SN-QCCRR7Q7CSN0042X99-v1";
  struct Case {
    const char* name;
    std::string script;  // after "echo $$ > pid" and the first line
    bool registers;
  } cases[] = {
      {"hangs after the serial", "echo '" + serial_line + "'\nexec sleep 1000\n", true},
      {"a child holds the output, no serial", "sleep 1000 &\necho $! > child\nexit 0\n", false},
      {"a child holds the output after the serial",
       "echo '" + serial_line + "'\nsleep 1000 &\necho $! > child\nexit 0\n", true},
      {"a child holds the output after a serial with no line end",
       "printf '" + serial_line + "'\nsleep 1000 &\necho $! > child\nexit 0\n", true},
      {"the second line in two parts, 8 s apart",
       "printf 'SN-QCCRR7Q7CSN0042'\nsleep 8\necho 'X99-v1'\nexec sleep 1000\n", true},
      {"SIGPIPE ignored, keeps writing",
       "trap '' PIPE\necho '" + serial_line + "'\nwhile :; do echo filler || :; done\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bin = kt::MakeTempDir();
    ASSERT_TRUE(kt::WriteFile(bin + "/prtHardInfo", "#!/bin/sh\ncd '" + bin +
                                                        "'\necho $$ > pid\necho Hardware\n" +
                                                        c.script));
    chmod((bin + "/prtHardInfo").c_str(), 0755);
    std::string path = "PATH=" + bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    kt::Device s;
    ASSERT_TRUE(s.StartCloud());
    std::string dir = kt::MakeTempDir();
    Field f;
    kt::ExecSetup how;
    ASSERT_TRUE(f.Start(Args(s, 1, dir, {"-enable_ezviz=1"}), dir, {path}, how));
    if (c.registers) {
      EXPECT_TRUE(s.relay.WaitRegistrations("SN0042X99/1", 1, 30000)) << f.proc.output.Text();
      EXPECT_EQ(s.relay.Registrations(), s.relay.Registrations("SN0042X99/1"))
          << "one identity, the whole serial";
    } else {
      EXPECT_EQ(f.Wait(15000), 1) << "start-up held by the command\n" << f.proc.output.Text();
      EXPECT_NE(f.proc.output.Text().find(", Parse EZID error\n"), std::string::npos)
          << f.proc.output.Text();
    }
    // Neither the command nor its child is left (a zombie has no command line).
    for (const char* name : {"pid", "child"}) {
      pid_t pid = atoi(kt::ReadFile(bin + "/" + name).c_str());
      if (pid <= 0) continue;
      std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
      bool gone = kt::WaitUntil([&] { return kt::ReadFile(cmdline).empty(); }, 10000);
      EXPECT_TRUE(gone) << name << " left running";
      if (!gone) kill(pid, SIGKILL);
    }
  }
}

// Ways a starter can leave the process that once kept it from working as it
// should, each through the binary: a umask that would make the lock file
// unopenable, a configuration directory so long that the state files' paths
// would be cut inside its name (and one whose paths just fit whole), stop
// signals ignored or blocked. SIGTERM ends it however it was left; SIGINT
// and SIGHUP ignored stay ignored (nohup, a script's "korvo &"), which the
// SIGTERM sent after them shows: a signal that ended it would be the one in
// its exit status (the lower number is delivered first should both be
// pending).
TEST(Field, StartConditions) {
  struct Case {
    const char* name;
    int umask;
    std::vector<int> ignored, blocked;
    int dir_len;      // configuration directory of exactly this many characters (0: any)
    std::vector<int> send;  // signals sent in turn once the channel registered
    int exit_status;  // -1: keeps running
  } cases[] = {
      {"umask 0777: the lock file is 0600 and guards", 0777, {}, {}, 0, {}, -1},
      {"config_dir 255 characters: refused", -1, {}, {}, 255, {}, 1},
      {"config_dir 242 characters: fits", -1, {}, {}, 242, {}, -1},
      {"SIGTERM ignored and blocked: ends", -1, {SIGTERM}, {SIGTERM}, 0, {SIGTERM}, 128 + SIGTERM},
      {"SIGINT ignored and blocked (korvo &): stays ignored", -1, {SIGINT}, {SIGINT}, 0,
       {SIGINT, SIGTERM}, 128 + SIGTERM},
      {"SIGHUP ignored (nohup): stays ignored", -1, {SIGHUP}, {}, 0, {SIGHUP, SIGTERM},
       128 + SIGTERM},
      {"SIGINT blocked: unblocked, ends", -1, {}, {SIGINT}, 0, {SIGINT}, 128 + SIGINT},
      {"SIGHUP blocked: unblocked, ends", -1, {}, {SIGHUP}, 0, {SIGHUP}, 128 + SIGHUP},
  };
  const char* kLock = "/tmp/korvo_proc.lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kt::Device s;
    ASSERT_TRUE(s.StartCloud());
    std::string base = kt::MakeTempDir();
    std::string dir = c.dir_len > 0 ? kt::MakeDirOfLength(base, c.dir_len, 0700) : base;
    ASSERT_EQ((int)dir.size(), c.dir_len > 0 ? c.dir_len : (int)base.size());
    std::string saved = base + "/lock.saved";
    bool moved = c.umask >= 0 && rename(kLock, saved.c_str()) == 0;
    Field f;
    kt::ExecSetup how;
    how.umask = c.umask;
    how.ignored = c.ignored;
    how.blocked = c.blocked;
    ASSERT_TRUE(f.Start(Args(s, 1, dir), base, {}, how));
    if (c.exit_status == 1) {
      EXPECT_EQ(f.Wait(20000), 1) << f.proc.output.Text();
      std::string log = f.proc.output.Text();
      EXPECT_EQ(kt::CountOf(log, "config_dir too long (" + std::to_string(c.dir_len) +
                                     " characters)"),
                1)
          << log;
      EXPECT_EQ(s.balancer.Requests().size(), 0u);
      // Nothing written anywhere below the temporary directory, under any name.
      EXPECT_EQ(kt::FilesBelow(base).size(), 0u) << "a state file was written under a cut name";
    } else {
      ASSERT_TRUE(s.WaitRegistered(1, 1)) << f.proc.output.Text();
    }
    if (c.umask >= 0) {
      struct stat st;
      ASSERT_EQ(stat(kLock, &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      Field second;
      ASSERT_TRUE(second.Start(Args(s, 1, dir), base, {}, how));
      EXPECT_EQ(second.Wait(20000), 1) << "a second copy ran beside the first";
      EXPECT_NE(second.proc.output.Text().find("The process has runing,exit..."), std::string::npos);
    }
    if (c.dir_len > 0 && c.exit_status == -1) {
      EXPECT_TRUE(kt::WaitUntil([&] { return access((dir + "/status.cloud").c_str(), F_OK) == 0; },
                                20000))
          << "no status file in a directory that fits";
    }
    for (int sig : c.send) ASSERT_EQ(kill(f.proc.pid, sig), 0);
    if (!c.send.empty()) {
      EXPECT_EQ(f.Wait(10000), c.exit_status) << "ended by another signal, or not";
    }
    kt::Kill(f.proc);
    if (c.umask >= 0) {
      unlink(kLock);
      if (moved) rename(saved.c_str(), kLock);
    }
  }
}

// With descriptors exhausted no socket can be made: the identifier request
// pauses a second between attempts instead of spinning. Figures over 4 s.
TEST(Field, NoSocketForTheIdentifierRequest) {
  // qemu-user loads its own libraries and holds descriptors of its own inside
  // the service's process: with four it cannot even start.
  if (kt::KorvoEmulated()) GTEST_SKIP() << "needs the service to run natively";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtime is a shared library of its own: with four
  // descriptors the service cannot even be loaded. A CPU figure anyway.
  GTEST_SKIP() << "native build only";
#endif
  kt::Device s;
  ASSERT_TRUE(s.StartCloud());
  std::string dir = kt::MakeTempDir();
  Field f;
  kt::ExecSetup how;
  how.nofile = 4;  // 0-2 and the lock file: nothing left for a socket
  // A mac_string of bad length and no stored identifier (the file is tried
  // ten times, 1 s apart): a new identifier is asked from the balancer.
  ASSERT_TRUE(f.Start(Args(s, 1, dir, {"-mac_string=short1"}), dir, {}, how));
  ASSERT_TRUE(f.proc.output.WaitFor("create socket error", 30000)) << f.proc.output.Text();
  kt::Sample a = kt::Measure(f.proc.pid);
  int lines_a = f.proc.output.Count("create socket error");
  usleep(4000 * 1000);
  kt::Sample b = kt::Measure(f.proc.pid);
  int lines = f.proc.output.Count("create socket error") - lines_a;
  long ticks = b.cpu_ticks - a.cpu_ticks;
  printf("no socket, 4 s: %d \"create socket error\" lines, %ld CPU ticks (%ld/s)\n", lines,
         ticks, sysconf(_SC_CLK_TCK));
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, 6) << "one attempt a second";
  EXPECT_LT(ticks, sysconf(_SC_CLK_TCK)) << "well under a second of CPU in 4 s";
  EXPECT_EQ(s.balancer.Requests().size(), 0u);
}

}  // namespace

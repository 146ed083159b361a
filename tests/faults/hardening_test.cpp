// Hardening of the running service, each point against the real binary:
// descriptors close-on-exec, SIGPIPE ignored, files created with the least
// permissions that work whatever the umask, no password in any log line, and
// a hardware-information command that the environment cannot steer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rig.h"

namespace {

// Octal "flags:" of /proc/<pid>/fdinfo/<fd>; -1 when unreadable.
long FdFlags(pid_t pid, const std::string& fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "flags:") == 0) return strtol(line.c_str() + 6, nullptr, 8);
  return -1;
}

std::vector<std::string> FdNames(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

std::string Link(pid_t pid, const std::string& fd) {
  char buf[512];
  std::string p = "/proc/" + std::to_string(pid) + "/fd/" + fd;
  ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Descriptors this test process holds without close-on-exec: the service
// inherits them from here (the dev lock, the runner's pipes), not its own.
bool Inherited(pid_t service, const std::string& fd) {
  long mine = FdFlags(getpid(), fd);
  return mine >= 0 && (mine & 02000000) == 0 && Link(getpid(), fd) == Link(service, fd);
}

// Every descriptor but standard input, output and error carries close-on-exec
// while the service holds its lock, channels, a relay and the HTTP listener.
TEST(Hardening, EveryDescriptorIsCloseOnExec) {
  kt::Device s;
  ASSERT_TRUE(s.StartCloud());
  int http = kt::FreePort();
  ASSERT_TRUE(s.Launch(2, {"-enable_http=1", "-http_port=" + std::to_string(http)}));
  ASSERT_TRUE(s.WaitRegistered(1, 1));
  ASSERT_TRUE(s.WaitRegistered(2, 1));
  rig::Session ss;
  ASSERT_TRUE(rig::OpenSession(s, 1, &ss));  // a relay: cloud and camera sockets
  ASSERT_TRUE(s.proc.output.WaitFor("Start Working Chanel Online", 5000));
  usleep(2500 * 1000);  // the HTTP listener opens after the status thread
  std::vector<int> ports = kt::ListeningPorts(s.proc.pid);
  ASSERT_NE(std::find(ports.begin(), ports.end(), http), ports.end());
  int checked = 0;
  for (const std::string& fd : FdNames(s.proc.pid)) {
    if (fd == "0" || fd == "1" || fd == "2" || Inherited(s.proc.pid, fd)) continue;
    long flags = FdFlags(s.proc.pid, fd);
    ASSERT_GE(flags, 0) << fd;
    EXPECT_NE(flags & 02000000, 0) << "fd " << fd << " -> " << Link(s.proc.pid, fd)
                                   << " lacks close-on-exec";
    ++checked;
  }
  EXPECT_GE(checked, 5) << "lock, channel 2, the relay pair of channel 1, listener";
}

// SIGPIPE is ignored: a write to a vanished peer fails that write only.
TEST(Hardening, SigpipeIsIgnored) {
  kt::Device s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(1));
  ASSERT_TRUE(s.WaitRegistered(1, 1));
  std::ifstream in("/proc/" + std::to_string(s.proc.pid) + "/status");
  std::string line;
  unsigned long long ign = 0;
  while (std::getline(in, line))
    if (line.compare(0, 7, "SigIgn:") == 0) ign = strtoull(line.c_str() + 7, nullptr, 16);
  EXPECT_NE(ign & (1ull << (SIGPIPE - 1)), 0u);
}

// With a umask of 0, the identifier file is writable by its owner alone and
// the status file (camera passwords) readable by its owner alone.
TEST(Hardening, FilesGetLeastPermissions) {
  kt::Device s;
  ASSERT_TRUE(s.StartCloud());
  mode_t old = umask(0);
  // A mac_string of bad length and no stored identifier: a new identifier
  // comes from the balancer (after the file's ten tries) and is stored in the
  // identifier file.
  bool launched = s.Launch(1, {"-mac_string=short1"});
  umask(old);
  ASSERT_TRUE(launched);
  std::string id_file = s.dir + "/cloud.id";
  std::string status_file = s.dir + "/status.cloud";
  ASSERT_TRUE(s.proc.output.WaitFor("Service recive CloudID", 40000)) << s.proc.output.Text();
  for (int i = 0; i < 100 && access(status_file.c_str(), F_OK) != 0; ++i) usleep(100 * 1000);
  struct stat st;
  ASSERT_EQ(stat(id_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(status_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file, when this run created it.
  if (stat("/tmp/korvo_proc.lock", &st) == 0 && st.st_mtime >= time(nullptr) - 30 &&
      st.st_ctime >= time(nullptr) - 30) {
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
}

// Camera passwords reach the cloud in the REGISTER message and the status
// document, never a log line: not with debug on, not in any path a channel
// takes (registration, keep-alive, relay, unreachable camera, bad message).
TEST(Hardening, NoPasswordInTheLog) {
  kt::Device s;
  ASSERT_TRUE(s.StartCloud());
  const std::string pw = "Pw0rdSecret";
  std::string cam = "127.0.0.1:" + std::to_string(s.camera.port());
  std::string streams = "-streams=rtsp://admin:" + pw + "@" + cam + "/ch1," +
                        "rtsp://admin:" + pw + "@127.0.0.1," +  // credentials, no port, no path
                        "rtsp://admin:" + pw + "@127.0.0.1:" + std::to_string(kt::FreePort()) +
                        "/dead";
  ASSERT_TRUE(s.Launch(3, {streams, "-enable_http=1", "-http_port=" +
                                                          std::to_string(kt::FreePort())}));
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(s.WaitRegistered(k, 1)) << k;
  s.relay.SetKeepAlive(200);
  usleep(1500 * 1000);
  s.relay.SetKeepAlive(0);
  usleep(2500 * 1000);  // the channel reads the last packets (one receive a second)
  {
    rig::Session ss;
    ASSERT_TRUE(rig::OpenSession(s, 1, &ss));
    ASSERT_TRUE(rig::Exchange(ss, 4096, 5).intact);
  }
  for (int k = 2; k <= 3; ++k) {
    int fd = s.relay.StartSession(kt::ChannelId(k), rig::StartCommand(k), 10000);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(kt::ReadUntilClose(fd, 8000).Ended());
    close(fd);
  }
  ASSERT_TRUE(s.WaitRegistered(1, 2));
  ASSERT_TRUE(s.relay.Send(kt::ChannelId(1), "bad hello " + pw));  // the cloud's own text
  ASSERT_TRUE(s.WaitRegistered(1, 3));
  EXPECT_TRUE(s.proc.output.WaitFor(
      "Connect to Camera Error, please check you stream 127.0.0.1 554", 5000));
  std::string log = s.proc.output.Text();
  // The bad message is echoed back on standard output as the cloud sent it;
  // that is the cloud's text, not the device's secret.
  size_t echoed = log.find("bad hello " + pw);
  if (echoed != std::string::npos) log.erase(echoed, 10 + pw.size());
  EXPECT_EQ(log.find(pw), std::string::npos) << log;
}

// The hardware-information command is found through PATH and nothing else:
// variables that would make the shell run other code, or parse the command
// differently, do not reach it; its descriptors hold nothing of the service's.
TEST(Hardening, SerialCommandCannotBeSteered) {
  std::string bin = kt::MakeTempDir();
  std::string dir = kt::MakeTempDir();
  std::string marker = dir + "/steered";
  std::string evil = bin + "/evil.sh";
  ASSERT_TRUE(kt::WriteFile(evil, "touch " + marker + "\n"));
  std::string stub = bin + "/prtHardInfo";
  ASSERT_TRUE(kt::WriteFile(stub,
                            "#!/bin/sh\n"
                            "env > " + dir + "/env\n"
                            "for f in /proc/$$/fd/*; do readlink \"$f\"; done > " + dir +
                                "/fds\n"
                            "echo 'Hardware'\n"
                            "echo 'SN-QCCRR7Q7CSN0042X99-v1'\n"));
  chmod(stub.c_str(), 0755);
  kt::Device s;
  ASSERT_TRUE(s.StartCloud());
  std::string path = "PATH=" + bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  ASSERT_TRUE(s.Launch(1, {"-enable_ezviz=1"},
                       {path, "BASH_ENV=" + evil, "ENV=" + evil, "IFS=/",
                        "BASH_FUNC_prtHardInfo%%=() { touch " + marker + "; }",
                        "SHELLOPTS=xtrace", "KORVO_KEEP=1"}));
  // The serial (third piece of the "CCRR" field) is the identifier.
  ASSERT_TRUE(s.relay.WaitRegistrations("SN0042X99/1", 1, 20000)) << s.proc.output.Text();
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the environment ran code";
  std::string env = kt::ReadFile(dir + "/env");
  for (const char* gone : {"BASH_ENV=", "\nENV=", "IFS=/", "BASH_FUNC_", "SHELLOPTS="})
    EXPECT_EQ(env.find(gone), std::string::npos) << gone << " reached the command:\n" << env;
  EXPECT_NE(env.find("KORVO_KEEP=1"), std::string::npos) << "other variables stay";
  EXPECT_NE(env.find(bin), std::string::npos) << "PATH stays";
  std::string fds = kt::ReadFile(dir + "/fds");
  EXPECT_EQ(fds.find("korvo_proc.lock"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

}  // namespace

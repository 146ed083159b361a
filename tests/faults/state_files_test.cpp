// The identifier and status files in the layouts cameras use, through the
// service binary: links to a data partition or to RAM, a read-only
// configuration directory, a data partition mounted late, a non-root service
// with writable files in a directory it cannot write, an integrator's file
// mode and group, links planted by another user in a shared sticky
// directory, FIFOs, a flush that fails, identifier files older firmware
// wrote, long configuration directories, and a restart with the cloud away.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rig.h"

namespace {

const uid_t kNobody = 65534;
const char* kSetpriv = "/usr/bin/setpriv";

struct stat Lstat(const std::string& path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool IsLink(const std::string& path) { return S_ISLNK(Lstat(path).st_mode); }

// One layout under test: its directories, the service run in it, and the
// cloud's fakes.
struct Layout {
  kt::Device s;
  std::string base;  // a fresh directory, readable by all
  std::string conf;  // the configuration directory (-config_dir)
  bool as_nobody = false;
  std::vector<std::string> wrapper;  // a host program that starts the service

  // Starts the service with one channel and the rig's identifier, unless
  // extra says otherwise; as the user nobody when as_nobody.
  bool Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "-sleep=0", std::string("-mac_string=") + kt::kCloudId, "-enable_http=0",
        "-config_dir=" + conf, "-enable_debug=1",
        "-streams=rtsp://127.0.0.1:" + std::to_string(s.camera.port()) + "/ch1"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (as_nobody) wrapper = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (!wrapper.empty()) {
      std::vector<std::string> line(wrapper.begin() + 1, wrapper.end());
      for (const std::string& w : kt::KorvoCommand()) line.push_back(w);
      line.insert(line.end(), args.begin(), args.end());
      s.proc = kt::Spawn(wrapper[0], line, conf);
    } else {
      s.proc = kt::StartKorvo(args, conf);
    }
    return s.proc.pid > 0 && s.proc.output.WaitFor("Check ok\n", 20000);
  }
  std::string Log() { return s.proc.output.Text(); }
  // The status file at path holds the document of a registered channel 1.
  bool WaitDocument(const std::string& path, const std::string& id) {
    return kt::WaitUntil(
        [&] {
          std::string doc = kt::ReadFile(path);
          return doc.find("\"cloud_id\":\"" + id + "/1\"") != std::string::npos &&
                 doc.find("\"status\":\"1\"") != std::string::npos;
        },
        30000);
  }
  size_t UuidRequests() {
    size_t n = 0;
    for (const auto& r : s.balancer.ParsedRequests()) n += r.route == "uuid";
    return n;
  }
};

struct Case {
  const char* name;
  std::function<void(Layout&)> run;
};

// The integrator's links: the identifier read through a link to a data
// directory, the status file written through a link to a RAM directory
// (its target not there yet); both stay links.
void IntegratorLinks(Layout& l) {
  std::string data = l.base + "/data", ram = l.base + "/ram";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(ram.c_str(), 0755), 0);
  ASSERT_TRUE(kt::WriteFile(data + "/cloud.id", "linked-id-0001\n"));
  ASSERT_EQ(symlink("../data/cloud.id", (l.conf + "/cloud.id").c_str()), 0);
  ASSERT_EQ(symlink((ram + "/status.cloud").c_str(), (l.conf + "/status.cloud").c_str()), 0);
  ASSERT_TRUE(l.Start({"-enable_mac=0"}));
  ASSERT_TRUE(l.s.relay.WaitRegistrations("linked-id-0001/1", 1, 30000)) << l.Log();
  EXPECT_EQ(l.UuidRequests(), 0u) << "the stored identity is kept";
  EXPECT_TRUE(l.WaitDocument(ram + "/status.cloud", "linked-id-0001"))
      << kt::ReadFile(ram + "/status.cloud");
  EXPECT_EQ(Lstat(ram + "/status.cloud").st_mode & 0777, 0600u);
  EXPECT_TRUE(IsLink(l.conf + "/cloud.id"));
  EXPECT_TRUE(IsLink(l.conf + "/status.cloud"));
  EXPECT_EQ(kt::ReadFile(data + "/cloud.id"), "linked-id-0001\n");
}

// A read-only configuration directory (a read-only root) holding links to a
// writable data directory where neither file exists yet: the new identifier
// and the document land there, and the next start uses the stored identity.
void ReadOnlyConfigWithLinks(Layout& l) {
  std::string data = l.base + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(symlink((data + "/cloud.id").c_str(), (l.conf + "/cloud.id").c_str()), 0);
  ASSERT_EQ(symlink((data + "/status.cloud").c_str(), (l.conf + "/status.cloud").c_str()), 0);
  if (mount(l.conf.c_str(), l.conf.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot mount here (the test runs outside its own mount namespace)";
  int ro = mount(nullptr, l.conf.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{l.conf};
  ASSERT_EQ(ro, 0);
  ASSERT_FALSE(kt::WriteFile(l.conf + "/probe", "x")) << "the directory is read-only";
  l.s.balancer.QueueIds({"ro-root-id-0001"});
  ASSERT_TRUE(l.Start({"-enable_mac=0"}));
  ASSERT_TRUE(l.s.relay.WaitRegistrations("ro-root-id-0001/1", 1, 40000)) << l.Log();
  EXPECT_EQ(kt::ReadFile(data + "/cloud.id"), "ro-root-id-0001\n");
  EXPECT_EQ(Lstat(data + "/cloud.id").st_mode & 0777, 0644u);
  EXPECT_TRUE(l.WaitDocument(data + "/status.cloud", "ro-root-id-0001"));
  EXPECT_EQ(Lstat(data + "/status.cloud").st_mode & 0777, 0600u);
  EXPECT_EQ(l.Log().find("Error write new UUID"), std::string::npos) << l.Log();

  l.s.Kill();
  ASSERT_TRUE(l.Start({"-enable_mac=0"}));
  ASSERT_TRUE(l.s.relay.WaitRegistrations("ro-root-id-0001/1", 2, 30000)) << l.Log();
  EXPECT_EQ(l.UuidRequests(), 1u) << "the same device at the next start";
  EXPECT_TRUE(IsLink(l.conf + "/cloud.id"));
  EXPECT_TRUE(IsLink(l.conf + "/status.cloud"));
}

// The service run as a user of its own, its files writable by it in a
// directory it cannot write: both are written in place.
void NonRootInLockedDirectory(Layout& l) {
  // Another user's service needs a lock file of its own: a private /tmp.
  const char* own = getenv("KORVO_TEST_NETNS");
  if (own == nullptr || std::string(own) != "own")
    GTEST_SKIP() << "needs the private /tmp of tests/isolated.sh";
  if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
  std::string id = l.conf + "/cloud.id", status = l.conf + "/status.cloud";
  ASSERT_TRUE(kt::WriteFile(id, ""));  // no identifier yet: one is stored
  ASSERT_TRUE(kt::WriteFile(status, ""));
  ASSERT_EQ(chmod(status.c_str(), 0600), 0);
  ASSERT_EQ(chown(id.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(status.c_str(), kNobody, kNobody), 0);
  ino_t id_ino = Lstat(id).st_ino, status_ino = Lstat(status).st_ino;
  l.as_nobody = true;
  l.s.balancer.QueueIds({"own-user-id-0001"});
  ASSERT_TRUE(l.Start({"-enable_mac=0"})) << l.Log();
  ASSERT_TRUE(l.s.relay.WaitRegistrations("own-user-id-0001/1", 1, 40000)) << l.Log();
  EXPECT_EQ(Lstat("/proc/" + std::to_string(l.s.proc.pid)).st_uid, kNobody) << "not root";
  EXPECT_EQ(kt::ReadFile(id), "own-user-id-0001\n");
  EXPECT_TRUE(l.WaitDocument(status, "own-user-id-0001")) << kt::ReadFile(status);
  EXPECT_EQ(Lstat(id).st_ino, id_ino);
  EXPECT_EQ(Lstat(status).st_ino, status_ino);
  EXPECT_EQ(Lstat(status).st_uid, kNobody);
}

// An existing status file of the integrator's mode and group (a reader in
// that group, a reader that watches it) keeps mode, group and inode, and its
// watcher sees the document written.
void ExistingStatusFileKept(Layout& l) {
  std::string status = l.conf + "/status.cloud";
  ASSERT_TRUE(kt::WriteFile(status, "old"));
  ASSERT_EQ(chmod(status.c_str(), 0640), 0);
  ASSERT_EQ(chown(status.c_str(), 0, kNobody), 0);
  ino_t ino = Lstat(status).st_ino;
  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(ifd, 0);
  ASSERT_GE(inotify_add_watch(ifd, status.c_str(), IN_CLOSE_WRITE), 0);
  ASSERT_TRUE(l.Start());
  EXPECT_TRUE(l.WaitDocument(status, kt::kCloudId)) << kt::ReadFile(status);
  struct stat st = Lstat(status);
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, kNobody);
  struct pollfd p = {ifd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "the watcher saw no write";
  close(ifd);
}

// Links planted by another user in a sticky directory that every user may
// write: neither followed, their targets untouched. Without the identifier
// start-up waits, telling every 5 s that the file cannot be written (as
// with the kernel's own protection on); with one, the status file is
// never written through the link.
void PlantedLinksInSharedDirectory(Layout& l) {
  ASSERT_EQ(chmod(l.conf.c_str(), 01777), 0);
  std::string victim_id = l.base + "/victim-id", victim_status = l.base + "/victim-status";
  ASSERT_TRUE(kt::WriteFile(victim_id, "planted-identity-01\n"));
  ASSERT_TRUE(kt::WriteFile(victim_status, "keep me"));
  for (const char* name : {"/cloud.id", "/status.cloud"}) {
    std::string link = l.conf + name;
    ASSERT_EQ(symlink((std::string(name) == "/cloud.id" ? victim_id : victim_status).c_str(),
                      link.c_str()),
              0);
    ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_TRUE(l.Start({"-enable_mac=0"}));
  const std::string refused = ", Error write new UUID to file to " + l.conf + "cloud.id";
  EXPECT_TRUE(kt::WaitUntil([&] { return kt::CountOf(l.Log(), refused) >= 2; }, 40000))
      << l.Log();
  EXPECT_EQ(l.s.relay.Registrations("planted-identity-01/1"), 0);
  EXPECT_NE(l.Log().find("CloudID file not found create new UUID"), std::string::npos);
  l.s.Kill();

  ASSERT_TRUE(l.Start());
  ASSERT_TRUE(l.s.WaitRegistered(1, 1)) << l.Log();
  // The status thread starts 2 s after the channels and samples every 5 s:
  // by then it has tried twice.
  usleep(9000 * 1000);
  EXPECT_EQ(kt::ReadFile(victim_id), "planted-identity-01\n");
  EXPECT_EQ(kt::ReadFile(victim_status), "keep me");
  EXPECT_TRUE(IsLink(l.conf + "/cloud.id"));
  EXPECT_TRUE(IsLink(l.conf + "/status.cloud"));
}

// In the same shared directory the service's own links are its own choice:
// followed both ways.
void OwnLinksInSharedDirectory(Layout& l) {
  ASSERT_EQ(chmod(l.conf.c_str(), 01777), 0);
  std::string data = l.base + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(symlink((data + "/cloud.id").c_str(), (l.conf + "/cloud.id").c_str()), 0);
  ASSERT_EQ(symlink((data + "/status.cloud").c_str(), (l.conf + "/status.cloud").c_str()), 0);
  l.s.balancer.QueueIds({"own-link-id-0001"});
  ASSERT_TRUE(l.Start({"-enable_mac=0"}));
  ASSERT_TRUE(l.s.relay.WaitRegistrations("own-link-id-0001/1", 1, 40000)) << l.Log();
  EXPECT_EQ(kt::ReadFile(data + "/cloud.id"), "own-link-id-0001\n");
  EXPECT_TRUE(l.WaitDocument(data + "/status.cloud", "own-link-id-0001"));
}

// A FIFO at either name holds nothing up: the identifier FIFO is not read
// and cannot be written (start-up says so every 5 s, and goes on once it is
// gone); the status FIFO stops neither the channels nor the HTTP answers.
void Fifos(Layout& l) {
  std::string id = l.conf + "/cloud.id", status = l.conf + "/status.cloud";
  ASSERT_EQ(mkfifo(id.c_str(), 0666), 0);
  ASSERT_EQ(mkfifo(status.c_str(), 0666), 0);
  l.s.balancer.QueueIds({"after-fifo-id-01"});
  int http = kt::FreePort();
  ASSERT_TRUE(l.Start({"-enable_mac=0", "-enable_http=1", "-http_port=" + std::to_string(http)}));
  const std::string refused = ", Error write new UUID to file to " + l.conf + "cloud.id";
  ASSERT_TRUE(kt::WaitUntil([&] { return kt::CountOf(l.Log(), refused) >= 2; }, 40000))
      << l.Log();
  EXPECT_TRUE(S_ISFIFO(Lstat(id).st_mode));
  ASSERT_EQ(unlink(id.c_str()), 0);
  ASSERT_TRUE(l.s.relay.WaitRegistrations("after-fifo-id-01/1", 1, 30000)) << l.Log();
  EXPECT_EQ(kt::ReadFile(id), "after-fifo-id-01\n");
  std::string answer;
  EXPECT_TRUE(kt::WaitUntil(
      [&] {
        int fd = kt::ConnectLoopback(http);
        if (fd < 0) return false;
        kt::SendAll(fd, "GET /status/json HTTP/1.1\r\n\r\n");
        answer = kt::RecvFor(fd, 1 << 16, 3000);
        close(fd);
        return answer.find("\"cloud_id\":\"after-fifo-id-01/1\"") != std::string::npos;
      },
      20000))
      << answer;
  EXPECT_TRUE(S_ISFIFO(Lstat(status).st_mode)) << "left as it is";
}

// The identifier's link leads into a data partition mounted after the ten
// tries: the balancer hands out a new identifier, which cannot be stored
// while the link's target directory is missing. The directory then appears
// with the device's stored identifier: the channel registers with that one,
// and the file is left as it was.
void LateDataPartition(Layout& l) {
  std::string data = l.base + "/data", aside = l.base + "/data.new";
  ASSERT_EQ(symlink((data + "/cloud.id").c_str(), (l.conf + "/cloud.id").c_str()), 0);
  l.s.balancer.QueueIds({"late-new-id-0001"});
  ASSERT_TRUE(l.Start({"-enable_mac=0"}));
  const std::string failed = ", Error write new UUID to file to " + l.conf + "cloud.id";
  ASSERT_TRUE(kt::WaitUntil([&] { return kt::CountOf(l.Log(), failed) >= 1; }, 40000))
      << l.Log();
  // The partition is mounted: the directory appears whole, file and all.
  ASSERT_EQ(mkdir(aside.c_str(), 0755), 0);
  ASSERT_TRUE(kt::WriteFile(aside + "/cloud.id", "late-stored-id-01\n"));
  ASSERT_EQ(rename(aside.c_str(), data.c_str()), 0);
  ASSERT_TRUE(l.s.relay.WaitRegistrations("late-stored-id-01/1", 1, 30000)) << l.Log();
  EXPECT_EQ(l.s.relay.Registrations("late-new-id-0001/1"), 0);
  EXPECT_EQ(kt::ReadFile(data + "/cloud.id"), "late-stored-id-01\n");
  EXPECT_TRUE(IsLink(l.conf + "/cloud.id"));
  EXPECT_EQ(l.UuidRequests(), 1u);
}

// Cases are named by their name alone.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The pid of the one child of pid (the service under a wrapper), or -1.
pid_t ChildOf(pid_t pid) {
  std::string children =
      kt::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return children.empty() ? -1 : (pid_t)atoi(children.c_str());
}

const char* kStrace = "/usr/bin/strace";

// A trace that strace -o wrote: its lines.
std::vector<std::string> TraceLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = kt::ReadFile(path);
  for (size_t p = 0, e; p < text.size(); p = e + 1) {
    e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    lines.push_back(text.substr(p, e - p));
  }
  return lines;
}

// A traced call's result: what follows the last "= ".
std::string Result(const std::string& line) {
  size_t eq = line.rfind(" = ");
  return eq == std::string::npos ? std::string("?")
                                 : line.substr(eq + 3, line.find(' ', eq + 3) - eq - 3);
}

// An open of path with flag among its flags, in whatever order the tracer lists them.
bool Opens(const std::string& line, const std::string& path, const char* flag) {
  return line.find("\"" + path + "\", ") != std::string::npos &&
         line.find(flag) != std::string::npos;
}

// Starts the service under strace (open, openat, fsync and connect traced,
// plus the extra options), waits for channel 1 to register under id, then
// ends the service and with it strace, which has then written the whole
// trace. Its lines, or none after a failure.
std::vector<std::string> TracedStart(Layout& l, const std::string& id,
                                     const std::vector<std::string>& extra) {
  std::string trace = l.base + "/trace";
  l.wrapper = {kStrace, "-f", "-qq", "-o", trace, "-e", "trace=open,openat,fsync,connect"};
  l.wrapper.insert(l.wrapper.end(), extra.begin(), extra.end());
  l.s.balancer.QueueIds({id});
  EXPECT_TRUE(l.Start({"-enable_mac=0"})) << l.Log();
  EXPECT_TRUE(l.s.relay.WaitRegistrations(id + "/1", 1, 60000)) << l.Log();
  pid_t service = ChildOf(l.s.proc.pid);
  EXPECT_GT(service, 0);
  if (service <= 0 || testing::Test::HasFailure()) return {};
  kill(service, SIGKILL);
  EXPECT_GE(kt::WaitExit(l.s.proc, 20000), 0);
  return TraceLines(trace);
}

// From line `from` on: the identifier file opened for writing, that
// descriptor flushed, then the configuration directory opened and flushed
// (both fsync results 0), then the relay-server request (a connection to the
// balancer). Fails the test otherwise; `from` ends after the flushes.
void ExpectStoredBeforeServerRequest(const Layout& l, const std::vector<std::string>& lines,
                                     size_t* from) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  size_t i = *from, opened = 0, file_sync = 0, dir_sync = 0, server = 0;
  std::string fd;
  for (; i < lines.size() && opened == 0; ++i)
    if (Opens(lines[i], l.conf + "/cloud.id", "O_WRONLY")) opened = i + 1, fd = Result(lines[i]);
  ASSERT_NE(opened, 0u) << "the identifier file was not opened for writing\n" << all;
  for (; i < lines.size() && file_sync == 0; ++i)
    if (lines[i].find("fsync(" + fd + ")") != std::string::npos && Result(lines[i]) == "0")
      file_sync = i + 1;
  for (; i < lines.size() && dir_sync == 0; ++i) {
    if (!Opens(lines[i], l.conf, "O_DIRECTORY")) continue;
    std::string dfd = Result(lines[i]);
    for (++i; i < lines.size() && dir_sync == 0; ++i)
      if (lines[i].find("fsync(" + dfd + ")") != std::string::npos && Result(lines[i]) == "0")
        dir_sync = i + 1;
  }
  const std::string balancer = "htons(" + std::to_string(kt::kApiPort) + ")";
  for (size_t k = opened; k < lines.size() && server == 0; ++k)
    if (lines[k].find("connect(") != std::string::npos &&
        lines[k].find(balancer) != std::string::npos)
      server = k + 1;
  *from = dir_sync;
  EXPECT_NE(file_sync, 0u) << "the file was not flushed\n" << all;
  EXPECT_NE(dir_sync, 0u) << "its directory was not flushed\n" << all;
  ASSERT_NE(server, 0u) << "no relay-server request\n" << all;
  EXPECT_LT(dir_sync, server) << "flushed only after start-up went on\n" << all;
}

// A new identifier is on storage before start-up goes on: the file and then
// its directory are flushed (fsync) before the relay-server request, seen
// in the system calls the service makes (traced by strace).
void IdentifierOnStorageFirst(Layout& l) {
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "no " << kStrace;
  std::vector<std::string> lines = TracedStart(l, "flushed-id-0001", {});
  ASSERT_FALSE(lines.empty());
  size_t from = 0;
  ExpectStoredBeforeServerRequest(l, lines, &from);
  EXPECT_EQ(kt::ReadFile(l.conf + "/cloud.id"), "flushed-id-0001\n");
}

// The flush of a new identifier fails (strace fails the file's fsync, or
// its directory's, with EIO): the identifier is written again and flushed,
// file and directory, before start-up goes on. After a failed fsync the
// kernel counts the file's pages as clean, so a second fsync alone would
// prove nothing; and the service's own unflushed write in the file must
// never pass for an identifier stored meanwhile.
void FailedFlush(Layout& l, int failing_fsync) {
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "no " << kStrace;
  std::vector<std::string> lines = TracedStart(
      l, "rewritten-id-0001",
      {"-e", "inject=fsync:error=EIO:when=" + std::to_string(failing_fsync)});
  ASSERT_FALSE(lines.empty());
  size_t from = 0;
  while (from < lines.size() && lines[from].find("(INJECTED)") == std::string::npos) ++from;
  ASSERT_LT(from, lines.size()) << "no flush failed";
  ExpectStoredBeforeServerRequest(l, lines, &from);
  EXPECT_EQ(l.Log().find("CloudID file appeared"), std::string::npos) << l.Log();
  EXPECT_NE(l.Log().find("Error write new UUID"), std::string::npos) << l.Log();
  EXPECT_EQ(kt::ReadFile(l.conf + "/cloud.id"), "rewritten-id-0001\n");
  EXPECT_EQ(l.UuidRequests(), 1u);
}

// Identifier files as older firmware left them: the bare identifier, no line
// end. That firmware read every byte but the last back, so the device has
// registered without it since its second start (a balancer identifier
// without its closing brace). Read the same way, and left as they are; a
// file with a line end (the form written here) reads up to it.
void IdentifierFilesFromOlderFirmware(Layout& l) {
  struct Row {
    std::string content;
    std::string id;  // "" : the file gives no usable identifier, a new one is stored
  } rows[] = {
      {"{0a1b2c3d-4e5f-0001}", "{0a1b2c3d-4e5f-0001"},
      {"older-firmware-02", "older-firmware-0"},
      {"12345678", ""},  // 7 characters read: too short
      {"line-end-id-0004\r\n", "line-end-id-0004"},
  };
  std::string file = l.conf + "/cloud.id";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.content);
    ASSERT_TRUE(kt::WriteFile(file, r.content));
    size_t asked = l.UuidRequests();
    std::string id = r.id.empty() ? "fresh-id-after-7" : r.id;
    if (r.id.empty()) l.s.balancer.QueueIds({id});
    ASSERT_TRUE(l.Start({"-enable_mac=0"}));
    EXPECT_TRUE(l.s.relay.WaitRegistrations(id + "/1", 1, 40000)) << l.Log();
    EXPECT_EQ(l.UuidRequests() - asked, r.id.empty() ? 1u : 0u);
    EXPECT_EQ(kt::ReadFile(file), r.id.empty() ? id + "\n" : r.content);
    l.s.Kill();
  }
}

// Configuration directories of 243 to 254 characters: the state files'
// paths are cut at 255 characters, after the directory's own name, so both
// files stay in it under cut names ("cloud.i", "stat", or none at 254). The
// service runs, keeps its identity across a start, and writes nothing
// outside the directory.
void LongConfigDirectories(Layout& l) {
  struct Row {
    int length;
    bool file_mode;  // the identifier from cloud.id (else -mac_string)
  } rows[] = {{243, true}, {250, true}, {254, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    std::string top = l.base + "/long" + std::to_string(r.length);
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    std::string dir = kt::MakeDirOfLength(top, r.length, 0755);
    ASSERT_EQ((int)dir.size(), r.length);
    size_t room = (size_t)(254 - r.length);
    std::string id_name = std::string("cloud.id").substr(0, room);
    std::string status_name = std::string("status.cloud").substr(0, room);
    std::string id = r.file_mode ? "long-dir-id-" + std::to_string(r.length) : kt::kCloudId;
    l.conf = dir;
    std::vector<std::string> mode;
    if (r.file_mode) {
      // An empty identifier file where the integrator put it: no waiting for one.
      ASSERT_TRUE(kt::WriteFile(dir + "/" + id_name, ""));
      l.s.balancer.QueueIds({id});
      mode = {"-enable_mac=0"};
    }
    size_t asked = l.UuidRequests();
    for (int start = 1; start <= (r.file_mode ? 2 : 1); ++start) {
      ASSERT_TRUE(l.Start(mode));
      ASSERT_TRUE(l.s.relay.WaitRegistrations(id + "/1", start, 40000)) << l.Log();
      if (!status_name.empty()) {
        EXPECT_TRUE(l.WaitDocument(dir + "/" + status_name, id));
      } else {
        usleep(3000 * 1000);  // past the first sample (2 s after the channels start)
      }
      l.s.Kill();
    }
    EXPECT_EQ(l.UuidRequests() - asked, r.file_mode ? 1u : 0u) << "the same device at the next start";
    if (r.file_mode) {
      EXPECT_EQ(kt::ReadFile(dir + "/" + id_name), id + "\n");
    }
    // Every file below the top directory is one of the two, in the directory.
    std::vector<std::string> expected;
    if (r.file_mode) expected.push_back(dir + "/" + id_name);
    if (!status_name.empty()) expected.push_back(dir + "/" + status_name);
    std::vector<std::string> found = kt::FilesBelow(top);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
}

// A restart while the cloud is unreachable: the status file of the run
// before (its channel registered) stays a whole document, and does not go on
// claiming registration while the balancer does not answer: its statuses
// are "0", in place (same inode; a second name of it, as a watcher or an
// integrator's link may hold, sees the same). Once the balancer answers,
// the first sample writes the new document, in place.
void StaleStatusAfterRestart(Layout& l) {
  std::string status = l.conf + "/status.cloud";
  std::string other_name = l.base + "/status-link";
  ASSERT_TRUE(l.Start());
  ASSERT_TRUE(l.WaitDocument(status, kt::kCloudId)) << kt::ReadFile(status);
  ASSERT_EQ(link(status.c_str(), other_name.c_str()), 0);
  ino_t ino = Lstat(status).st_ino;
  l.s.Kill();
  std::string old_doc = kt::ReadFile(status);
  std::string cleared = old_doc;
  size_t at = cleared.find("\"status\":\"1\"");
  ASSERT_NE(at, std::string::npos) << old_doc;
  cleared.replace(at, 12, "\"status\":\"0\"");
  l.s.balancer.Stop();
  ASSERT_TRUE(l.Start());
  ASSERT_TRUE(l.s.proc.output.WaitFor("Service Started\n", 20000)) << l.Log();
  EXPECT_EQ(kt::ReadFile(status), cleared) << "the old document claims its channel";
  EXPECT_EQ(kt::ReadFile(other_name), cleared);
  EXPECT_EQ(Lstat(status).st_ino, ino);
  ASSERT_TRUE(l.s.StartBalancer(l.s.relay.port()));
  EXPECT_TRUE(l.WaitDocument(status, kt::kCloudId)) << kt::ReadFile(status);
  EXPECT_EQ(Lstat(status).st_ino, ino);
  EXPECT_EQ(kt::ReadFile(other_name), kt::ReadFile(status));
}

class StateFiles : public testing::TestWithParam<Case> {};

TEST_P(StateFiles, Layout) {
  if (geteuid() != 0) GTEST_SKIP() << "the layouts plant files of other users: needs root";
  Layout l;
  ASSERT_TRUE(l.s.StartCloud());
  l.base = kt::MakeTempDir();
  ASSERT_EQ(chmod(l.base.c_str(), 0755), 0);
  l.conf = l.base + "/conf";
  ASSERT_EQ(mkdir(l.conf.c_str(), 0755), 0);
  GetParam().run(l);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, StateFiles,
    testing::Values(Case{"IntegratorLinks", IntegratorLinks},
                    Case{"ReadOnlyConfigWithLinks", ReadOnlyConfigWithLinks},
                    Case{"NonRootInLockedDirectory", NonRootInLockedDirectory},
                    Case{"ExistingStatusFileKept", ExistingStatusFileKept},
                    Case{"PlantedLinksInSharedDirectory", PlantedLinksInSharedDirectory},
                    Case{"OwnLinksInSharedDirectory", OwnLinksInSharedDirectory},
                    Case{"LateDataPartition", LateDataPartition},
                    Case{"Fifos", Fifos},
                    Case{"IdentifierOnStorageFirst", IdentifierOnStorageFirst},
                    Case{"FailedFileFlush", [](Layout& l) { FailedFlush(l, 1); }},
                    Case{"FailedDirectoryFlush", [](Layout& l) { FailedFlush(l, 2); }},
                    Case{"IdentifierFilesFromOlderFirmware", IdentifierFilesFromOlderFirmware},
                    Case{"LongConfigDirectories", LongConfigDirectories},
                    Case{"StaleStatusAfterRestart", StaleStatusAfterRestart}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

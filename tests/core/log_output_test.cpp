// Log outputs: a line goes out whole or not at all, and never waits for a
// reader that has stopped, on a pipe (with a private description or the
// shared one) and a socket; files are written as before.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/log_output.h"
#include "testkit/testkit.h"

namespace {

// A pipe whose read end the test holds.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // Fills the pipe through a non-blocking write end of the test's own, so the
  // shared description of w stays blocking; leaves room bytes free (about:
  // the pipe is filled in whole bytes, its pages as the kernel keeps them).
  void FillLeaving(size_t room) {
    int cap = fcntl(w, F_GETPIPE_SZ);
    std::string path = "/proc/self/fd/" + std::to_string(w);
    int nb = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(nb, 0);
    std::string filler((size_t)cap - room, '.');
    ASSERT_EQ(write(nb, filler.data(), filler.size()), (ssize_t)filler.size());
    if (room == 0) {
      char c = '.';
      while (write(nb, &c, 1) == 1) {
      }
    }
    close(nb);
  }
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      struct pollfd p = {r, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return out;
      ssize_t n = read(r, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, (size_t)n);
    }
  }
};

bool Blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// Runs the write on a thread of its own and reports whether it returned within
// a generous while; a write left waiting is then freed by unblock (the
// reader drained), so the test fails instead of hanging.
bool WriteReturns(const LogOutput& out, const std::string& line, bool* written,
                  const std::function<void()>& unblock) {
  std::promise<bool> done;
  std::future<bool> f = done.get_future();
  std::thread t([&] { done.set_value(WriteLogOutput(out, line.data(), line.size())); });
  bool returned = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) unblock();
  t.join();
  *written = f.get();
  return returned;
}

struct Mode {
  const char* name;
  bool allow_private;
  LogOutputKind kind;
};
const Mode kPipeModes[] = {{"private description", true, kLogPipe},
                           {"shared description", false, kLogSharedPipe}};

TEST(LogOutput, PipeKeepsItsSharedDescriptionBlocking) {
  for (const Mode& m : kPipeModes) {
    SCOPED_TRACE(m.name);
    Pipe p;
    LogOutput out = MakeLogOutput(p.w, m.allow_private);
    EXPECT_EQ(out.kind, m.kind);
    EXPECT_TRUE(Blocking(p.w)) << "the description others share was changed";
    if (m.kind == kLogPipe) {
      EXPECT_NE(out.fd, p.w);
      EXPECT_FALSE(Blocking(out.fd));
      EXPECT_NE(fcntl(out.fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    std::string line = "[KORVO]F:main, L:1, hello\n";
    EXPECT_TRUE(WriteLogOutput(out, line.data(), line.size()));
    EXPECT_EQ(p.ReadAll(), line);
    if (out.fd != p.w) close(out.fd);
  }
}

// A full pipe that nobody reads: the line is dropped at once, short or long;
// once the pipe is read again, lines go out whole.
TEST(LogOutput, FullPipeDropsInsteadOfWaiting) {
  for (const Mode& m : kPipeModes) {
    for (size_t len : {(size_t)40, (size_t)PIPE_BUF, (size_t)PIPE_BUF + 1, (size_t)30000}) {
      SCOPED_TRACE(std::string(m.name) + ", line of " + std::to_string(len));
      Pipe p;
      LogOutput out = MakeLogOutput(p.w, m.allow_private);
      p.FillLeaving(0);
      std::string line(len - 1, 'x');
      line += '\n';
      bool written = true;
      ASSERT_TRUE(WriteReturns(out, line, &written, [&] { p.ReadAll(); })) << "the write waited for the reader";
      EXPECT_FALSE(written);
      std::string got = p.ReadAll();
      EXPECT_EQ(got.find('x'), std::string::npos) << "part of a dropped line went out";
      EXPECT_TRUE(WriteLogOutput(out, line.data(), line.size()));
      EXPECT_EQ(p.ReadAll(), line);
      if (out.fd != p.w) close(out.fd);
    }
  }
}

// Room for part of a line is not room for it: nothing of it goes out. A line
// longer than PIPE_BUF waits for an empty pipe that holds it whole.
TEST(LogOutput, PartlyFullPipeTakesWholeLinesOnly) {
  struct Case {
    size_t room;
    size_t len;
    bool written;  // through a private description
  } cases[] = {
      {100, 60, true},
      {100, 300, false},
      {3 * PIPE_BUF, 2 * PIPE_BUF, false},  // longer than PIPE_BUF, little room
      {60000, 2 * PIPE_BUF, true},          // longer than PIPE_BUF, room to spare
  };
  // Through the shared description a line waits for a free page: the 60 bytes
  // that would still fit the last one are dropped too; and a line longer than
  // PIPE_BUF waits for an empty pipe.
  for (const Mode& m : kPipeModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": room " + std::to_string(c.room) + ", line " +
                   std::to_string(c.len));
      Pipe p;
      LogOutput out = MakeLogOutput(p.w, m.allow_private);
      p.FillLeaving(c.room);
      std::string line(c.len - 1, 'y');
      line += '\n';
      bool want = c.written && m.kind == kLogPipe;
      bool written = !want;
      ASSERT_TRUE(WriteReturns(out, line, &written, [&] { p.ReadAll(); })) << "the write waited for the reader";
      EXPECT_EQ(written, want);
      std::string got = p.ReadAll();
      size_t ys = got.size() - got.find_last_not_of("y\n") - 1;
      EXPECT_EQ(ys, want ? c.len : 0u) << "bytes of the line that went out";
      if (out.fd != p.w) close(out.fd);
    }
  }
}

// A socket whose peer stops reading: dropped, not waited for.
TEST(LogOutput, FullSocketDropsInsteadOfWaiting) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  LogOutput out = MakeLogOutput(sv[0], true);
  EXPECT_EQ(out.kind, kLogSocket);
  std::string line(200, 'z');
  line += '\n';
  int sent = 0;
  bool written = true;
  while (written && sent < 100000) {
    ASSERT_TRUE(WriteReturns(out, line, &written, [&] {
      char buf[65536];
      while (recv(sv[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    }));
    if (written) ++sent;
  }
  EXPECT_FALSE(written) << "the socket never filled";
  EXPECT_GT(sent, 0);
  EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, O_NONBLOCK) << "flags changed";
  close(sv[0]);
  close(sv[1]);
}

// Files and /dev/null are written as before: every line.
TEST(LogOutput, FilesTakeEveryLine) {
  std::string path = kt::MakeTempDir() + "/log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  LogOutput out = MakeLogOutput(fd, true);
  EXPECT_EQ(out.kind, kLogDirect);
  EXPECT_EQ(out.fd, fd);
  std::string want;
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::to_string(i) + std::string((size_t)i * 997, 'f') + "\n";
    EXPECT_TRUE(WriteLogOutput(out, line.data(), line.size()));
    want += line;
  }
  close(fd);
  EXPECT_EQ(kt::ReadFile(path), want);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(MakeLogOutput(null_fd, true).kind, kLogDirect);
  close(null_fd);
}

// Many threads write lines of every length, some past PIPE_BUF, to a pipe
// read in small bites with pauses: every line that arrives is whole, never
// mixed with another; some are dropped while the pipe is full.
TEST(LogOutput, ThreadsNeverMixLines) {
  for (const Mode& m : kPipeModes) {
    SCOPED_TRACE(m.name);
    Pipe p;
    LogOutput out = MakeLogOutput(p.w, m.allow_private);
    std::atomic<bool> writing{true};
    std::string got;
    std::thread reader([&] {
      char buf[8192];
      for (;;) {
        struct pollfd pf = {p.r, POLLIN, 0};
        int r = poll(&pf, 1, 20);
        if (r == 0 && !writing) return;
        if (r != 1) continue;
        ssize_t n = read(p.r, buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, (size_t)n);
        usleep(100);
      }
    });
    const int kThreads = 8, kLines = 400;
    std::atomic<int> sent{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          size_t len = (size_t)((i * 7919 + t * 104729) % 9000);
          std::string line = "T" + std::to_string(t) + " " + std::to_string(i) + " " +
                             std::to_string(len) + " " + std::string(len, (char)('a' + t)) + "\n";
          if (WriteLogOutput(out, line.data(), line.size())) ++sent;
          usleep(300);
        }
      });
    for (std::thread& t : ts) t.join();
    writing = false;
    reader.join();
    int whole = 0;
    size_t pos = 0;
    while (pos < got.size()) {
      size_t end = got.find('\n', pos);
      ASSERT_NE(end, std::string::npos) << "a cut line at the end";
      std::string line = got.substr(pos, end - pos);
      int t = -1, i = -1;
      size_t len = 0;
      int used = 0;
      ASSERT_EQ(sscanf(line.c_str(), "T%d %d %zu %n", &t, &i, &len, &used), 3) << line.substr(0, 80);
      ASSERT_EQ(line.size(), (size_t)used + len) << "line of T" << t << " #" << i;
      ASSERT_EQ(line.find_first_not_of((char)('a' + t), (size_t)used), std::string::npos)
          << "bytes of another line inside T" << t << " #" << i;
      ++whole;
      pos = end + 1;
    }
    EXPECT_EQ(whole, sent.load()) << "a line said written did not arrive";
    printf("%s: %d of %d lines written whole, the rest dropped\n", m.name, whole,
           kThreads * kLines);
    if (out.fd != p.w) close(out.fd);
  }
}

}  // namespace

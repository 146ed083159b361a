// Log outputs: a line goes out whole or is dropped whole, never cut or glued
// to another, and queuing it never waits for the reader; the lines dropped
// are said, counted, once output flows again. Real pipes, sockets and
// pseudo-terminals, with readers that stop or read slowly.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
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
  // shared description of w stays blocking.
  void Fill() {
    std::string path = "/proc/self/fd/" + std::to_string(w);
    int nb = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(nb, 0);
    std::string filler(4095, '.');
    filler += '\n';
    while (write(nb, filler.data(), filler.size()) > 0) {
    }
    char c = '\n';
    while (write(nb, &c, 1) == 1) {
    }
    close(nb);
  }
};

// Reads fd until it stays silent for quiet_ms, in bites of bite bytes with
// pause_us between them (a slow reader).
std::string ReadUntilQuiet(int fd, int quiet_ms, size_t bite = 65536, int pause_us = 0) {
  std::string out;
  std::vector<char> buf(bite);
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) != 1) return out;
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) return out;
    out.append(buf.data(), (size_t)n);
    if (pause_us > 0) usleep((useconds_t)pause_us);
  }
}

// A writer's thread lives as long as the process: so does its record.
LogWriter& NewWriter() { return *new LogWriter(); }

bool Blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// What arrived, cut at line ends (end: "\n", or "\r\n" from a terminal):
// the lines of the writers, and the dropped lines said.
struct Arrived {
  std::vector<std::string> lines;  // without their end
  unsigned said_dropped = 0;       // the sum of the counts said
  int reports = 0;
  std::string bad;  // the first piece that is no whole line
};

Arrived Cut(const std::string& got, const std::string& end) {
  static const std::regex kDropped(
      R"(\[KORVO\]F:LogWriter, L:\d+, (\d+) log lines dropped: output too slow)");
  Arrived a;
  size_t pos = 0;
  while (pos < got.size()) {
    size_t e = got.find(end, pos);
    if (e == std::string::npos) {
      if (a.bad.empty()) a.bad = "no line end: " + got.substr(pos, 80);
      break;
    }
    std::string line = got.substr(pos, e - pos);
    pos = e + end.size();
    std::smatch m;
    if (std::regex_match(line, m, kDropped)) {
      a.said_dropped += (unsigned)std::stoul(m[1]);
      ++a.reports;
    } else {
      a.lines.push_back(line);
    }
  }
  return a;
}

// Line i of writer t: its own text, of a length that varies, so that a cut or
// a mix shows.
std::string LineOf(int t, int i, size_t len) {
  return "T" + std::to_string(t) + " " + std::to_string(i) + " " + std::to_string(len) + " " +
         std::string(len, (char)('a' + t));
}
bool WholeLine(const std::string& line) {
  int t = -1, i = -1;
  size_t len = 0;
  int used = 0;
  if (sscanf(line.c_str(), "T%d %d %zu %n", &t, &i, &len, &used) != 3) return false;
  return line.size() == (size_t)used + len &&
         line.find_first_not_of((char)('a' + t), (size_t)used) == std::string::npos;
}

TEST(LogOutput, SinksByKind) {
  Pipe p;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int tty = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  std::string path = kt::MakeTempDir() + "/log";
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  struct {
    const char* name;
    int fd;
    bool queued, socket;
  } cases[] = {
      {"pipe", p.w, true, false},     {"socket", sv[0], true, true},
      {"terminal", tty, true, false}, {"file", file, false, false},
      {"/dev/null", null_fd, false, false},
  };
  for (const auto& c : cases) {
    LogSink s = MakeLogSink(c.fd);
    EXPECT_EQ(s.fd, c.fd) << c.name;
    EXPECT_EQ(s.queued, c.queued) << c.name;
    EXPECT_EQ(s.socket, c.socket) << c.name;
    EXPECT_TRUE(Blocking(c.fd)) << c.name << ": the description others share was changed";
  }
  for (int fd : {sv[0], sv[1], master, tty, file, null_fd}) close(fd);
}

// A pipe that is full and not read: queuing never waits; once the queue is
// full lines are dropped whole. When the reader comes back, every queued
// line arrives whole and in order, and one line says how many were dropped
// (lines of one length: the queue stays full, one gap), exactly.
TEST(LogOutput, StuckReaderDropsWholeLinesAndSaysHowMany) {
  Pipe p;
  p.Fill();
  LogWriter& w = NewWriter();
  ASSERT_EQ(StartLogWriter(&w, 8192), 0);
  LogSink sink = MakeLogSink(p.w);
  std::promise<std::vector<bool>> done;
  std::future<std::vector<bool>> f = done.get_future();
  std::thread writer([&] {
    std::vector<bool> taken;
    for (int i = 0; i < 200; ++i) {
      std::string line = LineOf(0, i, 100) + "\n";
      taken.push_back(QueueLogLine(&w, sink, line.data(), line.size()));
    }
    done.set_value(taken);
  });
  bool returned = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::string got;
  if (!returned) got = ReadUntilQuiet(p.r, 2000);  // frees a waiting writer
  writer.join();
  ASSERT_TRUE(returned) << "queuing waited for the reader";
  std::vector<bool> taken = f.get();
  unsigned dropped = 0;
  std::vector<int> queued;
  for (int i = 0; i < 200; ++i) {
    if (taken[i]) {
      queued.push_back(i);
    } else {
      ++dropped;
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(queued.size(), 10u);
  got += ReadUntilQuiet(p.r, 1000);
  EXPECT_TRUE(DrainLogWriter(&w, 10000));
  got += ReadUntilQuiet(p.r, 200);
  got.erase(0, got.find_first_not_of(".\n"));
  Arrived a = Cut(got, "\n");
  EXPECT_EQ(a.bad, "");
  ASSERT_EQ(a.lines.size(), queued.size());
  for (size_t k = 0; k < queued.size(); ++k) {
    std::string want = LineOf(0, queued[k], 100);
    EXPECT_EQ(a.lines[k], want) << "line " << k;
  }
  EXPECT_EQ(a.reports, 1);
  EXPECT_EQ(a.said_dropped, dropped);
}

// Many threads queue lines of every length, some past PIPE_BUF, to a pipe
// read in small bites with pauses: every line that arrives is whole, never
// mixed with another, each thread's in order; every line queued arrives, and
// the counts said make up for the rest.
TEST(LogOutput, ThreadsNeverMixLines) {
  Pipe p;
  LogWriter& w = NewWriter();
  ASSERT_EQ(StartLogWriter(&w, 32768), 0);
  LogSink sink = MakeLogSink(p.w);
  std::atomic<bool> writing{true};
  std::string got;
  std::thread reader([&] {
    while (writing) got += ReadUntilQuiet(p.r, 50, 8192, 100);
  });
  const int kThreads = 8, kLines = 400;
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = LineOf(t, i, (size_t)((i * 7919 + t * 104729) % 9000)) + "\n";
        if (QueueLogLine(&w, sink, line.data(), line.size())) ++taken;
        usleep(300);
      }
    });
  for (std::thread& t : ts) t.join();
  EXPECT_TRUE(DrainLogWriter(&w, 30000));
  usleep(300 * 1000);
  writing = false;
  reader.join();
  got += ReadUntilQuiet(p.r, 200);
  Arrived a = Cut(got, "\n");
  EXPECT_EQ(a.bad, "");
  std::vector<int> last(kThreads, -1);
  for (const std::string& line : a.lines) {
    ASSERT_TRUE(WholeLine(line)) << line.substr(0, 80);
    int t = line[1] - '0', i = atoi(line.c_str() + 3);
    EXPECT_GT(i, last[t]) << "out of order";
    last[t] = i;
  }
  EXPECT_EQ((int)a.lines.size(), taken.load()) << "a line queued did not arrive";
  EXPECT_EQ(a.lines.size() + a.said_dropped, (size_t)(kThreads * kLines));
  printf("%d of %d lines written whole, the rest dropped and counted in %d lines\n",
         taken.load(), kThreads * kLines, a.reports);
}

// A terminal with output processing (each line end becomes CR LF), read
// slowly as a serial console drains: 16 writers' bursts come out as whole
// lines, each with its own line end, none glued to the next; what the queue
// could not hold is counted.
TEST(LogOutput, TerminalLinesKeepTheirEnds) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int tty = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  struct termios tio;
  ASSERT_EQ(tcgetattr(tty, &tio), 0);
  tio.c_oflag |= OPOST | ONLCR;
  ASSERT_EQ(tcsetattr(tty, TCSANOW, &tio), 0);
  LogWriter& w = NewWriter();
  ASSERT_EQ(StartLogWriter(&w, 16384), 0);
  LogSink sink = MakeLogSink(tty);
  ASSERT_TRUE(sink.queued);
  std::atomic<bool> writing{true};
  std::string got;
  std::thread reader([&] {
    while (writing) got += ReadUntilQuiet(master, 50, 64, 500);
  });
  const int kThreads = 16, kLines = 60;
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = LineOf(t % 10, i, (size_t)(40 + (i * 31 + t * 17) % 200)) + "\n";
        if (QueueLogLine(&w, sink, line.data(), line.size())) ++taken;
        if (i % 20 == 19) usleep(20 * 1000);
      }
    });
  for (std::thread& t : ts) t.join();
  EXPECT_TRUE(DrainLogWriter(&w, 60000));
  usleep(300 * 1000);
  writing = false;
  reader.join();
  got += ReadUntilQuiet(master, 200);
  Arrived a = Cut(got, "\r\n");
  EXPECT_EQ(a.bad, "");
  for (const std::string& line : a.lines) {
    ASSERT_TRUE(WholeLine(line)) << "cut or glued: " << line.substr(0, 120);
  }
  EXPECT_EQ((int)a.lines.size(), taken.load());
  EXPECT_EQ(a.lines.size() + a.said_dropped, (size_t)(kThreads * kLines));
  printf("terminal: %d of %d lines whole with their CR LF, %u dropped and counted\n",
         taken.load(), kThreads * kLines, a.said_dropped);
  close(tty);
  close(master);
}

// A line longer than the pipe can never go in whole: dropped and counted,
// and the lines around it go out. A socket gets its lines too.
TEST(LogOutput, LinesTooLongForThePipeAndSockets) {
  Pipe p;
  LogWriter& w = NewWriter();
  ASSERT_EQ(StartLogWriter(&w, 1 << 20), 0);
  LogSink sink = MakeLogSink(p.w);
  int cap = fcntl(p.w, F_GETPIPE_SZ);
  ASSERT_GT(cap, 0);
  std::string before = LineOf(1, 1, 10) + "\n", after = LineOf(1, 3, 5000) + "\n";
  std::string huge = LineOf(1, 2, (size_t)cap + 10) + "\n";
  for (const std::string* l : {&before, &huge, &after}) {
    EXPECT_TRUE(QueueLogLine(&w, sink, l->data(), l->size()));
  }
  std::string got;
  std::thread reader([&] { got = ReadUntilQuiet(p.r, 1000); });
  EXPECT_TRUE(DrainLogWriter(&w, 10000));
  reader.join();
  Arrived a = Cut(got, "\n");
  EXPECT_EQ(a.bad, "");
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[0] + "\n", before);
  EXPECT_EQ(a.lines[1] + "\n", after);
  EXPECT_EQ(a.said_dropped, 1u);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  LogSink ss = MakeLogSink(sv[0]);
  for (int i = 0; i < 50; ++i) {
    std::string l = LineOf(2, i, 3000) + "\n";
    EXPECT_TRUE(QueueLogLine(&w, ss, l.data(), l.size()));
  }
  std::string sgot;
  std::thread sreader([&] { sgot = ReadUntilQuiet(sv[1], 1000, 1000, 200); });
  EXPECT_TRUE(DrainLogWriter(&w, 10000));
  sreader.join();
  Arrived sa = Cut(sgot, "\n");
  EXPECT_EQ(sa.lines.size(), 50u);
  EXPECT_EQ(sa.said_dropped, 0u);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace

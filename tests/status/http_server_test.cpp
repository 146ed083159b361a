// The local HTTP server, run in-process on its own threads and spoken to over
// real loopback sockets.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/options.h"
#include "status/http_server.h"
#include "status/status_doc.h"
#include "http_test_util.h"
#include "table_fixture.h"
#include "testkit/testkit.h"

namespace {

// The table every server of this process reads; made before the first server
// starts and never changed but for statuses.
st::Table& SharedTable() {
  static st::Table* t = new st::Table({{"ch1/0", "admin", "", "127.0.0.1", 554, '1'},
                                       {"камера/поток", "admin", "", "127.0.0.1", 554, '2'}});
  return *t;
}

void* ServerThread(void* arg) {
  RunHttpServer((const HttpServerJob*)arg);
  return nullptr;
}

// A server (one per settings variant) running for the rest of the process.
int Server(int disable_add, int camera_mode) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, int> ports;
  std::lock_guard<std::mutex> g(mu);
  auto key = std::make_pair(disable_add, camera_mode);
  if (ports.count(key)) return ports[key];
  SharedTable();
  // The page's texts are the build's defaults, as start-up hands them over;
  // held, like the server, for the rest of the process.
  static ServiceOptions defaults;
  static bool have_defaults = false;
  if (!have_defaults) SetDefaultOptions(&defaults);
  have_defaults = true;
  auto* s = new HttpServerJob();
#define KORVO_COPY_OPTION(kind, field) s->field = defaults.field;
  KORVO_HTTP_OPTIONS(KORVO_COPY_OPTION)
#undef KORVO_COPY_OPTION
  s->http_port = kt::FreePort();
  s->http_disable_add = disable_add;
  s->http_camera_mode = camera_mode;
  s->table = SharedTable().get();
  s->channel_count = SharedTable().size();
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, nullptr, ServerThread, s), 0);
  pthread_detach(t);
  // Up once it answers (Exchange retries the connect meanwhile).
  EXPECT_NE(st::Exchange(s->http_port, "GET /status/json\r\n\r\n").bytes, "");
  ports[key] = s->http_port;
  return s->http_port;
}

// The document as the server must send it, built in the test's own buffer.
std::string Doc() {
  static std::vector<char> buf(kJsonSize);
  return getJsonString(SharedTable().get(), SharedTable().size(), buf.data());
}

std::string Junk(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (char)('a' + i % 26);
  return s;
}

enum Kind { kStatus, kPage, kNothing };

Kind KindOf(const st::Reply& r) {
  if (r.bytes.empty()) return kNothing;
  if (r.bytes.find("application/json") != std::string::npos) return kStatus;
  if (r.bytes.find("text/html") != std::string::npos) return kPage;
  return kNothing;
}

TEST(HttpServer, TheMarkerAnywhereInTheFirstReceiveGetsTheStatus) {
  int port = Server(0, 1);
  SharedTable();
  const std::string marker = "GET /status/json";
  struct Case {
    const char* name;
    std::string request;
    Kind want;
  } cases[] = {
      {"request line", "GET /status/json HTTP/1.1\r\nHost: x\r\n\r\n", kStatus},
      {"path goes on", "GET /status/jsonx HTTP/1.1\r\n\r\n", kStatus},
      {"query string", "GET /status/json?a=1 HTTP/1.1\r\n\r\n", kStatus},
      {"inside a header", "GET / HTTP/1.1\r\nX-A: GET /status/json\r\n\r\n", kStatus},
      {"ends at byte 4096", Junk(4096 - marker.size()) + marker, kStatus},
      {"past byte 4096", Junk(4090) + marker, kPage},
      {"after a zero byte", std::string("GET /\0", 6) + marker, kPage},
      {"root", "GET / HTTP/1.1\r\n\r\n", kPage},
      {"upper-case path", "GET /STATUS/JSON HTTP/1.1\r\n\r\n", kPage},
      {"lower-case method", "get /status/json HTTP/1.1\r\n\r\n", kPage},
      {"POST", "POST /status/json HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kPage},
      {"binary", std::string("\x00\xff\x10\x80 GET", 9), kPage},
      {"empty, then end of sending", "", kPage},
      {"over 4096 bytes", Junk(20000), kPage},
  };
  for (const Case& c : cases) {
    st::Reply r = st::Exchange(port, c.request, /*shut_write=*/c.request.empty());
    EXPECT_EQ(KindOf(r), c.want) << c.name << "\n" << r.bytes.substr(0, 200);
    EXPECT_EQ(r.end, st::End::kEof) << c.name;
  }
}

// The status answer, byte for byte, whatever the page settings say.
TEST(HttpServer, StatusAnswerIsExactInEveryMode) {
  SharedTable();
  std::string doc = Doc();
  ASSERT_FALSE(doc.empty());
  for (auto mode : {std::make_pair(0, 1), std::make_pair(0, 0), std::make_pair(1, 1)}) {
    int port = Server(mode.first, mode.second);
    st::Reply r = st::Exchange(port, "GET /status/json HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.bytes, st::JsonHeader(doc.size()) + doc) << mode.first << mode.second;
    EXPECT_EQ(r.end, st::End::kEof);
  }
}

TEST(HttpServer, PageLengthCountsBytes) {
  for (int mode : {1, 0}) {
    int port = Server(0, mode);
    st::Reply r = st::Exchange(port, "GET / HTTP/1.1\r\n\r\n");
    std::string body = st::BodyOf(r.bytes);
    ASSERT_FALSE(body.empty()) << mode;
    EXPECT_EQ(st::HeaderOf(r.bytes), st::HtmlHeader(body.size())) << mode;
    EXPECT_NE(body.find("Добавле"), std::string::npos) << "Cyrillic text in the page";
    // Fewer characters than bytes: every Cyrillic letter is two bytes.
    size_t chars = 0;
    for (unsigned char ch : body) chars += (ch & 0xC0) != 0x80;
    EXPECT_LT(chars, body.size());
  }
}

// With the add page disabled anything but the status request is closed
// without a byte (the status answer: StatusAnswerIsExactInEveryMode).
TEST(HttpServer, DisabledAddAnswersOnlyTheStatus) {
  int port = Server(1, 1);
  for (const char* req : {"GET / HTTP/1.1\r\n\r\n", "POST /addcamera HTTP/1.1\r\n\r\n", ""}) {
    st::Reply r = st::Exchange(port, req, std::string(req).empty());
    EXPECT_EQ(r.bytes, "") << req;
    EXPECT_EQ(r.end, st::End::kEof) << "closed without a byte: " << req;
  }
}

// A client that connects and sends nothing (or half a request line and then
// nothing) is dropped after the connection's time limit; the next client is
// served right after.
TEST(HttpServer, SilentClientsDoNotHoldTheServer) {
  int port = Server(0, 1);
  ASSERT_EQ(KindOf(st::Exchange(port, "GET /status/json\r\n\r\n")), kStatus) << "server is up";
  for (const char* first : {"", "GET /sta"}) {
    int silent = kt::ConnectLoopback(port);
    ASSERT_GE(silent, 0);
    if (*first) {
      ASSERT_TRUE(kt::SendAll(silent, first));
    }
    usleep(100 * 1000);  // the server takes the silent client first
    long long start = st::NowMs();
    st::Reply next = st::Exchange(port, "GET /status/json HTTP/1.1\r\n\r\n", false, 30000);
    EXPECT_EQ(KindOf(next), kStatus) << "next client after: '" << first << "'";
    EXPECT_LT(st::NowMs() - start, 25000) << "served well before the test's own limit";
    st::Reply dropped = kt::ReadUntilClose(silent, 30000);
    EXPECT_NE(dropped.end, st::End::kTimeout) << "the silent connection was closed";
    close(silent);
  }
}

TEST(HttpServer, ClientsThatLeaveEarlyAreHarmless) {
  int port = Server(0, 1);
  for (int i = 0; i < 20; ++i) {
    int fd = kt::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    kt::SendAll(fd, i % 2 ? "GET / HTTP/1.1\r\n\r\n" : "GET /status/json\r\n\r\n");
    struct linger lg = {1, 0};  // reset instead of an orderly close
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
  }
  EXPECT_EQ(KindOf(st::Exchange(port, "GET /status/json\r\n\r\n")), kStatus);
}

TEST(HttpServer, EveryConnectionIsClosed) {
  int port = Server(0, 0);
  ASSERT_EQ(KindOf(st::Exchange(port, "GET /\r\n\r\n")), kPage);
  int before = kt::CountFds(getpid());
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(KindOf(st::Exchange(port, i % 2 ? "GET /\r\n\r\n" : "GET /status/json\r\n\r\n")),
              i % 2 ? kPage : kStatus);
  }
  EXPECT_EQ(kt::CountFds(getpid()), before);
}

// A port someone else listens on: binding fails and the socket is not put to
// listen on some other port; accepting on it fails (the loop pauses and retries).
TEST(HttpServer, PortInUseLeavesNoListener) {
  int port = 0;
  int holder = kt::ListenLoopback(&port);
  ASSERT_GE(holder, 0);
  int fd = OpenHttpListener(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC), -1);
  int listening = -1;
  socklen_t len = sizeof listening;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
  EXPECT_EQ(listening, 0);
  close(fd);
  close(holder);

  int free_port = kt::FreePort();
  fd = OpenHttpListener(free_port);
  ASSERT_GE(fd, 0);
  int reuse = 0;
  len = sizeof reuse;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 1);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
  EXPECT_EQ(listening, 1);
  close(fd);
}

}  // namespace

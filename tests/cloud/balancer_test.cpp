// The balancer client against the cloud's balancer on 127.0.0.1: the request
// bytes, the answers it accepts, and the retries after bad or missing answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "cloud/balancer.h"
#include "core/log.h"
#include "fakes/fake_balancer.h"
#include "testkit/pace.h"
#include "testkit/testkit.h"

namespace {

const char* kHost = "127.0.0.1";

std::string UuidRequest() {
  return "GET /balancer/uuid HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
         "Content-Length: 0\r\n\r\n";
}

std::string ServerRequest(const std::string& id, const std::string& vendor,
                          const std::string& model) {
  return "GET /balancer/server/" + id + "?vendor=" + vendor + "&model=" + model +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n";
}

class BalancerTest : public testing::Test {
 protected:
  void SetUp() override {
    EnableDubug = 1;
    ASSERT_TRUE(balancer_.StartRoutes(0, "10.20.30.40", 6001));
    port_ = balancer_.Port();
  }
  void TearDown() override { EnableDubug = 0; }

  // Asks for the relay server; returns what the client was left with.
  std::pair<std::string, int> AskServer(const char* id, const char* vendor, const char* model) {
    char* server = nullptr;
    int cloud_port = 0;
    EXPECT_EQ(GetCloudServerAndPort(kHost, port_, id, &server, &cloud_port, vendor, model,
                                    kt::kQuickPace),
              0);
    std::pair<std::string, int> out(server ? server : "(null)", cloud_port);
    free(server);
    return out;
  }

  fakes::FakeBalancer balancer_;
  int port_ = 0;
};

TEST_F(BalancerTest, IdentifierRequestBytesAndAnswer) {
  balancer_.QueueIds({"dev-0001-abcdef"});
  char* id = GetBallancerCloudID(kHost, port_, kt::kQuickPace);
  EXPECT_STREQ(id, "dev-0001-abcdef");
  free(id);
  ASSERT_EQ(balancer_.Requests().size(), 1u);
  EXPECT_EQ(balancer_.Requests()[0], UuidRequest());
}

// Ordinary values go out byte for byte as given, '}' and '/' included.
TEST_F(BalancerTest, ServerRequestBytesForOrdinaryValues) {
  struct {
    const char* id;
    const char* vendor;
    const char* model;
  } cases[] = {
      {"AABBCCDDEEFF", "SOLVI", ""},
      {"0a:1b:2c:3d:4e:5f", "Acme_Co", "IPC-X1.2/b}"},
      {"korvo-0123456789abcdef", "v=1", "m+n~(x)*!"},
  };
  for (const auto& c : cases) {
    auto got = AskServer(c.id, c.vendor, c.model);
    EXPECT_EQ(got.first, "10.20.30.40");
    EXPECT_EQ(got.second, 6001);
    ASSERT_FALSE(balancer_.Requests().empty());
    EXPECT_EQ(balancer_.Requests().back(), ServerRequest(c.id, c.vendor, c.model));
  }
}

// Bytes that would change the request's structure are percent-encoded, so a
// value can neither add a header nor break the request line; the balancer
// decodes them back to the values given.
TEST_F(BalancerTest, OddValuesArePercentEncoded) {
  std::string id = "id with blank\r\nX-Evil: 1";
  std::string vendor = "V&model=x#frag?q%";
  std::string model = "caf\xc3\xa9\x01\x7f\t";
  auto got = AskServer(id.c_str(), vendor.c_str(), model.c_str());
  EXPECT_EQ(got.second, 6001);
  ASSERT_EQ(balancer_.Requests().size(), 1u);
  EXPECT_EQ(balancer_.Requests()[0],
            ServerRequest("id%20with%20blank%0D%0AX-Evil:%201", "V%26model=x%23frag%3Fq%25",
                          "caf%C3%A9%01%7F%09"));
  fakes::BalancerRequest r = balancer_.ParsedRequests()[0];
  EXPECT_EQ(r.route, "server");
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.vendor, vendor);
  EXPECT_EQ(r.model, model);
}

TEST_F(BalancerTest, LongRequestIsCutAfter511Characters) {
  std::string model(600, 'm');
  AskServer("AABBCCDDEEFF", "SOLVI", model.c_str());
  ASSERT_EQ(balancer_.Requests().size(), 1u);
  EXPECT_EQ(balancer_.Requests()[0], ServerRequest("AABBCCDDEEFF", "SOLVI", model).substr(0, 511));
}

// A closed connection and an answer later than 2 s are failed attempts, each
// followed by a 5 s pause and a new connection; the late answer is never used.
TEST_F(BalancerTest, IdentifierRetriesAfterClosedAndSlowConnections) {
  // The late answer is fixed: the next connection does not wait for it.
  balancer_.Script(
      {fakes::CloseStep(), fakes::ReplyStep(fakes::BalancerAnswer("too-late-0001"), 3000)});
  balancer_.QueueIds({"third-time-lucky"});
  long long t0 = kt::NowMs();
  char* id = GetBallancerCloudID(kHost, port_, kt::kQuickPace);
  long long took = kt::NowMs() - t0;
  EXPECT_STREQ(id, "third-time-lucky");
  free(id);
  auto reqs = balancer_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const std::string& r : reqs) EXPECT_EQ(r, UuidRequest());
  // A pause, the 2 s receive timeout (real time), a pause.
  EXPECT_GE(took, kt::QuickLeastMs(5) + 2000 + kt::QuickLeastMs(5));
}

// An identifier that breaks the 8-to-50 rule of a stored one is no value:
// the client says so with the bad-length line, pauses 5 s and asks again, as
// after an answer without one. One of 50 characters as the answer's last
// member is used whole, without the object's closing brace.
TEST_F(BalancerTest, IdentifierOutsideTheLengthRuleIsLoggedAndAskedAgain) {
  const std::string fifty(50, 'y');
  balancer_.Script({fakes::ReplyStep("{\"message\":\"\",\"code\":200}"),
                    fakes::ReplyStep("{\"message\":\"" + std::string(51, 'x') + "\",\"code\":200}"),
                    fakes::ReplyStep("{\"message\":\"7-chars\",\"code\":200}"),
                    fakes::ReplyStep("HTTP/1.1 200 OK\r\n\r\n{\"code\":200,\"message\":\"" + fifty +
                                     "\"}")});
  long long t0 = kt::NowMs();
  testing::internal::CaptureStderr();
  char* id = GetBallancerCloudID(kHost, port_, kt::kQuickPace);
  std::string log = testing::internal::GetCapturedStderr();
  long long took = kt::NowMs() - t0;
  EXPECT_EQ(std::string(id), fifty);
  free(id);
  EXPECT_EQ(balancer_.Requests().size(), 4u);
  EXPECT_GE(took, 3 * kt::QuickLeastMs(5)) << "a pause after each refused identifier";
  const std::string line = "[KORVO]F:GetCloudID, L:";
  for (const std::string& bad : {std::string(), std::string(51, 'x'), std::string("7-chars")})
    EXPECT_EQ(kt::CountOf(log, ", CloudID bad < 8 || > 50 CloudID = " + bad + "\n"), 1)
        << bad << "\n" << log;
  EXPECT_EQ(kt::CountOf(log, line), 3) << log;
  EXPECT_EQ(log.find(fifty), std::string::npos) << "the usable one is not refused";
  for (const char* ok : {"12345678", "abcdefgh}"}) EXPECT_TRUE(UsableCloudID(ok)) << ok;
  for (const char* bad : {"", "1234567"}) EXPECT_FALSE(UsableCloudID(bad)) << bad;
}

// Answers the client must not accept: the value beyond the first 256 bytes,
// and garbage with zero bytes in it. It keeps asking, about 5 s apart.
TEST_F(BalancerTest, ServerRetriesAfterUnusableAnswers) {
  std::string far = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n" +
                    "{\"message\":\"9.9.9.9|1\",\"code\":200}" + std::string(65536, ' ');
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += (char)((i * 7919) % 256);
  garbage.replace(100, 10, "\"code\":200");
  balancer_.Script({fakes::ReplyStep(far), fakes::ReplyStep(garbage)});
  long long t0 = kt::NowMs();
  auto got = AskServer("AABBCCDDEEFF", "SOLVI", "");
  EXPECT_GE(kt::NowMs() - t0, 2 * kt::QuickLeastMs(5));
  EXPECT_EQ(got.first, "10.20.30.40");
  EXPECT_EQ(got.second, 6001);
  EXPECT_EQ(balancer_.Requests().size(), 3u);
}

// A balancer that cannot be reached: each request says so under its own
// routine, pauses, and connects again once the balancer is up.
TEST(BalancerUnreachable, ConnectFailureMessages) {
  EnableDubug = 1;
  struct {
    bool identifier;
    const char* routine;
    const char* message;
  } cases[] = {
      {true, "[KORVO]F:GetBallancerCloudID, L:",
       ", Connection to API server fail. Check internet connection to cloud server test ping "
       "8.8.8.8 on board.\n"},
      {false, "[KORVO]F:GetCloudServerAndPort, L:", ", create socket error\n"},
  };
  for (const auto& c : cases) {
    int port = kt::FreePort();
    ASSERT_GT(port, 0);
    fakes::FakeBalancer late;
    std::thread starter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(late.StartRoutes(port, "10.0.0.7", 7007));
    });
    testing::internal::CaptureStderr();
    if (c.identifier) {
      free(GetBallancerCloudID(kHost, port, kt::kQuickPace));
    } else {
      char* server = nullptr;
      int cloud_port = 0;
      GetCloudServerAndPort(kHost, port, "AABBCCDDEEFF", &server, &cloud_port, "SOLVI", "",
                            kt::kQuickPace);
      EXPECT_STREQ(server, "10.0.0.7");
      EXPECT_EQ(cloud_port, 7007);
      free(server);
    }
    std::string log = testing::internal::GetCapturedStderr();
    starter.join();
    EXPECT_GE(late.Requests().size(), 1u);
    EXPECT_NE(log.find(c.routine), std::string::npos) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  EnableDubug = 0;
}

TEST(RequestForm, EncodeKeepsOrdinaryBytesAndEncodesTheRest) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~:/=+}{\"!$'()*,;@[]", "AZaz09-._~:/=+}{\"!$'()*,;@[]"},
      {" ", "%20"},
      {"%", "%25"},
      {"#?&", "%23%3F%26"},
      {"\r\n\t\x1f\x7f", "%0D%0A%09%1F%7F"},
      {"\x80\xff", "%80%FF"},
  };
  for (const auto& c : cases) {
    char* got = EncodeRequestValue(c.in.c_str());
    EXPECT_EQ(std::string(got), c.out) << c.in;
    free(got);
  }
}

}  // namespace

namespace {

// A balancer that closes every connection after reading the request, noting
// when each arrived.
class ClosingBalancer {
 public:
  ClosingBalancer() {
    fd_ = kt::ListenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = kt::AcceptTimeout(fd_, 200);
        if (stop_) break;
        if (c < 0) continue;
        kt::RecvFor(c, 1, 1000);
        {
          std::lock_guard<std::mutex> g(mu_);
          times_.push_back(kt::NowMs());
        }
        close(c);
      }
    });
  }
  ~ClosingBalancer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<long long> Times() {
    std::lock_guard<std::mutex> g(mu_);
    return times_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<long long> times_;
  std::thread thread_;
};

// A balancer that keeps failing: the first retries keep the fixed pause
// (drawn between 0.6 and 1.4 times it), later ones back off, so the eighth
// pause outlasts every one of the first five. A second of 20 ms.
TEST(BalancerBackoff, PausesGrowAfterTheFirstFewFailures) {
  for (bool identifier : {true, false}) {
    SCOPED_TRACE(identifier ? "identifier" : "relay server");
    // Kept to the end of the process: the asker never returns, and must not
    // meet another balancer on a port given out again.
    ClosingBalancer& b = *new ClosingBalancer;
    std::thread asker([&b, identifier] {
      if (identifier) {
        free(GetBallancerCloudID(kHost, b.port(), kt::kQuickPace));
      } else {
        char* server = nullptr;
        int port = 0;
        GetCloudServerAndPort(kHost, b.port(), "AABBCCDDEEFF", &server, &port, "V", "M",
                              kt::kQuickPace);
        free(server);
      }
    });
    ASSERT_TRUE(kt::WaitUntil([&] { return b.Times().size() >= 9; }, 30000));
    std::vector<long long> t = b.Times();
    long long first_five = 0;
    for (int i = 1; i <= 5; ++i) first_five = std::max(first_five, t[i] - t[i - 1]);
    printf("first five pauses at most %lld ms, eighth %lld ms\n", first_five, t[8] - t[7]);
    EXPECT_LT(first_five, t[8] - t[7]);
    asker.detach();  // it never returns from a balancer that never answers
  }
}

}  // namespace

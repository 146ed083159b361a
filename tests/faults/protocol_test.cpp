// The cloud side's rules as docs/protocol.md gives them, each tried against
// the service binary: what the balancer's answer must look like, how the
// relay messages are told apart and answered, the REGISTER message's limit,
// and the lines a device that stays offline writes. A rule of the page that
// is not here is backed by the case named beside it:
//   - the requests' percent-encoding and 511-byte cut, the REGISTER
//     message's escapes: BalancerTest.*, ChLoopRegister.* (in-process);
//   - the 120 s, 60 s and 10 s limits: RelayTest.TimeoutsOfEachConnection,
//     Faults.CloudSilentEndsRelay (long suite), Faults.CameraSilentEndsRelay,
//     the board's 150 s link outage; the balancer's 2 s: BalancerTest.*;
//   - a start command longer than 256 bytes, and stream bytes behind it:
//     Faults.StartCommandAndDataInOneSegment, Cases/ChLoopMessageTest.*;
//   - a camera that cannot be reached: RelayTest.CameraNotListening; a
//     paused viewer's 10 s: Faults.CameraSilentEndsRelay; the viewer's
//     requests (path, login) reaching the camera unchanged:
//     RelayTest.StartCommandIsTheCamerasFirstBytes and the e2e relay cases
//     (file_byte_identical);
//   - cloud_url: StatusDocument.* (tests/status/status_doc_test.cpp); the
//     add-camera POST's fields and its CORS answer: the browser suite;
//   - the retry pauses and the way back to the balancer: the channel loop's
//     and balancer's pause cases, and the fleet case.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/sock.h"
#include "rig.h"

namespace {

using kt::NowMs;
using Service = kt::Device;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A balancer on the binary's API port that answers every request with the
// same parts: each part one write, gap_ms apart, then the connection closed.
class ScriptedBalancer {
 public:
  ~ScriptedBalancer() { Stop(); }
  bool Start(const std::vector<std::string>& parts, int gap_ms) {
    parts_ = parts;
    gap_ms_ = gap_ms;
    int port = kt::kApiPort;
    fd_ = fakes::ListenLocal(&port);
    if (fd_ < 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  bool WaitRequests(size_t n, int timeout_ms) {
    return kt::WaitUntil([&] { return Requests().size() >= n; }, timeout_ms);
  }

 private:
  void Run() {
    while (!stop_) {
      int c = fakes::AcceptWithin(fd_, 200);
      if (c < 0) continue;
      std::string req = fakes::RecvSomeWithin(c, 4096, 2000);
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      for (size_t i = 0; i < parts_.size(); ++i) {
        if (i > 0) usleep((useconds_t)gap_ms_ * 1000);
        fakes::SendEverything(c, parts_[i]);
      }
      close(c);
    }
  }
  std::vector<std::string> parts_;
  int gap_ms_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

// What the device makes of an answer.
enum Verdict {
  kTaken,     // one request; the channel registers with the named relay
  kRefused,   // asked again 5 s later; the refusal named (debug)
  kUnusable,  // taken, but the address is no IPv4 address: no channel connects
  kKept,      // taken, but it names no address: the compiled-in one is kept
};

struct AnswerCase {
  const char* name;
  std::vector<std::string> parts;  // "{PORT}" stands for the relay's port
  int gap_ms;
  Verdict verdict;
  const char* line;  // expected in the log ("{PORT}", "{API}" replaced)
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class BalancerAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(BalancerAnswers, TakenOrRefusedAsThePageSays) {
  const AnswerCase& c = GetParam();
  Service s;
  ASSERT_TRUE(s.relay.Start());
  ASSERT_TRUE(s.camera.Start(Service::HandOver()));
  std::string port = std::to_string(s.relay.port());
  std::vector<std::string> parts;
  for (const std::string& p : c.parts) parts.push_back(Replace(p, "{PORT}", port));
  ScriptedBalancer b;
  ASSERT_TRUE(b.Start(parts, c.gap_ms));
  ASSERT_TRUE(s.Launch(1));
  std::string line =
      Replace(Replace(c.line, "{PORT}", port), "{API}", std::to_string(kt::kApiPort));
  EXPECT_TRUE(s.proc.output.WaitFor(line, 15000)) << line << "\n" << s.proc.output.Text();
  switch (c.verdict) {
    case kTaken:
      EXPECT_TRUE(s.WaitRegistered(1, 1, 15000)) << s.proc.output.Text();
      EXPECT_EQ(b.Requests().size(), 1u);
      break;
    case kRefused: {
      ASSERT_TRUE(b.WaitRequests(2, 15000)) << "asked again";
      usleep(500 * 1000);
      EXPECT_EQ(s.relay.Connections(), 0) << "start-up waits for a usable answer";
      EXPECT_EQ(s.proc.output.Count("count:"), 0) << "no channel started";
      break;
    }
    case kUnusable:
      EXPECT_TRUE(s.proc.output.WaitFor("offline: relay relay.example:" + port + " unreachable",
                                        15000))
          << s.proc.output.Text();
      EXPECT_EQ(s.relay.Connections(), 0);
      EXPECT_EQ(b.Requests().size(), 1u);
      break;
    case kKept:
      EXPECT_TRUE(s.proc.output.WaitFor(" count: 1", 15000));
      EXPECT_EQ(b.Requests().size(), 1u);
      break;
  }
  EXPECT_TRUE(s.Alive());
}

const std::string kPadding = "X-Padding: " + std::string(240, 'p') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, BalancerAnswers,
    testing::Values(
        AnswerCase{"Compact",
                   {std::string(kHead) + "{\"message\":\"127.0.0.1|{PORT}\",\"code\":200}"},
                   0, kTaken, "Service recive CloudServer = 127.0.0.1 CloudPort = {PORT}\n"},
        // A blank after the colon (and before the comma) is JSON's, not the
        // address's; "code":200 is written without one.
        AnswerCase{"Blanks",
                   {std::string(kHead) + "{\"message\": \"127.0.0.1|{PORT}\" ,\"code\":200}"},
                   0, kTaken, "Service recive CloudServer = 127.0.0.1 CloudPort = {PORT}\n"},
        // Python's json.dumps with its default separators: "code": 200.
        AnswerCase{"BlanksInCode",
                   {std::string(kHead) + "{\"message\": \"127.0.0.1|{PORT}\", \"code\": 200}"},
                   0, kRefused, "offline: balancer 127.0.0.1:{API} refused: no \"code\":200\n"},
        AnswerCase{"PrettyPrinted",
                   {std::string(kHead) +
                    "{\n  \"message\": \"127.0.0.1|{PORT}\",\n  \"code\": 200\n}\n"},
                   0, kRefused, "refused: no \"code\":200\n"},
        // The answer is one receive: a body that comes after the head is
        // never read.
        AnswerCase{"HeadThenBodyLater",
                   {kHead, "{\"message\":\"127.0.0.1|{PORT}\",\"code\":200}"},
                   300, kRefused, "refused: no \"code\":200\n"},
        // Only the first 256 bytes are read.
        AnswerCase{"Over256Bytes",
                   {"HTTP/1.1 200 OK\r\n" + kPadding +
                    "\r\n{\"message\":\"127.0.0.1|{PORT}\",\"code\":200}"},
                   0, kRefused, "refused: no \"code\":200\n"},
        AnswerCase{"CodeAsAString",
                   {std::string(kHead) + "{\"message\":\"127.0.0.1|{PORT}\",\"code\":\"200\"}"},
                   0, kRefused, "refused: no \"code\":200\n"},
        AnswerCase{"NoValue",
                   {std::string(kHead) + "{\"code\":200,\"msg\":\"127.0.0.1|{PORT}\"}"},
                   0, kRefused, "refused: no value\n"},
        // Taken as the answer says, but never connected: the address is
        // converted as a dotted quad, never looked up.
        AnswerCase{"HostName",
                   {std::string(kHead) + "{\"message\":\"relay.example|{PORT}\",\"code\":200}"},
                   0, kUnusable, "relay address relay.example unusable: no IPv4 address\n"},
        // Without a dot nothing names the address: the port is taken, the
        // build's relay address kept.
        AnswerCase{"NoDot",
                   {std::string(kHead) + "{\"message\":\"relay|{PORT}\",\"code\":200}"},
                   0, kKept, " kept: none in the answer\n"}),
    [](const testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// An identifier handed out with a blank after the colon is stored and used
// without it; one already stored with a blank in it is never changed.
TEST(IdentifierAnswers, BlanksReachNeitherTheFileNorTheRequests) {
  struct Case {
    const char* stored;  // cloud.id before the start; nullptr: none
    const char* id;      // the identifier the device then uses
  } cases[] = {{nullptr, "korvo-blank-0001"}, {" korvo-old-0002\n", " korvo-old-0002"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Service s;
    ASSERT_TRUE(s.relay.Start());
    ASSERT_TRUE(s.camera.Start(Service::HandOver()));
    s.dir = kt::MakeTempDir();
    if (c.stored != nullptr) {
      ASSERT_TRUE(kt::WriteFile(s.dir + "/cloud.id", c.stored));
    }
    std::string port = std::to_string(s.relay.port());
    // One answer for both routes: the scan of each takes its own candidate.
    ScriptedBalancer b;
    ASSERT_TRUE(b.Start({std::string(kHead) +
                         "{\"message\": \"korvo-blank-0001\",\"message\": \"127.0.0.1|" + port +
                         "\" ,\"code\":200}"},
                        0));
    ASSERT_TRUE(s.Launch(1, {"-enable_mac=0"}));
    ASSERT_TRUE(s.relay.WaitRegistrations(std::string(c.id) + "/1", 1, 25000)) << s.proc.output.Text();
    EXPECT_EQ(kt::ReadFile(s.dir + "/cloud.id"), c.stored ? c.stored : "korvo-blank-0001\n");
    std::vector<std::string> reqs = b.Requests();
    ASSERT_FALSE(reqs.empty());
    if (c.stored == nullptr) {
      EXPECT_EQ(reqs[0], "GET /balancer/uuid HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: text/xml\r\nContent-Length: 0\r\n\r\n");
    }
    // The blank of a stored identifier goes out percent-encoded.
    std::string encoded = c.id[0] == ' ' ? "%20" + std::string(c.id + 1) : c.id;
    EXPECT_EQ(reqs.back().rfind("GET /balancer/server/" + encoded + "?vendor=SOLVI&model= HTTP/1.1\r\n", 0), 0u)
        << reqs.back();
    s.Kill();
  }
}

// The relay-server request and the REGISTER message as the page shows them,
// byte for byte, from the binary: one request, one message with nothing after
// it (no line end, no zero byte), no answer needed.
TEST(WireBytes, RequestAndRegisterAsThePageShows) {
  Service s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(1, {"-model=HX200"}));
  ASSERT_TRUE(s.WaitRegistered(1, 1)) << s.proc.output.Text();
  std::string id = kt::kCloudId;
  std::vector<std::string> reqs = s.balancer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "GET /balancer/server/" + id +
                         "?vendor=SOLVI&model=HX200 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: text/xml\r\nContent-Length: 0\r\n\r\n");
  std::vector<fakes::Registration> regs = s.relay.History();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].raw, "REGISTER={\"cloudid\":\"" + id +
                             "/1\",\"login\":\"\",\"password\":\"\",\"uri\":\"/ch1\","
                             "\"model\":\"HX200\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}");
  usleep(500 * 1000);
  EXPECT_EQ(s.relay.Received(regs[0].connection), "") << "nothing after the message";
  EXPECT_FALSE(s.relay.Closed(regs[0].connection)) << "kept open without an answer";
}

// What the device makes of a message on a registered connection. Each is
// judged on one receive of at most 256 bytes, as it arrives.
enum MessageVerdict {
  kStart,    // a start command: every byte sent reaches the camera, in order
  kOk,       // a keep-alive: "ok" and nothing more, the connection kept
  kDropped,  // a bad message: the connection dropped at once, no camera
};

struct MessageCase {
  const char* name;
  std::vector<std::string> parts;  // one write each
  int gap_ms;                      // between the parts
  bool wait_ok;                    // read the "ok" before the next part
  MessageVerdict verdict;
  const char* cloud_reads;         // kStart: before the camera's answer; kOk: all of it
  size_t first_to_camera;          // kStart: the part the camera's bytes begin with
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class RelayMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(RelayMessages, JudgedOnOneReceive) {
  const MessageCase& c = GetParam();
  Service s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(1));
  int fd = s.relay.TakeConnection(kt::ChannelId(1), 15000);
  ASSERT_GE(fd, 0);
  std::string sent;
  long long t0 = NowMs();
  for (size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0 && c.wait_ok) {
      ASSERT_EQ(kt::RecvFor(fd, 2, 3000), "ok");
    }
    if (i > 0) usleep((useconds_t)c.gap_ms * 1000);
    if (!kt::SendAll(fd, c.parts[i])) break;  // dropped already
    if (i >= c.first_to_camera) sent += c.parts[i];
  }
  switch (c.verdict) {
    case kStart: {
      int cam = s.camera.TakeConnection(5000);
      ASSERT_GE(cam, 0) << s.proc.output.Text();
      EXPECT_EQ(kt::RecvFor(cam, sent.size(), 5000), sent) << "all of it, in order";
      const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
      ASSERT_TRUE(kt::SendAll(cam, reply));
      std::string want = c.cloud_reads + reply;
      EXPECT_EQ(kt::RecvFor(fd, want.size() + 1, 1500), want);
      close(cam);
      break;
    }
    case kOk:
      EXPECT_EQ(kt::RecvFor(fd, 16, 2500), c.cloud_reads);
      EXPECT_FALSE(kt::ReadUntilClose(fd, 200).Ended()) << "connection kept";
      break;
    case kDropped:
      EXPECT_TRUE(kt::ReadUntilClose(fd, 3000).Ended());
      EXPECT_LT(NowMs() - t0, 1000) << "at once";
      EXPECT_EQ(s.camera.TakeConnection(300), -1) << "nothing reached the camera";
      EXPECT_TRUE(s.WaitRegistered(1, 2)) << "registered again";
      break;
  }
  close(fd);
}

const std::string kStartCommand = rig::StartCommand(1);

INSTANTIATE_TEST_SUITE_P(
    Table, RelayMessages,
    testing::Values(
        // A start command whose first receive does not hold "RTSP" is a bad
        // message: the device does not wait for the rest.
        MessageCase{"SplitInsideTheRequestLine",
                    {"OPTIONS rtsp://127.0.0.1:554/ch1", " RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
                    300, false, kDropped, "", 0},
        // The request line holds "RTSP": headers written after it follow
        // through the relay.
        MessageCase{"RequestLineThenHeaders",
                    {"OPTIONS rtsp://127.0.0.1:554/ch1 RTSP/1.0\r\n", "CSeq: 1\r\n\r\n"},
                    300, false, kStart, "", 0},
        // A long viewer URL puts "RTSP" past the first 256 bytes.
        MessageCase{"RtspPastByte256",
                    {"OPTIONS rtsp://127.0.0.1:554/ch1?token=" + std::string(250, 't') +
                     " RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
                    0, false, kDropped, "", 0},
        MessageCase{"RtspOnlyInLowerCase", {"options rtsp://127.0.0.1:554/ch1"}, 0, false,
                    kDropped, "", 0},
        MessageCase{"Exactly256BytesEndingInRtsp",
                    {std::string(252, 'x') + "RTSP", "/1.0\r\n\r\n"}, 300, false, kStart, "", 0},
        // A keep-alive in front of the start command goes to the camera too,
        // and gets no "ok".
        MessageCase{"KeepAliveAndStartCommandTogether", {"\r\n\r\n" + kStartCommand}, 0, false,
                    kStart, "", 0},
        MessageCase{"TwoKeepAlivesTogether", {"\r\n\r\n\r\n\r\n"}, 0, false, kOk, "ok", 0},
        MessageCase{"KeepAlivesInTwoReceives", {"\r\n\r\n", "\r\n\r\n"}, 1500, false, kOk,
                    "okok", 0},
        // The "ok" race: a start command sent before the "ok" was read; the
        // viewer's side then reads "ok" in front of the camera's answer.
        MessageCase{"StartCommandBeforeTheOkWasRead", {"\r\n\r\n", kStartCommand}, 200, false,
                    kStart, "ok", 1},
        MessageCase{"StartCommandAfterTheOk", {"\r\n\r\n", kStartCommand}, 0, true, kStart,
                    "", 1}),
    [](const testing::TestParamInfo<MessageCase>& i) { return std::string(i.param.name); });

// A REGISTER message that would be longer than 1023 bytes (a long developer
// key, model or vendor; the stream fields are bounded) is not sent: each
// channel says so once without debug, never connects, and stays offline.
TEST(RegisterLimit, TooLongEachChannelSaysSoOnceAndSendsNothing) {
  Service s;
  ASSERT_TRUE(s.StartCloud());
  ASSERT_TRUE(s.Launch(2, {"-enable_debug=0", "-dev_key=" + std::string(1000, 'k')}));
  ASSERT_TRUE(s.proc.output.WaitFor(" count: 2", 10000));
  usleep(3000 * 1000);
  std::string out = s.proc.output.Text();
  for (int n = 1; n <= 2; ++n) {
    std::string line =
        "offline: uri = /ch" + std::to_string(n) + " ,REGISTER over 1023 bytes, not sent\n";
    EXPECT_EQ(kt::CountOf(out, line), 1) << out;
  }
  EXPECT_EQ(s.relay.Connections(), 0) << "nothing sent, not even a connection";
  EXPECT_EQ(kt::CountOf(out, "\n"), 5) << "the lock's two lines, count, and those: " << out;
}

// Without debug a device that stays offline says why, once in the first
// seconds (at most once every 10 minutes), whatever the retries.
struct OfflineCase {
  const char* name;
  int watch_s;                 // covers at least two retries
  const char* line;            // "{API}" and "{DIR}" replaced
};

void PrintTo(const OfflineCase& c, std::ostream* os) { *os << c.name; }

class OfflineLines : public testing::TestWithParam<OfflineCase> {};

TEST_P(OfflineLines, SaidOnceWithoutDebug) {
  const OfflineCase& c = GetParam();
  std::string name = c.name;
  Service s;
  ASSERT_TRUE(s.relay.Start());
  ASSERT_TRUE(s.camera.Start(Service::HandOver()));
  s.dir = kt::MakeTempDir();
  std::vector<std::string> extra = {"-enable_debug=0"};
  fakes::FakeBalancer routes;
  ScriptedBalancer refusing;
  if (name == "BalancerRefuses") {
    ASSERT_TRUE(refusing.Start({std::string(kHead) + "{\"message\":\"x|1\",\"code\":500}"}, 0));
  } else if (name == "RelayUnreachable") {
    ASSERT_TRUE(routes.StartRoutes(kt::kApiPort, "127.0.0.1", kt::FreePort()));
  } else if (name == "IdentifierNotStored") {
    ASSERT_TRUE(routes.StartRoutes(kt::kApiPort, "127.0.0.1", s.relay.port()));
    extra.push_back("-enable_mac=0");
    extra.push_back("-config_dir=" + s.dir + "/missing");
  }
  ASSERT_TRUE(s.Launch(1, extra));
  usleep((useconds_t)c.watch_s * 1000 * 1000);
  std::string line = Replace(Replace(c.line, "{API}", std::to_string(kt::kApiPort)), "{DIR}", s.dir);
  std::string out = s.proc.output.Text();
  EXPECT_EQ(kt::CountOf(out, line), 1) << line << "\n" << out;
  EXPECT_EQ(kt::CountOf(out, "offline: "), 1) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfflineLines,
    testing::Values(
        // No balancer: the server request says so after its first pause,
        // 10 s drawn between 6 and 14 s.
        OfflineCase{"BalancerUnreachable", 15, "offline: balancer 127.0.0.1:{API} unreachable\n"},
        OfflineCase{"BalancerRefuses", 7,
                    "offline: balancer 127.0.0.1:{API} refused: no \"code\":200\n"},
        OfflineCase{"RelayUnreachable", 5, "offline: relay 127.0.0.1:"},
        // cloud.id's directory is missing: retried every 5 s (after the ten
        // tries to read it).
        OfflineCase{"IdentifierNotStored", 17, "offline: cannot write {DIR}/missing/cloud.id\n"}),
    [](const testing::TestParamInfo<OfflineCase>& i) { return std::string(i.param.name); });

}  // namespace

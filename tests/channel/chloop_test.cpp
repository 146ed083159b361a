// The channel loop against the fake relay server on 127.0.0.1: registration
// bytes, keep-alive, bad messages, statuses and reconnect pacing.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "channel/chloop.h"
#include "channel_fixture.h"
#include "core/log.h"
#include "fakes/fake_camera.h"
#include "fakes/fake_relay.h"
#include "testkit/pace.h"
#include "testkit/testkit.h"

namespace {

using chtest::MakeChannel;
using chtest::RunChannel;
using chtest::WaitStatus;

const char kDefault0[] = "rtsp://admin:@127.0.0.1:554/ch1/0";

// Sleeps n seconds of the tests' pace.
void QuickSeconds(int n) { usleep((useconds_t)(kt::QuickMs(n) * 1000)); }

class ChLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    EnableDubug = 1;  // every log line's formatting runs too
    ASSERT_TRUE(relay_.Start());
    port_ = relay_.port();
  }
  fakes::FakeRelay relay_;
  int port_ = 0;  // the relay server's
};

struct RegisterCase {
  const char* url;
  int index;
  const char* cloud_id;
  const char* expected;
};

TEST_F(ChLoopTest, RegisterMessageIsExactBytes) {
  const RegisterCase cases[] = {
      {kDefault0, 0, "AABBCCDDEEFF",
       "REGISTER={\"cloudid\":\"AABBCCDDEEFF/1\",\"login\":\"admin\",\"password\":\"\","
       "\"uri\":\"/ch1/0\",\"model\":\"\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}"},
      {"rtsp://user:pa:ss@10.0.0.9:8554/live/main?x=1", 1, "X",
       "REGISTER={\"cloudid\":\"X/2\",\"login\":\"user\",\"password\":\"pa:ss\","
       "\"uri\":\"/live/main?x=1\",\"model\":\"\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}"},
      {"rtsp://10.0.0.9", 6, "dev-7",
       "REGISTER={\"cloudid\":\"dev-7/7\",\"login\":\"\",\"password\":\"\","
       "\"uri\":\"/\",\"model\":\"\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}"},
      // A backslash in the path goes out escaped: the message stays JSON.
      {"rtsp://10.0.0.9/a\\q", 2, "dev-8",
       "REGISTER={\"cloudid\":\"dev-8/3\",\"login\":\"\",\"password\":\"\","
       "\"uri\":\"/a\\\\q\",\"model\":\"\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}"},
  };
  for (const RegisterCase& c : cases) {
    ChannelInfo* ch = MakeChannel(c.url, c.index, port_, c.cloud_id);
    RunChannel(ch);
  }
  for (const RegisterCase& c : cases) {
    std::string cloudid = std::string(c.cloud_id) + "/" + std::to_string(c.index + 1);
    ASSERT_TRUE(relay_.WaitRegistrations(cloudid, 1, 10000)) << cloudid;
  }
  usleep(300 * 1000);  // anything sent after the message would show now
  for (const RegisterCase& c : cases) {
    bool found = false;
    for (const fakes::Registration& r : relay_.History()) {
      if (r.raw != c.expected) continue;
      found = true;
      EXPECT_EQ(relay_.Received(r.connection), "") << "no line end, no zero byte after it";
    }
    EXPECT_TRUE(found) << c.expected;
  }
}

// A REGISTER message goes out whole or not at all. One of exactly 1023
// bytes is sent as it is; one byte longer, the channel sends nothing (it
// does not even connect: a cut message could never register it), says so
// once, without debug, and stays offline.
TEST(ChLoopRegister, MessageIsSentWholeOrNotAtAll) {
  EnableDubug = 0;
  chtest::StderrCapture err;
  std::string path = "rtsp://u:p@127.0.0.1:554/" + std::string(150, 'p');
  char probe[kRegisterSize];
  ChannelInfo* one = MakeChannel(path, 0, 1, "C");
  size_t base = FormatRegister(one, probe);  // with a 1-character identifier
  ASSERT_GT(base, 0u);
  delete one;
  struct Listener {
    int fd = -1;
    int port = 0;
    ChannelInfo* ch = nullptr;
  } l[2];
  for (int extra = 0; extra < 2; ++extra) {
    l[extra].fd = kt::ListenLoopback(&l[extra].port);
    ASSERT_GE(l[extra].fd, 0);
    std::string id(1 + (1023 - base) + extra, 'C');
    l[extra].ch = MakeChannel(path, 0, l[extra].port, id.c_str());
    RunChannel(l[extra].ch);
  }
  int c = kt::AcceptTimeout(l[0].fd, 10000);
  ASSERT_GE(c, 0);
  std::string got = kt::RecvFor(c, 2000, 1500);
  EXPECT_EQ(got.size(), 1023u);
  EXPECT_EQ(got.substr(got.size() - 2), "\"}") << "the whole message, closing brace included";
  close(c);
  EXPECT_EQ(kt::AcceptTimeout(l[1].fd, 3000), -1) << "the longer one never connects";
  EXPECT_EQ(l[1].ch->status.load(), '0');
  EXPECT_EQ(err.Count("REGISTER over 1023 bytes, not sent\n"), 1) << err.Text();
  EXPECT_EQ(err.Count("offline: uri = /" + std::string(150, 'p') + " ,REGISTER"), 1);
  for (Listener& x : l) close(x.fd);
}

// Values go into the message as JSON strings: backslash, '"' and control
// characters escaped as the status document escapes them; '<', '>', '&' and
// UTF-8 bytes stay as they are, so ordinary values are byte-identical.
TEST(ChLoopRegister, ValuesAreEscapedAsJsonStrings) {
  struct Case {
    const char* url;
    const char* cloud_id;
    const char* expected;
  };
  const Case cases[] = {
      {"rtsp://127.0.0.1:554/a\\q", "AABBCCDDEEFF",
       "REGISTER={\"cloudid\":\"AABBCCDDEEFF/1\",\"login\":\"\",\"password\":\"\","
       "\"uri\":\"/a\\\\q\",\"model\":\"\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}"},
      {"rtsp://u\"1:p\\w\x01@127.0.0.1:554/x\ty", "ID\"\n",
       "REGISTER={\"cloudid\":\"ID\\\"\\n/1\",\"login\":\"u\\\"1\",\"password\":\"p\\\\w\\u0001\","
       "\"uri\":\"/x\\ty\",\"model\":\"\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}"},
      {"rtsp://admin:a&b<c>@127.0.0.1:554/путь&x=<1>", "AABBCCDDEEFF",
       "REGISTER={\"cloudid\":\"AABBCCDDEEFF/1\",\"login\":\"admin\",\"password\":\"a&b<c>\","
       "\"uri\":\"/путь&x=<1>\",\"model\":\"\",\"vendor\":\"SOLVI\",\"devkey\":\"sample_dev_code\"}"},
  };
  int port = 1;
  for (const Case& c : cases) {
    ChannelInfo* ch = MakeChannel(c.url, 0, port, c.cloud_id);
    char msg[kRegisterSize];
    size_t len = FormatRegister(ch, msg);
    EXPECT_EQ(std::string(msg, len), c.expected) << c.url;
    EXPECT_EQ(strlen(msg), len);
    delete ch;  // no thread holds it
  }
}

TEST_F(ChLoopTest, KeepAliveIsAnsweredByExactlyOk) {
  ChannelInfo* ch = MakeChannel(kDefault0, 0, port_);
  RunChannel(ch);
  ASSERT_TRUE(relay_.WaitRegistrations("AABBCCDDEEFF/1", 1, 10000));
  ASSERT_TRUE(WaitStatus(ch, '1', 5000));
  int conn = relay_.CurrentConnection("AABBCCDDEEFF/1");
  ASSERT_TRUE(relay_.Send("AABBCCDDEEFF/1", "\r\n\r\n"));
  ASSERT_TRUE(relay_.WaitReceived(conn, "ok", 5000));
  // The loop pauses a second before its next receive; a second packet after
  // that gets a second reply on the same connection.
  usleep(1500 * 1000);
  ASSERT_TRUE(relay_.Send("AABBCCDDEEFF/1", "PING\r\n\r\n"));
  ASSERT_TRUE(relay_.WaitReceived(conn, "okok", 5000));
  usleep(300 * 1000);
  EXPECT_EQ(relay_.Received(conn), "okok");
  EXPECT_EQ(ch->status.load(), '1');
  EXPECT_EQ(relay_.Registrations("AABBCCDDEEFF/1"), 1) << "same connection throughout";
  EXPECT_FALSE(relay_.Closed(conn));
}

TEST_F(ChLoopTest, PeriodicKeepAliveKeepsOneConnection) {
  relay_.SetKeepAlive(300);
  ChannelInfo* ch = MakeChannel(kDefault0, 0, port_);
  RunChannel(ch);
  ASSERT_TRUE(relay_.WaitRegistrations("AABBCCDDEEFF/1", 1, 10000));
  int conn = relay_.CurrentConnection("AABBCCDDEEFF/1");
  long long end = kt::NowMs() + 15000;
  while (relay_.OkReplies(conn) < 3 && kt::NowMs() < end) usleep(50 * 1000);
  EXPECT_GE(relay_.OkReplies(conn), 3);
  EXPECT_EQ(relay_.Connections(), 1);
  EXPECT_EQ(ch->status.load(), '1');
}

// What the cloud sends while the channel waits, and what follows.
enum class Outcome { kOk, kDrop, kStart };

struct MessageCase {
  const char* name;
  std::string bytes;
  Outcome outcome;
};

std::vector<MessageCase> MessageCases() {
  return {
      {"keep-alive", "\r\n\r\n", Outcome::kOk},
      {"keep-alive with text", "PING 1\r\n\r\n", Outcome::kOk},
      {"256 bytes ending in the marker", std::string(252, 'x') + "\r\n\r\n", Outcome::kOk},
      {"257 bytes: marker cut by the 256-byte receive", std::string(253, 'x') + "\r\n\r\n",
       Outcome::kDrop},
      {"lower-case rtsp only", "describe rtsp://cam/1 rtsp/1.0\r\n", Outcome::kDrop},
      {"zero byte before the marker", std::string("ab\0\r\n\r\n", 7), Outcome::kDrop},
      {"zero byte first", std::string("\0RTSP\r\n\r\n", 9), Outcome::kDrop},
      {"no zero byte, high bytes", std::string(40, '\xff'), Outcome::kDrop},
      {"exactly 256 bytes, nothing known", std::string(256, 'z'), Outcome::kDrop},
      {"one byte", "A", Outcome::kDrop},
      {"RTSP wins over the marker", "\r\n\r\nOPTIONS * RTSP/1.0\r\n\r\n", Outcome::kStart},
      {"RTSP then a zero byte", std::string("RTSP\0tail\xff", 10), Outcome::kStart},
      {"RTSP at the end of 256 bytes", std::string(252, 'y') + "RTSP", Outcome::kStart},
  };
}

class ChLoopMessageTest : public ChLoopTest, public testing::WithParamInterface<int> {};

TEST_P(ChLoopMessageTest, MessageIsJudgedOnItsOwnBytes) {
  MessageCase c = MessageCases()[(size_t)GetParam()];
  SCOPED_TRACE(c.name);
  fakes::FakeCamera camera;
  ASSERT_TRUE(camera.Start());
  int cam_port = camera.port();
  ChannelInfo* ch = MakeChannel("rtsp://127.0.0.1:" + std::to_string(cam_port) + "/s", 0, port_,
                                "AABBCCDDEEFF", "127.0.0.1", kt::kQuickPace);
  RunChannel(ch);
  const std::string id = "AABBCCDDEEFF/1";
  ASSERT_TRUE(relay_.WaitRegistrations(id, 1, 10000));
  ASSERT_TRUE(WaitStatus(ch, '1', 5000));
  int conn = relay_.CurrentConnection(id);
  // A longer keep-alive first: the next message must not see its bytes.
  ASSERT_TRUE(relay_.Send(id, std::string(200, 'k') + "\r\n\r\n"));
  ASSERT_TRUE(relay_.WaitReceived(conn, "ok", 5000));
  QuickSeconds(3);  // past the pause that follows a reply
  ASSERT_TRUE(relay_.Send(id, c.bytes));
  switch (c.outcome) {
    case Outcome::kOk:
      EXPECT_TRUE(relay_.WaitReceived(conn, "okok", 5000)) << relay_.Received(conn);
      usleep(300 * 1000);
      EXPECT_EQ(relay_.Received(conn), "okok");
      EXPECT_EQ(ch->status.load(), '1');
      EXPECT_EQ(relay_.Registrations(id), 1);
      break;
    case Outcome::kDrop:
      EXPECT_TRUE(relay_.WaitClosed(conn, 5000)) << "a bad message drops the connection";
      EXPECT_EQ(relay_.Received(conn), "ok");
      EXPECT_TRUE(relay_.WaitRegistrations(id, 2, 5000)) << "and a new REGISTER follows";
      EXPECT_EQ(camera.Connections(), 0);
      break;
    case Outcome::kStart:
      ASSERT_TRUE(camera.WaitReceived(0, c.bytes.size(), 5000));
      EXPECT_EQ(camera.Received(0), c.bytes) << "every byte of the receive, in order";
      EXPECT_EQ(ch->status.load(), '2');
      camera.Close(0);
      EXPECT_TRUE(relay_.WaitClosed(conn, 5000));
      EXPECT_TRUE(relay_.WaitRegistrations(id, 2, 5000));
      EXPECT_TRUE(WaitStatus(ch, '1', 5000));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChLoopMessageTest,
                         testing::Range(0, (int)MessageCases().size()));

}  // namespace

namespace {

// "0" while connecting, "1" once registered, "2" while streaming, and "0"
// again once the relay is over (held there while the server is down).
TEST_F(ChLoopTest, StatusFollowsTheConnection) {
  fakes::FakeCamera camera;
  ASSERT_TRUE(camera.Start());
  relay_.Stop();
  ChannelInfo* ch = MakeChannel("rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/s", 0,
                                port_, "AABBCCDDEEFF", "127.0.0.1", kt::kQuickPace);
  RunChannel(ch);
  QuickSeconds(5);  // two failed attempts
  EXPECT_EQ(ch->status.load(), '0');
  ASSERT_TRUE(relay_.Start(port_));
  ASSERT_TRUE(WaitStatus(ch, '1', 10000));
  int fd = relay_.StartSession("AABBCCDDEEFF/1", "PLAY x RTSP/1.0\r\n\r\n", 5000);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitStatus(ch, '2', 5000));
  ASSERT_TRUE(camera.WaitReceived(0, 1, 5000));
  EXPECT_EQ(ch->status.load(), '2') << "through the relay";
  relay_.Stop();  // the next attempt finds no server
  close(fd);
  EXPECT_TRUE(WaitStatus(ch, '0', 5000));
  QuickSeconds(5);
  EXPECT_EQ(ch->status.load(), '0');
  ASSERT_TRUE(relay_.Start(port_));
  EXPECT_TRUE(WaitStatus(ch, '1', 10000));
}

// A relay server that is down: tries again every 2 seconds and shows "0";
// without debug it says so once (at most once every 10 minutes), nothing
// more. Once the server is up the next try succeeds within that pause.
TEST_F(ChLoopTest, ServerDownIsRetriedAndSaidOnce) {
  relay_.Stop();
  EnableDubug = 0;
  chtest::StderrCapture err;
  ChannelInfo* ch = MakeChannel(kDefault0, 0, port_);
  RunChannel(ch);
  usleep(4500 * 1000);
  EXPECT_EQ(ch->status.load(), '0');
  std::string line = "offline: relay 127.0.0.1:" + std::to_string(port_) +
                     " unreachable, uri = /ch1/0\n";
  EXPECT_EQ(err.Count(line), 1) << err.Text();
  EXPECT_EQ(err.Count("\n"), 1) << "nothing else: " << err.Text();
  long long up = kt::NowMs();
  ASSERT_TRUE(relay_.Start(port_));
  ASSERT_TRUE(relay_.WaitConnections(1, 10000));
  EXPECT_LT(relay_.ConnectionTimes()[0] - up, 4000) << "retries every 2 s";
  EXPECT_TRUE(WaitStatus(ch, '1', 5000));
}

// An address that is no dotted quad fails like a refused connection; with
// debug on every failed attempt says so.
TEST_F(ChLoopTest, UnreadableServerAddressFailsAndSaysSo) {
  chtest::StderrCapture err;
  ChannelInfo* ch = MakeChannel(kDefault0, 0, port_, "AABBCCDDEEFF", "relay.example");
  RunChannel(ch);
  std::string line = "offline: relay relay.example:" + std::to_string(port_) + " unreachable";
  EXPECT_TRUE(kt::WaitUntil([&] { return err.Count(line) >= 2; }, 10000))
      << "the first two attempts: " << err.Text();
  EXPECT_EQ(ch->status.load(), '0');
  EXPECT_EQ(relay_.Connections(), 0);
}

// A relay server that accepts and closes at once must not drive the channel
// into a busy loop: no more than one attempt per second.
TEST_F(ChLoopTest, AcceptAndCloseIsRetriedAtMostOncePerSecond) {
  relay_.SetMode(fakes::RelayMode::kCloseAtOnce);
  ChannelInfo* ch = MakeChannel(kDefault0, 0, port_);
  RunChannel(ch);
  ASSERT_TRUE(relay_.WaitConnections(1, 10000));
  long long t0 = kt::NowMs();
  usleep(4000 * 1000);
  std::vector<long long> times = relay_.ConnectionTimes();
  long long span = kt::NowMs() - t0;
  EXPECT_GE(times.size(), 2u) << "it keeps trying";
  EXPECT_LE((long long)times.size(), span / 1000 + 2) << "at most one attempt per second";
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 500) << "attempt " << i;
  EXPECT_NE(ch->status.load(), '2');
  // A server that behaves again is registered with at once.
  relay_.SetMode(fakes::RelayMode::kRegister);
  EXPECT_TRUE(relay_.WaitRegistrations("AABBCCDDEEFF/1", 1, 5000));
}

}  // namespace

namespace {

// Sorted gaps between the attempts' times, from index from to index to.
long long LargestGap(const std::vector<long long>& t, size_t from, size_t to) {
  long long most = 0;
  for (size_t i = from; i <= to; ++i) most = std::max(most, t[i] - t[i - 1]);
  return most;
}

// A relay server that closes every connection at once: the first three
// retries keep about a second apart, then the pauses grow; a connection that
// got a keep-alive and lived five seconds (proven) starts the count again.
// Without debug, only the first connection of such a run writes "connect
// success". A second of 100 ms.
TEST_F(ChLoopTest, UnprovenAttemptsBackOffAndAProvenOneResets) {
  EnableDubug = 0;
  chtest::StderrCapture err;
  relay_.SetMode(fakes::RelayMode::kCloseAtOnce);
  ChannelInfo* ch = MakeChannel(kDefault0, 0, port_, "AABBCCDDEEFF", "127.0.0.1", Pace{100});
  RunChannel(ch);
  ASSERT_TRUE(relay_.WaitConnections(9, 30000));
  std::vector<long long> t = relay_.ConnectionTimes();
  long long fixed = LargestGap(t, 1, 3), eighth = t[8] - t[7];
  printf("sick: first three retries at most %lld ms apart, eighth %lld ms\n", fixed, eighth);
  EXPECT_LT(fixed, eighth) << "pauses grow after the first three";
  EXPECT_EQ(err.Count("connect success"), 1) << err.Text();

  // Healthy: registered and proven by a keep-alive.
  relay_.SetMode(fakes::RelayMode::kRegister);
  relay_.SetKeepAlive(50);
  ASSERT_TRUE(relay_.WaitRegistrations("AABBCCDDEEFF/1", 1, 30000));
  int conn = relay_.CurrentConnection("AABBCCDDEEFF/1");
  ASSERT_TRUE(relay_.WaitReceived(conn, "ok", 5000));
  usleep(700 * 1000);  // lived more than five seconds
  int before = relay_.Connections();
  int lines = err.Count("connect success");
  // Sick again: the proven connection ends, and the count starts again.
  relay_.SetKeepAlive(0);
  relay_.Stop();
  relay_.SetMode(fakes::RelayMode::kCloseAtOnce);
  ASSERT_TRUE(relay_.Start(port_));
  ASSERT_TRUE(relay_.WaitConnections(before + 4, 30000));
  t = relay_.ConnectionTimes();
  long long again = LargestGap(t, (size_t)before + 1, (size_t)before + 3);
  printf("sick again: first three retries at most %lld ms apart\n", again);
  EXPECT_LT(again, eighth) << "a proven connection starts the count again";
  EXPECT_EQ(err.Count("connect success"), lines + 1) << err.Text();
}

// Two channels of one device on a relay server that stays unusable: after
// ten minutes (here of 5 ms seconds) the first asks once, the identifier
// stays, and both register on the relay server the answer names (published
// here as the owner publishes it, service/relay_owner.cpp; the owner with a
// real balancer: tests/service). Once there, nobody asks again.
ChannelShared* g_device = nullptr;
fakes::FakeRelay* g_named = nullptr;
std::atomic<int> g_asked{0};

void AskForTheNamedRelay(void*) {
  ++g_asked;
  g_device->relay.store(new RelayAddress{"127.0.0.1", g_named->port(), g_device->relay.load()});
}

TEST_F(ChLoopTest, UnusableRelayServerSendsTheDeviceBackToTheBalancer) {
  EnableDubug = 0;
  chtest::StderrCapture err;
  relay_.SetMode(fakes::RelayMode::kCloseAtOnce);
  fakes::FakeRelay named;
  ASSERT_TRUE(named.Start());
  named.SetKeepAlive(100);
  g_named = &named;
  // Kept for the life of the process, as start-up's record is.
  g_device = new ChannelShared{new RelayAddress{"127.0.0.1", port_, nullptr}, "AABBCCDDEEFF", "", "SOLVI",
                               "k", Pace{5}, {0}};
  static const RelayReask reask = {AskForTheNamedRelay, nullptr};
  for (int i = 0; i < 2; ++i) {
    ChannelInfo* ch = new ChannelInfo();
    ASSERT_EQ(InitChannel(ch, i, kDefault0, g_device), 1);
    RunChannel(ch, &reask);
  }
  ASSERT_TRUE(named.WaitRegistrations("AABBCCDDEEFF/1", 1, 60000));
  ASSERT_TRUE(named.WaitRegistrations("AABBCCDDEEFF/2", 1, 60000));
  ASSERT_TRUE(named.WaitReceived(named.CurrentConnection("AABBCCDDEEFF/1"), "ok", 5000));
  ASSERT_TRUE(named.WaitReceived(named.CurrentConnection("AABBCCDDEEFF/2"), "ok", 5000));
  EXPECT_GT(relay_.Connections(), 10) << "the unusable one was tried all along";
  usleep(4000 * 1000);  // beyond ten minutes of 5 ms seconds, proven throughout
  EXPECT_EQ(g_asked.load(), 1);
  EXPECT_EQ(err.Count("relay server unusable for 600 s, asking the balancer again\n"), 1)
      << err.Text();
  EXPECT_EQ(named.Registrations(), 2) << "held since";
}

}  // namespace

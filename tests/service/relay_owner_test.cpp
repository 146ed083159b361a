// The way back to the balancer, in process: two channels of one device on a
// relay server that registers and drops them, unproven, for ten minutes
// (here of 5 ms seconds), the first channel asking the balancer through the
// relay address's owner, the balancer a real stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "channel/chloop.h"
#include "channel_fixture.h"
#include "core/log.h"
#include "core/netio.h"
#include "fakes/fake_balancer.h"
#include "fakes/fake_relay.h"
#include "service/relay_owner.h"
#include "testkit/testkit.h"

namespace {

const Pace kPace = {5};
const long long kTenMinutesMs = 600 * 5;
const char kUrl[] = "rtsp://admin:@127.0.0.1:554/ch1/0";
const char kOne[] = "AABBCCDDEEFF/1";
const char kTwo[] = "AABBCCDDEEFF/2";

// The owner as the channels meet it, each question counted and timed. Kept
// for the life of the process, as start-up's is: the channels' threads
// outlive the test.
struct CountedOwner {
  RelayOwner owner;
  RelayReask reask;
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};  // questions that have returned
  std::atomic<long long> first_done{0};
  std::atomic<long long> second_start{0};
};

void Ask(void* arg) {
  CountedOwner* c = (CountedOwner*)arg;
  int n = ++c->asked;
  if (n == 2) c->second_start = MonotonicMs();
  AskBalancerOnce(&c->owner);
  if (n == 1) c->first_done = MonotonicMs();
  ++c->answered;
}

// What the balancer does when the first channel asks.
enum BalancerKind {
  kNamesAnother,  // names another relay server, which works
  kRefuses,       // answers without "code":200
  kHoldsSilent,   // reads the question, says nothing (the 2 s receive timeout)
  kDown,          // nothing listens on its port
};

struct ReaskCase {
  const char* name;
  BalancerKind kind;
};

void PrintTo(const ReaskCase& c, std::ostream* os) { *os << c.name; }

class RelayOwnerTest : public testing::TestWithParam<ReaskCase> {};

TEST_P(RelayOwnerTest, OneQuestionPerTenMinutesThenBackToTheRelay) {
  const ReaskCase& c = GetParam();
  EnableDubug = 0;
  fakes::FakeRelay relay, named;
  ASSERT_TRUE(relay.Start());
  relay.SetMode(fakes::RelayMode::kReadThenClose);  // registered, never proven
  ASSERT_TRUE(named.Start());
  named.SetKeepAlive(50);
  fakes::FakeBalancer balancer;
  int api_port = kt::FreePort();
  if (c.kind == kNamesAnother) {
    ASSERT_TRUE(balancer.StartRoutes(0, "127.0.0.1", named.port()));
  }
  if (c.kind == kRefuses) {
    ASSERT_TRUE(balancer.Start(0, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
  }
  if (c.kind == kHoldsSilent) {
    ASSERT_TRUE(balancer.Start(0, ""));
    balancer.Script({fakes::HoldStep(10000), fakes::HoldStep(10000), fakes::HoldStep(10000)});
  }
  if (balancer.Running()) api_port = balancer.Port();

  ChannelShared* shared =
      new ChannelShared{nullptr, "AABBCCDDEEFF", "", "SOLVI", "k", kPace, {0}};
  PublishRelayAddress(shared, "127.0.0.1", relay.port());
  CountedOwner* counted = new CountedOwner();
  counted->owner = RelayOwner{shared, "127.0.0.1", api_port};
  counted->reask = RelayReask{Ask, counted};
  for (int i = 0; i < 2; ++i) {
    ChannelInfo* ch = new ChannelInfo();
    ASSERT_EQ(InitChannel(ch, i, kUrl, shared), 1);
    chtest::RunChannel(ch, &counted->reask);
  }

  ASSERT_TRUE(kt::WaitUntil([&] { return counted->answered >= 1; }, 60000));
  if (c.kind == kNamesAnother) {
    // Both move, host and port together; once proven there, nobody asks again.
    EXPECT_TRUE(named.WaitRegistrations(kOne, 1, 10000));
    EXPECT_TRUE(named.WaitRegistrations(kTwo, 1, 10000));
    const RelayAddress* now = shared->relay.load();
    EXPECT_STREQ(now->host, "127.0.0.1");
    EXPECT_EQ(now->port, named.port());
    usleep((useconds_t)(kTenMinutesMs + 1000) * 1000);
    EXPECT_EQ(counted->asked.load(), 1);
    EXPECT_EQ(balancer.Requests().size(), 1u);
    return;
  }
  // The question went unanswered: the address stays, and the first channel
  // is back on the relay server at once, its attempts going on.
  EXPECT_EQ(shared->relay.load()->port, relay.port());
  int before = relay.Registrations(kOne);
  EXPECT_TRUE(kt::WaitUntil([&] { return relay.Registrations(kOne) >= before + 3; }, 5000))
      << "the first channel's attempts go on after its question";
  // The next question only after ten more minutes of the relay unusable.
  ASSERT_TRUE(kt::WaitUntil([&] { return counted->answered >= 2; }, 60000));
  long long gap = counted->second_start - counted->first_done;
  printf("%s: second question %lld ms (ten minutes: %lld ms) after the first\n", c.name, gap,
         kTenMinutesMs);
  EXPECT_GE(gap, kTenMinutesMs);
  if (c.kind != kDown) {
    EXPECT_EQ(balancer.Requests().size(), 2u);
  }
  // The relay server comes back, the balancer stays as it is: every channel,
  // the first included, registers and is proven there, and nobody asks again.
  int asked = counted->asked;
  relay.SetMode(fakes::RelayMode::kRegister);
  relay.SetKeepAlive(50);
  // (A connection the old mode took may still close: the one that counts
  // is live and answers keep-alives.)
  for (const char* id : {kOne, kTwo}) {
    EXPECT_TRUE(kt::WaitUntil(
        [&] {
          int conn = relay.CurrentConnection(id);
          return conn >= 0 && relay.OkReplies(conn) > 0;
        },
        15000))
        << id;
  }
  usleep((useconds_t)(kTenMinutesMs + 1000) * 1000);
  EXPECT_EQ(counted->asked.load(), asked) << "proven: no question";
}

INSTANTIATE_TEST_SUITE_P(
    Balancer, RelayOwnerTest,
    testing::Values(ReaskCase{"NamesAnotherRelay", kNamesAnother},
                    ReaskCase{"RefusesToAnswer", kRefuses},
                    ReaskCase{"HoldsTheQuestionSilent", kHoldsSilent},
                    ReaskCase{"IsDown", kDown}),
    [](const testing::TestParamInfo<ReaskCase>& i) { return std::string(i.param.name); });

}  // namespace

// A small fleet (a few devices, each in a mount namespace of its own, in this
// test's network namespace) through short sick spells of the cloud: a relay
// server that accepts and closes every connection, and one that sends a
// keep-alive and resets. The channels back off and stay quiet in the log, and
// all come back once it is healthy; a relay restart brings them all back too.
// Counts are asserted; times are printed. bench/fleet.sh measures the same at
// 200 devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/fleet.h"
#include "testkit/testkit.h"

namespace {

const int kDevices = 4, kChannels = 2, kAll = kDevices * kChannels;

// Waits until every channel is registered; the seconds it took, or -1.
double UntilAllRegistered(kt::Fleet& f, int timeout_ms) {
  long long t0 = kt::NowMs();
  if (!kt::WaitUntil([&] { return f.Registered() == kAll; }, timeout_ms, 50)) return -1;
  return kt::SecondsSince(t0);
}

// Until every channel's connection lived long enough, with a keep-alive
// answered, to count as healthy (proven): the stand-in keeps them all.
bool AllProven(kt::Fleet& f) {
  if (UntilAllRegistered(f, 90000) < 0) return false;
  usleep(kt::kProvenAgeMs * 1000);
  return kt::WaitUntil([&] { return f.relay.AnsweredChannels() == kAll; }, 10000, 50);
}

TEST(Fleet, SickSpellsBackOffAndEveryChannelComesBack) {
  ASSERT_GE(kt::ActiveOpens(), 0);
  kt::Fleet f;
  ASSERT_TRUE(f.StartCloud(500));
  ASSERT_TRUE(f.Launch(kDevices, kChannels));
  ASSERT_GE(UntilAllRegistered(f, 60000), 0)
      << "boot: " << f.Registered() << " registered; device 0 wrote:\n"
      << f.devices[0]->output.Text();

  // 20 s spells: the fixed pace would make 20 attempts a channel, a loop
  // thousands.
  const int spell_s = 20;
  for (fakes::Fault sick : {fakes::Fault::kAcceptClose, fakes::Fault::kKeepAliveReset}) {
    SCOPED_TRACE(fakes::FaultName(sick));
    ASSERT_TRUE(AllProven(f)) << f.relay.AnsweredChannels() << " of " << kAll;
    long long opens = kt::ActiveOpens();
    int lines = f.LogLines();
    f.SetFault(sick);
    sleep(spell_s);
    double per_channel = (double)(kt::ActiveOpens() - opens) / kAll;
    int spell_lines = f.LogLines() - lines;
    f.SetFault(fakes::Fault::kNone);
    double back = UntilAllRegistered(f, 90000);
    printf("%s %d s: %.1f attempts a channel, %d log lines; all registered %.1f s after it "
           "healed\n", fakes::FaultName(sick), spell_s, per_channel, spell_lines, back);
    // At once, three a second apart, then 1-2, 2-4, 4-8, 8-16 s: 7 or 8.
    EXPECT_GE(per_channel, 5) << "the first retries keep about a second apart";
    EXPECT_LE(per_channel, 9) << "then the pauses grow";
    // Without debug: "connect success" when the run begins, and a keep-alive's
    // line at each attempt that gets one.
    EXPECT_LE(spell_lines, (sick == fakes::Fault::kAcceptClose ? 2 : 11) * kAll)
        << "not a line per attempt beyond what each attempt meets";
    EXPECT_GE(back, 0) << "every channel registered again";
  }

  // A relay restart: the port refuses for 3 s. (Before the connections are
  // proven again, the backed-off pauses of the spell would still hold.)
  ASSERT_TRUE(AllProven(f));
  f.SetFault(fakes::Fault::kRefuse);
  sleep(3);
  f.SetFault(fakes::Fault::kNone);
  double restart = UntilAllRegistered(f, 60000);
  printf("relay restart 3 s: all registered %.1f s after it came back\n", restart);
  EXPECT_GE(restart, 0) << "every channel registered again";
  for (auto& d : f.devices) EXPECT_EQ(kt::WaitExit(*d, 0), -1) << "still running";
}

}  // namespace

// A small fleet (a few devices, each in a mount namespace of its own, in this
// test's network namespace) through a short sick spell of the cloud: a relay
// server that accepts and closes every connection. The channels back off and
// stay quiet in the log, and all come back once it is healthy; a relay
// restart brings them all back too. Counts are asserted; times are printed.
// bench/fleet.sh measures the same at 200 devices.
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

TEST(Fleet, SickSpellBacksOffAndEveryChannelComesBack) {
  ASSERT_GE(kt::ActiveOpens(), 0);
  kt::Fleet f;
  ASSERT_TRUE(f.StartCloud(500));
  ASSERT_TRUE(f.Launch(kDevices, kChannels));
  ASSERT_GE(UntilAllRegistered(f, 60000), 0)
      << "boot: " << f.Registered() << " registered; device 0 wrote:\n"
      << f.devices[0]->output.Text();
  usleep(1500 * 1000);  // a keep-alive answered on every connection: proven

  // 20 s of accept-and-close: the fixed pace would make 20 attempts a channel.
  const int spell_s = 20;
  long long opens = kt::ActiveOpens();
  int lines = f.LogLines();
  f.SetFault(fakes::Fault::kAcceptClose);
  sleep(spell_s);
  double per_channel = (double)(kt::ActiveOpens() - opens) / kAll;
  int spell_lines = f.LogLines() - lines;
  f.SetFault(fakes::Fault::kNone);
  double back = UntilAllRegistered(f, 90000);
  printf("accept-close %d s: %.1f attempts a channel, %d log lines; all registered %.1f s "
         "after it healed\n", spell_s, per_channel, spell_lines, back);
  EXPECT_GE(per_channel, 6) << "the first six retries keep about a second apart";
  EXPECT_LE(per_channel, 12) << "then the pauses grow";
  EXPECT_LE(spell_lines, 2 * kAll) << "a line or two per channel, not one per attempt";
  EXPECT_GE(back, 0) << "every channel registered again";

  // A relay restart: the port refuses for 3 s.
  usleep(1500 * 1000);
  f.SetFault(fakes::Fault::kRefuse);
  sleep(3);
  f.SetFault(fakes::Fault::kNone);
  double restart = UntilAllRegistered(f, 60000);
  printf("relay restart 3 s: all registered %.1f s after it came back\n", restart);
  EXPECT_GE(restart, 0) << "every channel registered again";
  for (auto& d : f.devices) EXPECT_EQ(kt::WaitExit(*d, 0), -1) << "still running";
}

}  // namespace

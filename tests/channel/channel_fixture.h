// Shared pieces of the channel tests: a channel record run by ChLoop on a
// thread of this process, standard error captured into a file, waits.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "channel/channel_table.h"

namespace chtest {

// Redirects this process's standard error into a temporary file until
// destroyed. Lines of the service are single writes, so they never mix.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Text() const;
  // Polls until needle appears (true) or timeout_ms passes (false).
  bool WaitFor(const std::string& needle, int timeout_ms) const;
  int Count(const std::string& needle) const;

 private:
  std::string path_;
  int saved_ = -1;
};

// A channel record filled by InitChannel from url as start-up fills it, with
// a shared record of its own: relay server server:cloud_port, identifier
// cloud_id, vendor "SOLVI", key "sample_dev_code", no model, pausing at pace.
// Never freed (its thread holds it for the life of the process). Fails the
// test when the URL does not parse.
ChannelInfo* MakeChannel(const std::string& url, int index, int cloud_port,
                         const char* cloud_id = "AABBCCDDEEFF",
                         const char* server = "127.0.0.1", Pace pace = kRealPace);

// Runs ChLoop on the record, with reask, on a thread with the service's
// small stack; the thread lives until the process ends.
void RunChannel(ChannelInfo* ch, const RelayReask* reask = nullptr);

// Polls the record's status until it equals want.
bool WaitStatus(const ChannelInfo* ch, char want, int timeout_ms);

// Open descriptors of this process.
int OpenFds();

// Waits until the open descriptors of this process number want.
bool WaitFds(int want, int timeout_ms);

// A string of n pseudo-random bytes (any value, zero bytes included).
std::string RandomBytes(size_t n, unsigned seed);

}  // namespace chtest

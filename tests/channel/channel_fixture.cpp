#include "channel_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "channel/chloop.h"
#include "core/thread.h"
#include "fakes/fake_relay.h"
#include "testkit/testkit.h"

namespace chtest {

StderrCapture::StderrCapture() {
  std::string dir = kt::MakeTempDir();
  path_ = dir + "/stderr.txt";
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  saved_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  if (saved_ >= 0) {
    dup2(saved_, 2);
    close(saved_);
  }
}

std::string StderrCapture::Text() const { return kt::ReadFile(path_); }

bool StderrCapture::WaitFor(const std::string& needle, int timeout_ms) const {
  return kt::WaitUntil([&] { return Text().find(needle) != std::string::npos; }, timeout_ms);
}

int StderrCapture::Count(const std::string& needle) const { return kt::CountOf(Text(), needle); }

ChannelInfo* MakeChannel(const std::string& url, int index, int cloud_port,
                         const char* cloud_id, const char* server, Pace pace) {
  // Kept reachable for the life of the process, as start-up's record is: a
  // channel's thread may read it to the end.
  static std::vector<ChannelShared*>* kept = new std::vector<ChannelShared*>;
  ChannelShared* shared =
      new ChannelShared{new RelayAddress{strdup(server), cloud_port, nullptr}, strdup(cloud_id), "",
                        "SOLVI", "sample_dev_code", pace, {0}};
  kept->push_back(shared);
  ChannelInfo* ch = new ChannelInfo();
  EXPECT_EQ(InitChannel(ch, index, url.c_str(), shared), 1) << url;
  return ch;
}

namespace {

struct Run {
  ChannelInfo* ch;
  const RelayReask* reask;
};

void* Body(void* arg) {
  Run* run = (Run*)arg;
  ChLoop(run->ch, run->reask);
  return nullptr;
}

}  // namespace

void RunChannel(ChannelInfo* ch, const RelayReask* reask) {
  // Held by the thread for the life of the process.
  ASSERT_EQ(StartThread(&ch->thread, Body, new Run{ch, reask}), 0);
  pthread_detach(ch->thread);
}

bool WaitStatus(const ChannelInfo* ch, char want, int timeout_ms) {
  return kt::WaitUntil([&] { return ch->status.load() == want; }, timeout_ms, 5);
}

int OpenFds() { return kt::CountFds(getpid()); }

bool WaitFds(int want, int timeout_ms) {
  return kt::WaitUntil([&] { return OpenFds() == want; }, timeout_ms);
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)(gen() & 0xff);
  return s;
}

}  // namespace chtest

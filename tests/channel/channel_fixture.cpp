#include "channel_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "channel/chloop.h"
#include "core/startup.h"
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
  long long end = fakes::MonoMs() + timeout_ms;
  for (;;) {
    if (Text().find(needle) != std::string::npos) return true;
    if (fakes::MonoMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int StderrCapture::Count(const std::string& needle) const {
  std::string t = Text();
  int n = 0;
  for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size()))
    ++n;
  return n;
}

ChannelInfo* MakeChannel(const std::string& url, int index, int* cloud_port,
                         const char* cloud_id) {
  ChannelInfo* ch = new ChannelInfo();
  EXPECT_EQ(ParseStreamUrl(url.c_str(), ch), 1) << url;
  ch->index = index;
  ch->cloudServer = "127.0.0.1";
  ch->cloudPort = cloud_port;
  ch->cloudId = cloud_id;
  ch->model = "";
  ch->vendor = "SOLVI";
  ch->devKey = "sample_dev_code";
  ch->status.store('0');
  return ch;
}

static void* Body(void* arg) {
  ChLoop((ChannelInfo*)arg);
  return nullptr;
}

void RunChannel(ChannelInfo* ch) {
  ASSERT_EQ(StartThread(&ch->thread, Body, ch), 0);
  pthread_detach(ch->thread);
}

bool WaitStatus(const ChannelInfo* ch, char want, int timeout_ms) {
  long long end = fakes::MonoMs() + timeout_ms;
  while (ch->status.load() != want) {
    if (fakes::MonoMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int OpenFds() { return kt::CountFds(getpid()); }

bool WaitFds(int want, int timeout_ms) {
  long long end = fakes::MonoMs() + timeout_ms;
  while (OpenFds() != want) {
    if (fakes::MonoMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)(gen() & 0xff);
  return s;
}

}  // namespace chtest

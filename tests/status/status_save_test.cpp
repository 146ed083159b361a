// The status-file thread, run in-process against a table the test owns.
// One test per process: the thread runs until the process ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/options.h"
#include "defaults.h"
#include "status/status_doc.h"
#include "table_fixture.h"
#include "testkit/pace.h"
#include "testkit/testkit.h"

namespace {

using kt::NowMs;

// Waits for an inotify event of mask on the watch; true when one came.
bool WaitEvent(int ifd, uint32_t mask, int timeout_ms) {
  long long end = NowMs() + timeout_ms;
  alignas(struct inotify_event) char buf[4096];
  while (NowMs() < end) {
    struct pollfd p = {ifd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(ifd, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      auto* ev = (struct inotify_event*)(buf + off);
      if (ev->mask & mask) return true;
      off += sizeof(struct inotify_event) + ev->len;
    }
  }
  return false;
}

// The job lives for the whole process, as the thread does.
void StartSaver(ChannelInfo* table, int n, const std::string& dir, Pace pace) {
  pthread_t t;
  StatusSaveJob* job = new StatusSaveJob();
  job->table = table;
  job->channel_count = n;
  job->dir = strdup(dir.c_str());
  job->pace = pace;
  ASSERT_EQ(pthread_create(&t, nullptr, StatusSave, job), 0);
  pthread_detach(t);
}

// Lives for the whole process: the thread reads it until the end.
st::Table* table_ = nullptr;

// A cycle of the thread at the tests' pace, in milliseconds.
const int kCycleMs = (int)kt::QuickMs(KORVO_STATUS_PERIOD);

// The whole life of the file: no directory yet, then a file that cannot be
// written (every cycle tries again, with no status change), then the file
// itself, then rewrites only on a change, always equal to a fresh build.
TEST(StatusSave, KeepsTheFileEqualToTheDocument) {
  std::string dir = kt::MakeTempDir() + "/conf";
  table_ = new st::Table(st::DefaultChans());
  std::string path = dir + "/status.cloud";
  StartSaver(table_->get(), table_->size(), dir, kt::kQuickPace);

  usleep(kCycleMs * 1000 / 2);  // the first cycle finds no directory
  // Writes that fail after the file is open: the process may write files of
  // at most 8 bytes (the thread is the only writer here).
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {8, was.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(ifd, 0);
  ASSERT_GE(inotify_add_watch(ifd, dir.c_str(), IN_CLOSE_WRITE), 0);
  // Two failed writes in a row prove the document was not taken as written.
  bool first = WaitEvent(ifd, IN_CLOSE_WRITE, 15000);
  bool second = WaitEvent(ifd, IN_CLOSE_WRITE, 15000);
  close(ifd);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
  EXPECT_TRUE(first) << "no write attempt";
  EXPECT_TRUE(second) << "a failed write was not retried";

  std::string want = getJsonString(table_->get(), table_->size(), JsonServe);
  ASSERT_TRUE(kt::WaitUntil([&] { return kt::ReadFile(path) == want; }, 15000))
      << "file: " << kt::ReadFile(path);
  struct stat st1;  // the mode: StatusFile.WrittenWholeOwnerOnlyAndFailuresReported
  ASSERT_EQ(stat(path.c_str(), &st1), 0);

  // Nothing changed: more cycles leave the file untouched.
  usleep(5 * kCycleMs * 1000);
  struct stat st2;
  ASSERT_EQ(stat(path.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mtim.tv_sec, st1.st_mtim.tv_sec);
  EXPECT_EQ(st2.st_mtim.tv_nsec, st1.st_mtim.tv_nsec);

  table_->SetStatus(0, '1');
  table_->SetStatus(1, '2');
  want = getJsonString(table_->get(), table_->size(), JsonServe);
  EXPECT_NE(want.find("\"status\":\"2\""), std::string::npos);
  EXPECT_TRUE(kt::WaitUntil([&] { return kt::ReadFile(path) == want; }, 15000))
      << "file: " << kt::ReadFile(path);
  EXPECT_NE(want.substr(want.size() - 2), "\r\n");
}

// At the service's own pace the thread samples every KORVO_STATUS_PERIOD
// seconds: a change is in the file within one period, and not much sooner
// than a period after the previous write.
TEST(StatusSave, SamplesOncePerPeriod) {
  std::string dir = kt::MakeTempDir();
  table_ = new st::Table(st::DefaultChans());
  std::string path = dir + "/status.cloud";
  // A watch on the file itself: it is rewritten in place, so a reader that
  // watches it sees every later document.
  ASSERT_TRUE(kt::WriteFile(path, ""));
  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(ifd, 0);
  ASSERT_GE(inotify_add_watch(ifd, path.c_str(), IN_CLOSE_WRITE), 0);
  StartSaver(table_->get(), table_->size(), dir, kRealPace);
  ASSERT_TRUE(WaitEvent(ifd, IN_CLOSE_WRITE, 5000)) << "the first sample writes the file";
  long long first = NowMs();
  table_->SetStatus(0, '1');
  ASSERT_TRUE(WaitEvent(ifd, IN_CLOSE_WRITE, KORVO_STATUS_PERIOD * 1000 + 3000));
  long long gap = NowMs() - first;
  close(ifd);
  printf("second write %lld ms after the first\n", gap);
  EXPECT_GE(gap, KORVO_STATUS_PERIOD * 1000 - 200);
  EXPECT_EQ(kt::ReadFile(path), getJsonString(table_->get(), table_->size(), JsonServe));
}

}  // namespace

// The cloud identifier from each of its sources, with real identifier files
// in a temporary ConfigDir and the cloud's balancer on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "cloud/cloud_id.h"
#include "core/log.h"
#include "fakes/fake_balancer.h"
#include "testkit/pace.h"
#include "testkit/testkit.h"

namespace {

const char* kHost = "127.0.0.1";

using kt::CountOf;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class CloudIdTest : public testing::Test {
 protected:
  void SetUp() override {
    EnableDubug = 1;
    dir_ = kt::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(balancer_.StartRoutes(0, "10.0.0.1", 5511));
    port_ = balancer_.Port();
  }
  void TearDown() override { EnableDubug = 0; }

  // GetCloudID with stderr captured into log_; the result as a std::string.
  std::string Get(const std::string& config_dir, int enable_mac, std::string mac_string,
                  bool* same_text = nullptr) {
    testing::internal::CaptureStderr();
    char* given = &mac_string[0];
    char* id = GetCloudID(config_dir.c_str(), kHost, port_, enable_mac, given, kt::kQuickPace);
    log_ = testing::internal::GetCapturedStderr();
    std::string out = id;
    if (same_text) *same_text = id == given;
    if (id != given) free(id);
    return out;
  }
  std::string File() { return dir_ + "/cloud.id"; }
  size_t UuidRequests() {
    size_t n = 0;
    for (const auto& r : balancer_.ParsedRequests()) n += r.route == "uuid";
    return n;
  }

  std::string dir_;
  std::string log_;
  fakes::FakeBalancer balancer_;
  int port_ = 0;
};

// 8 and 50 characters are the identifier as given (the very same text); no
// file is touched and the balancer is not asked.
TEST_F(CloudIdTest, MacStringOfUsableLengthIsUsedAsGiven) {
  for (size_t len : {8u, 9u, 17u, 50u}) {
    std::string given(len, 'x');
    given[0] = 'A';
    bool same = false;
    EXPECT_EQ(Get(dir_, 1, given, &same), given) << len;
    EXPECT_TRUE(same) << "the caller's text itself is the identifier";
  }
  EXPECT_FALSE(Exists(File()));
  EXPECT_EQ(balancer_.Requests().size(), 0u);
}

// A mac_string of 5..7 or over 50 characters is rejected. The identifier
// file stands in: the balancer is asked only while it holds no usable
// identifier, and its answer is stored, so that every later start with a
// rejected text (whatever its length) is the same device.
TEST_F(CloudIdTest, BadLengthsFallBackOnTheStoredIdentifier) {
  struct {
    size_t len;
    const char* file_before;  // null: no file; "": as the start before left it
    bool asks;                // the balancer is asked for a new identifier
  } cases[] = {
      {5, nullptr, true},    // first start: nothing stored yet
      {7, "", false},        // the file now holds the answer
      {51, "", false},
      {6, "short\n", true},  // an unusable stored identifier is replaced
  };
  int n = 0;
  std::string id_now;
  for (const auto& c : cases) {
    std::string given(c.len, 'q');
    SCOPED_TRACE("mac_string of " + std::to_string(c.len));
    if (c.file_before == nullptr) unlink(File().c_str());
    if (c.file_before != nullptr && c.file_before[0] != '\0') {
      ASSERT_TRUE(kt::WriteFile(File(), c.file_before));
    }
    size_t asked = UuidRequests();
    if (c.asks) {
      id_now = "fresh-id-" + std::to_string(++n);
      balancer_.QueueIds({id_now});
    }
    EXPECT_EQ(Get(dir_, 1, given), id_now);
    EXPECT_EQ(UuidRequests(), asked + (c.asks ? 1 : 0));
    EXPECT_NE(log_.find("[KORVO]F:GetCloudID, L:"), std::string::npos) << log_;
    EXPECT_NE(log_.find(", CloudID bad < 8 || > 50 CloudID = " + given + "\n"), std::string::npos)
        << log_;
    EXPECT_EQ(kt::ReadFile(File()), id_now + "\n");
  }
}

// The integrator's link at the identifier file is followed both ways: a
// stored identifier is read through it, and a new one is written through it
// (created at the link's target when that is missing), the link staying a
// link. A FIFO there is not read, nor waited on: it counts as no file, and
// as one that cannot be written until it is gone.
TEST_F(CloudIdTest, LinksAreFollowedFifosAreNot) {
  std::string data = dir_ + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  ASSERT_TRUE(kt::WriteFile(data + "/cloud.id", "linked-identifier-01\n"));
  ASSERT_EQ(symlink("data/cloud.id", File().c_str()), 0);
  EXPECT_EQ(Get(dir_, 0, ""), "linked-identifier-01");
  EXPECT_EQ(UuidRequests(), 0u);

  // A link whose target is missing: the new identifier lands at the target.
  ASSERT_EQ(unlink((data + "/cloud.id").c_str()), 0);
  balancer_.QueueIds({"fresh-through-link"});
  EXPECT_EQ(Get(dir_, 0, ""), "fresh-through-link");
  struct stat st;
  ASSERT_EQ(lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(kt::ReadFile(data + "/cloud.id"), "fresh-through-link\n");
  ASSERT_EQ(stat((data + "/cloud.id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(unlink(File().c_str()), 0);
  ASSERT_EQ(mkfifo(File().c_str(), 0666), 0);
  balancer_.QueueIds({"fresh-after-fifo"});
  std::thread remover([&] {
    // Gone once the writer has failed on it twice or more (5 s apart).
    kt::WaitUntil([&] { return balancer_.IssuedIds().size() >= 2; }, 60000, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(kt::QuickMs(12)));
    unlink(File().c_str());
  });
  EXPECT_EQ(Get(dir_, 0, ""), "fresh-after-fifo");
  remover.join();
  EXPECT_NE(log_.find("CloudID file not found create new UUID"), std::string::npos) << log_;
  EXPECT_GE(CountOf(log_, "Error write new UUID to file to "), 2) << log_;
  ASSERT_EQ(lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(kt::ReadFile(File()), "fresh-after-fifo\n");
}

// What the reader makes of files in the forms people, tools and older
// firmware (the bare identifier, no line end) write them.
TEST_F(CloudIdTest, FileForms) {
  struct {
    const char* name;
    std::string content;
    std::string id;
  } cases[] = {
      {"line end", "abcdefgh\n", "abcdefgh"},
      {"no line end: every byte but the last", "abcdefgh", "abcdefg"},
      {"CR LF", "abcdefgh\r\n", "abcdefgh"},
      {"zero byte", std::string("abcdefgh\0rest", 13), "abcdefgh"},
      {"second line ignored", "first-id-1\nsecond-id-2\n", "first-id-1"},
      {"blanks kept", " abc def \n", " abc def "},
      {"only 63 bytes of a long line", std::string(100, 'L'), std::string(63, 'L')},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kt::WriteFile(File(), c.content));
    testing::internal::CaptureStderr();
    char* got = GetFsCloudID(dir_.c_str(), kt::kQuickPace);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(got), c.id) << c.name;
    free(got);
    std::string read = std::to_string(c.content.size() > 64 ? 64 : c.content.size());
    EXPECT_NE(log.find("[KORVO]F:GetFsCloudID, L:"), std::string::npos) << log;
    EXPECT_NE(log.find(", ------GetFsCloudID--------readet:" + read + " buff <" + c.id + ">\n"),
              std::string::npos)
        << c.name << log;
  }
}

// enable_mac other than 1: the file is the source; usable ones are kept as
// they are, others replaced by the balancer's.
TEST_F(CloudIdTest, FileSourceWhenMacIsOff) {
  struct {
    int enable_mac;
    std::string content;
    bool asks;
    const char* message;
  } cases[] = {
      {0, "file-id-0001\n", false, nullptr},
      {2, std::string(50, 'f') + "\n", false, nullptr},
      {-1, "short\n", true, "CloudID bad < 8 || > 50 CloudID = short\n"},
      {0, std::string(63, 'g'), true, "CloudID bad < 8 || > 50 CloudID = "},
      {0, "", true, "CloudID file not found create new UUID\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kt::WriteFile(File(), c.content));
    size_t before = UuidRequests();
    std::string id = Get(dir_, c.enable_mac, "AABBCCDDEEFF");
    EXPECT_EQ(UuidRequests() - before, c.asks ? 1u : 0u) << c.content;
    if (!c.asks) {
      EXPECT_EQ(id, c.content.substr(0, c.content.find('\n')));
      EXPECT_EQ(kt::ReadFile(File()), c.content) << "a usable file is left untouched";
    } else {
      EXPECT_EQ(id, balancer_.IssuedIds().back());
      EXPECT_EQ(kt::ReadFile(File()), id + "\n");
      EXPECT_NE(log_.find(c.message), std::string::npos) << log_;
    }
  }
}

// An identifier from an answer whose last member is "message" comes without
// the object's closing brace, and is the same at every later start.
TEST_F(CloudIdTest, IdentifierFromALastMemberIsTheSameAtEveryStart) {
  balancer_.SetReply("HTTP/1.1 200 OK\r\n\r\n{\"code\":200,\"message\":\"abc-def-ghi\"}");
  EXPECT_EQ(Get(dir_, 1, "12345"), "abc-def-ghi");
  EXPECT_EQ(kt::ReadFile(File()), "abc-def-ghi\n");
  for (int start = 0; start < 3; ++start) EXPECT_EQ(Get(dir_, 0, ""), "abc-def-ghi");
  EXPECT_EQ(balancer_.Requests().size(), 1u);
}

// No file and a ConfigDir ending in '/': ten attempts to open it, nine
// numbered messages 1 s apart, then a new identifier in that directory.
TEST_F(CloudIdTest, MissingFileIsTriedTenTimesThenCreated) {
  std::string config = dir_ + "/";
  long long t0 = kt::NowMs();
  std::string id = Get(config, 0, "");
  EXPECT_GE(kt::NowMs() - t0, kt::QuickMs(9));
  for (unsigned i = 1; i <= 10; ++i) {
    std::string line = "Error opening " + config +
                       "cloud.id file! wait mount 10 sec ,check you write access to this patch, "
                       "IF it fist run wait " + std::to_string(i) + "\n";
    EXPECT_EQ(CountOf(log_, line), i < 10 ? 1 : 0) << i << log_;
  }
  EXPECT_NE(log_.find("CloudID file not found create new UUID\n"), std::string::npos);
  EXPECT_EQ(id, balancer_.IssuedIds().back());
  EXPECT_EQ(kt::ReadFile(File()), id + "\n");
  char* back = GetFsCloudID(config.c_str(), kt::kQuickPace);
  EXPECT_EQ(std::string(back), id);
  free(back);
}

// An empty ConfigDir is the current directory.
TEST_F(CloudIdTest, EmptyConfigDirIsTheCurrentDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ASSERT_TRUE(kt::WriteFile("cloud.id", "bad\n"));
  std::string id = Get("", 0, "");
  EXPECT_EQ(kt::ReadFile(File()), id + "\n");
  EXPECT_EQ(Get("", 0, ""), id);
  ASSERT_EQ(chdir(old), 0);
}

// A directory that does not exist yet: the writer retries, 5 s apart, until
// it can create the file.
TEST_F(CloudIdTest, UnwritableDirectoryBlocksUntilWritable) {
  std::string config = dir_ + "/later";
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kt::QuickMs(30)));
    mkdir(config.c_str(), 0700);
  });
  std::string id = Get(config, 1, "1234567");
  maker.join();
  // The directory comes after about six pauses: the tries before it fail.
  EXPECT_GE(CountOf(log_, ", Error write new UUID to file to " + config +
                              "cloud.id check dir extis and writable -config_dir=/you/patch/\n"),
            2)
      << log_;
  // Each under the routine that settles the identifier, not the writer's own.
  std::regex under_get_cloud_id(R"(\[KORVO\]F:GetCloudID, L:[0-9]+, Error write new UUID )");
  EXPECT_EQ(std::distance(std::sregex_iterator(log_.begin(), log_.end(), under_get_cloud_id),
                          std::sregex_iterator()),
            CountOf(log_, "Error write new UUID"))
      << log_;
  EXPECT_EQ(kt::ReadFile(config + "/cloud.id"), id + "\n");
}

// The identifier file a link into a data partition mounted late: the ten
// tries pass, the balancer hands out a new identifier, and storing it fails
// while the link's target directory is missing. When the directory then
// appears holding a usable identifier, that is the device's: it is used and
// the file is left as it is. A directory that appears empty, or with an
// unusable identifier, gets the new one. A rejected mac_string falls back on
// the file, and so fares the same.
TEST_F(CloudIdTest, LateDataDirectoryKeepsItsStoredIdentifier) {
  struct {
    const char* name;
    int enable_mac;
    const char* mac_string;
    const char* appears;  // the file in the directory when it appears, or null
    bool kept;            // the stored identifier is the result
  } cases[] = {
      {"stored identifier", 0, "", "stored-identity-01\n", true},
      {"empty directory", 0, "", nullptr, false},
      {"unusable identifier", 2, "", "short\n", false},
      {"rejected mac_string, stored identifier", 1, "1234567", "stored-identity-01\n", true},
      {"rejected mac_string, empty directory", 1, "123456", nullptr, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    std::string conf = dir_ + "/conf" + std::to_string(++row);
    std::string data = dir_ + "/data" + std::to_string(row);
    ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    ASSERT_EQ(symlink((data + "/cloud.id").c_str(), (conf + "/cloud.id").c_str()), 0);
    std::string fresh = "fresh-late-id-" + std::to_string(row);
    balancer_.QueueIds({fresh});
    size_t issued = balancer_.IssuedIds().size();
    std::thread mount([&] {
      // Halfway through the pause after the first failed store, the
      // directory appears whole (made aside, then renamed into place).
      kt::WaitUntil([&] { return balancer_.IssuedIds().size() > issued; }, 60000, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(kt::QuickMs(2)));
      std::string aside = data + ".new";
      mkdir(aside.c_str(), 0755);
      if (c.appears != nullptr) kt::WriteFile(aside + "/cloud.id", c.appears);
      rename(aside.c_str(), data.c_str());
    });
    std::string id = Get(conf, c.enable_mac, c.mac_string);
    mount.join();
    EXPECT_GE(CountOf(log_, ", Error write new UUID to file to " + conf + "cloud.id"), 1)
        << c.name << log_;
    EXPECT_EQ(UuidRequests(), (size_t)row) << c.name;
    if (c.kept) {
      EXPECT_EQ(id, "stored-identity-01") << c.name;
      EXPECT_EQ(kt::ReadFile(data + "/cloud.id"), c.appears) << c.name;
      EXPECT_NE(log_.find("[KORVO]F:GetCloudID, L:"), std::string::npos) << log_;
      EXPECT_NE(log_.find(", CloudID file appeared, keep stored CloudID = stored-identity-01\n"),
                std::string::npos)
          << log_;
    } else {
      EXPECT_EQ(id, fresh) << c.name;
      EXPECT_EQ(kt::ReadFile(data + "/cloud.id"), fresh + "\n") << c.name;
      EXPECT_EQ(log_.find("CloudID file appeared"), std::string::npos) << c.name << log_;
    }
    struct stat st;
    ASSERT_EQ(lstat((conf + "/cloud.id").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
  }
}

}  // namespace

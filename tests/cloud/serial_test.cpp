// The camera serial from the output of a stand-in "prtHardInfo" put first on
// PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/serial.h"
#include "testkit/testkit.h"

namespace {

class SerialTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = kt::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    const char* path = getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ASSERT_EQ(setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1), 0);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // The command prints output exactly, then runs tail (shell text) if given.
  void Command(const std::string& output, const std::string& tail = "") {
    ASSERT_TRUE(kt::WriteFile(dir_ + "/output", output));
    std::string script = "#!/bin/sh\ncat '" + dir_ + "/output'\n" + tail + "\n";
    ASSERT_TRUE(kt::WriteFile(dir_ + "/prtHardInfo", script));
    ASSERT_EQ(chmod((dir_ + "/prtHardInfo").c_str(), 0755), 0);
  }
  // Runs GetUUIDEZ on an exactly 20-byte buffer (ASan sees any overrun).
  int Read(std::string* serial) {
    char* buf = (char*)malloc(20);
    memset(buf, 'Z', 20);
    testing::internal::CaptureStderr();
    int rc = GetUUIDEZ(buf);
    log_ = testing::internal::GetCapturedStderr();
    *serial = rc == 1 ? std::string(buf, strnlen(buf, 20)) : "";
    free(buf);
    return rc;
  }

  std::string dir_;
  std::string old_path_;
  std::string log_;
};

TEST_F(SerialTest, SecondLineRules) {
  const std::string first = "Hardware information\n";
  struct {
    const char* name;
    std::string output;
    int rc;
    std::string serial;
  } cases[] = {
      {"third sub-field of the first CCRR field", first + "DS-2CD20-XXCCRR12RSN1234567C0-end\n", 1,
       "SN1234567"},
      {"line without '-' is one field", first + "AACCRRbbRserial7\n", 1, "serial7"},
      {"CR, LF and blanks removed", first + "x-AACCRRbbR12 34 5\r\n", 1, "12345"},
      {"19 characters fit", first + "AACCRRbbR" + std::string(19, '9') + "\n", 1,
       std::string(19, '9')},
      {"20 characters are refused", first + "AACCRRbbR" + std::string(20, '9') + "\n", 0, ""},
      {"two sub-fields end the search", first + "x-AACCRRbb-AACCRRbbRccc\n", 0, ""},
      {"a field of only CCRR has none", first + "x-CCRR-AACCRRbbRccc\n", 0, ""},
      {"only the second line counts", "AACCRRbbRfirst1\nno serial here\nAACCRRbbRthird3\n", 0, ""},
      {"fewer than two lines", "AACCRRbbRonly1\n", 0, ""},
      {"no output", "", 0, ""},
      {"a first line over 1022 characters continues as the second",
       std::string(1022, 'a') + "-AACCRRbbRcont1\nAACCRRbbRreal2\n", 1, "cont1"},
      {"zero byte ends the line", first + std::string("AACCRRbbRok1\0junk\n", 17), 1, "ok1"},
  };
  for (const auto& c : cases) {
    Command(c.output);
    std::string serial;
    EXPECT_EQ(Read(&serial), c.rc) << c.name;
    EXPECT_EQ(serial, c.serial) << c.name;
    if (c.rc == 1) {
      // Written twice: once found, once from the caller's buffer.
      std::string line = ", " + c.serial + "\n";
      size_t a = log_.find(line);
      ASSERT_NE(a, std::string::npos) << log_;
      EXPECT_NE(log_.find(line, a + 1), std::string::npos) << log_;
      EXPECT_NE(log_.find("[KORVO]F:GetUUIDEZ, L:"), std::string::npos) << log_;
    }
  }
}

// After the second line the rest of the output is never read, serial or not;
// a command that goes on printing, even for ever, ends on its closed pipe.
TEST_F(SerialTest, OutputPastTheSecondLineIsNotRead) {
  struct {
    const char* name;
    std::string output;
    std::string tail;
    int rc;
  } cases[] = {
      {"serial, then more", "info\nAACCRRbbRlong1\n", "yes filler-line", 1},
      {"no serial, then 3 MB", "info\nnothing\n", "head -c 3000000 /dev/zero | tr '\\0' 'x'", 0},
      {"no serial, then for ever", "info\nnothing\n", "while :; do echo filler; done", 0},
  };
  for (const auto& c : cases) {
    Command(c.output, c.tail);
    std::string serial;
    EXPECT_EQ(Read(&serial), c.rc) << c.name;
  }
}

// A command still running is waited for up to the deadline, and a second
// line the deadline cuts gives no serial (with a line naming the deadline).
// One that has exited is done after the grace, even while a child it left
// holds the pipe: what it printed, a last line without its end included, is
// its output. (The waits are short here; the service's are 30 s and 2 s.)
TEST_F(SerialTest, WaitsForTheCommandNotForWhatItLeft) {
  struct {
    const char* name;
    std::string script;
    int deadline_ms;
    int rc;
    std::string serial;
    bool deadline_line;
  } cases[] = {
      {"second line in two parts, 1 s apart",
       "printf 'info\\nx-AACCRRbbR1234567'; sleep 1; echo 890123; exec sleep 30", 10000, 1,
       "1234567890123", false},
      {"second line cut by the deadline",
       "printf 'info\\nx-AACCRRbbR1234567'; sleep 4; echo 890123", 1000, 0, "", true},
      {"no line at all by the deadline", "exec sleep 30", 1000, 0, "", true},
      {"exited, a child holds the output, serial",
       "echo info; echo x-AACCRRbbRchild1; sleep 30 & exit 0", 60000, 1, "child1", false},
      {"exited, a child holds the output, last line without its end",
       "printf 'info\\nx-AACCRRbbRnoend1'; sleep 30 & exit 0", 60000, 1, "noend1", false},
      {"exited, a child holds the output, one line only", "echo info; sleep 30 & exit 0", 60000,
       0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kt::WriteFile(dir_ + "/prtHardInfo", "#!/bin/sh\n" + c.script + "\n"));
    ASSERT_EQ(chmod((dir_ + "/prtHardInfo").c_str(), 0755), 0);
    char serial[20] = "";
    testing::internal::CaptureStderr();
    auto began = std::chrono::steady_clock::now();
    int rc = ReadCameraSerial(serial, c.deadline_ms, 500);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(std::string(rc == 1 ? serial : ""), c.serial);
    EXPECT_EQ(log.find(", prtHardInfo gave no whole second line within its " +
                       std::to_string(c.deadline_ms / 1000) + " s deadline\n") != std::string::npos,
              c.deadline_line)
        << log;
    // An exited command is not waited for up to the deadline (60 s here).
    if (c.deadline_ms == 60000) {
      EXPECT_LT(took, 20.0) << "waited for the child, not the command";
    }
  }
}

// No such command: the shell still starts, prints nothing on the pipe, and
// the result is 0 with no message of this routine.
TEST_F(SerialTest, NoCommandAtAll) {
  ASSERT_EQ(setenv("PATH", dir_.c_str(), 1), 0);
  std::string serial;
  EXPECT_EQ(Read(&serial), 0);
  EXPECT_EQ(log_.find("Failed to run command"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("[KORVO]"), std::string::npos) << log_;
}

// A command that cannot be started (no descriptor left for its pipe) is a
// result for start-up to act on: the process goes on, with the one line.
TEST_F(SerialTest, CommandThatCannotStartIsAResult) {
  Command("info\nAACCRRbbRnever1\n");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  testing::internal::CaptureStderr();  // its file first: it needs a descriptor
  struct rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  char serial[20] = "untouched";
  int rc = GetUUIDEZ(serial);
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(serial, "untouched");
  EXPECT_NE(log.find("[KORVO]F:GetUUIDEZ, L:"), std::string::npos) << log;
  EXPECT_NE(log.find(", Failed to run command \n"), std::string::npos) << log;
}

}  // namespace

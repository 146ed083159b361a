// The service binary settling its identity for real: the hardware address of
// "eth0" in a private network namespace, the camera serial, the identifier
// file across starts, and the balancer on its fixed port.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_id.h"
#include "testkit/service_fixture.h"

namespace {

const char* kUnshare = "/usr/bin/unshare";
const char* kIpPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
// Set in upper case: the service writes it in lower case.
const char* kMacSet = "02:4B:0A:FF:10:7E";
const char* kMacText = "02:4b:0a:ff:10:7e";

// Makes an interface named eth0 with kMacSet, in the current namespace. A
// dummy interface where the kernel has them, else one end of a veth pair.
std::string MakeEth0Command() {
  return std::string(kIpPath) + " sh -c 'ip link add eth0 type dummy 2>/dev/null || " +
         "ip link add eth0 type veth peer name korvo-peer0' && " + kIpPath +
         " ip link set eth0 address " + kMacSet;
}

// Empty when this machine lets the test make a network namespace, else why not.
std::string NamespaceProblem() {
  if (access(kUnshare, X_OK) != 0) return "no unshare command";
  int rc = system((std::string(kUnshare) + " -n true 2>/dev/null").c_str());
  if (rc != 0) return "unshare -n fails (not root, or namespaces disabled)";
  return "";
}

TEST(GetMacTest, ReadsEth0InAPrivateNamespace) {
  std::string problem = NamespaceProblem();
  if (!problem.empty()) GTEST_SKIP() << "cannot create a network namespace: " << problem;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    char report[128];
    if (unshare(CLONE_NEWNET) != 0) {
      snprintf(report, sizeof report, "no namespace");
    } else {
      char before[18] = {0};
      int rc_before = GetMac(before);
      int made = system(MakeEth0Command().c_str());
      char after[18];
      memset(after, 'Z', sizeof after);
      int rc_after = GetMac(after);
      snprintf(report, sizeof report, "%d %d %d %.18s", rc_before, made, rc_after,
               rc_after == 1 ? after : "-");
    }
    ssize_t w = write(fds[1], report, strlen(report));
    _exit(w > 0 ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char buf[128];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (got == "no namespace") GTEST_SKIP() << "cannot create a network namespace";
  // No eth0 at first: 0. Then the interface's address, 17 characters.
  EXPECT_EQ(got, std::string("0 0 1 ") + kMacText);
}

// Programs around the binary (unshare, a shell) or the binary itself, in dir_.
class IdentityBinaryTest : public kt::ServiceTest {};

const std::vector<std::string> kQuiet = {"-sleep=0", "-streams=", "-enable_http=0",
                                         "-enable_debug=1"};

std::vector<std::string> With(std::vector<std::string> head, std::vector<std::string> extra) {
  head.insert(head.end(), extra.begin(), extra.end());
  return head;
}

// With no eth0 and a short mac_string the service ends with status 1.
TEST_F(IdentityBinaryTest, NoEth0EndsWithStatus1) {
  std::string problem = NamespaceProblem();
  if (!problem.empty()) GTEST_SKIP() << "cannot create a network namespace: " << problem;
  kt::Proc& p = SpawnHere(kUnshare, With(With({"-n"}, kt::KorvoCommand()),
                                          With(kQuiet, {"-mac_string=abcd"})));
  EXPECT_EQ(kt::WaitExit(p, 20000), 1) << p.output.Text();
  std::string out = p.output.Text();
  EXPECT_NE(out.find("[KORVO]F:GetCloudID, L:"), std::string::npos) << out;
  EXPECT_NE(out.find(", Mac Address != 17 == abcd\n"), std::string::npos) << out;
  EXPECT_NE(out.find(", exit!\n"), std::string::npos) << out;
}

// By default the identifier is eth0's address; the identifier file is
// neither read nor written.
TEST_F(IdentityBinaryTest, DefaultIdentifierIsEth0Address) {
  std::string problem = NamespaceProblem();
  if (!problem.empty()) GTEST_SKIP() << "cannot create a network namespace: " << problem;
  std::string shell = MakeEth0Command() + " && exec \"$0\" \"$@\"";
  kt::Proc& p = SpawnHere(kUnshare, With(With({"-n", "/bin/sh", "-c", shell}, kt::KorvoCommand()),
                                     With(kQuiet, {"-config_dir=" + dir_})));
  ASSERT_TRUE(p.output.WaitFor(std::string("Service recive CloudID = ") + kMacText + "\n",
                                20000))
      << p.output.Text();
  struct stat st;
  EXPECT_NE(stat((dir_ + "/cloud.id").c_str(), &st), 0);
  EXPECT_EQ(p.output.Text().find("GetFsCloudID"), std::string::npos) << p.output.Text();
}

class WithBalancer : public IdentityBinaryTest {
 protected:
  void SetUp() override {
    IdentityBinaryTest::SetUp();
    ASSERT_TRUE(StartBalancer());
  }
};

// The identifier obtained once is stored and used again at the next start;
// the balancer is asked for a new one only once.
TEST_F(WithBalancer, StoredIdentifierIsUsedAtTheNextStart) {
  ASSERT_TRUE(kt::WriteFile(dir_ + "/cloud.id", ""));
  std::vector<std::string> args = With(kQuiet, {"-enable_mac=0", "-config_dir=" + dir_});
  kt::Proc& first = Start(args);
  ASSERT_TRUE(first.output.WaitFor("Cloud param:", 20000)) << first.output.Text();
  kt::Kill(first);
  ASSERT_EQ(balancer.IssuedIds().size(), 1u);
  std::string id = balancer.IssuedIds()[0];
  EXPECT_NE(first.output.Text().find("Service recive CloudID = " + id + "\n"), std::string::npos);
  EXPECT_EQ(kt::ReadFile(dir_ + "/cloud.id"), id + "\n");

  kt::Proc& second = Start(args);
  ASSERT_TRUE(second.output.WaitFor("Cloud param:", 20000)) << second.output.Text();
  EXPECT_NE(second.output.Text().find("Service recive CloudID = " + id + "\n"), std::string::npos)
      << second.output.Text();
  EXPECT_EQ(balancer.IssuedIds().size(), 1u);
  auto reqs = balancer.ParsedRequests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().route, "server");
  EXPECT_EQ(reqs.back().id, id);
}

// A mac_string the length rule rejects (5 to 7, or over 50 characters) gets
// an identifier from the balancer once; every later start registers under
// that same one, read back from the identifier file.
TEST_F(WithBalancer, RejectedMacStringIsTheSameDeviceAtEveryStart) {
  for (const std::string& given : {std::string("abc12"), std::string(51, 'm'),
                                   std::string("abcdefg")}) {
    SCOPED_TRACE(given);
    kt::Proc& p = Start(With(kQuiet, {"-enable_mac=1", "-mac_string=" + given,
                                      "-config_dir=" + dir_}));
    ASSERT_TRUE(p.output.WaitFor("Cloud param:", 30000)) << p.output.Text();
    kt::Kill(p);
    ASSERT_EQ(balancer.IssuedIds().size(), 1u) << p.output.Text();
    std::string id = balancer.IssuedIds()[0];
    EXPECT_NE(p.output.Text().find("Service recive CloudID = " + id + "\n"), std::string::npos)
        << p.output.Text();
    EXPECT_EQ(balancer.ParsedRequests().back().id, id);
  }
}

// The camera serial stands in for mac_string whatever the command line says.
TEST_F(WithBalancer, CameraSerialBecomesTheIdentifier) {
  ASSERT_TRUE(kt::WriteFile(dir_ + "/prtHardInfo",
                            "#!/bin/sh\necho 'Board info'\necho 'DS-2CD-ABCCRR01RSN12345678C9-x'\n"));
  ASSERT_EQ(chmod((dir_ + "/prtHardInfo").c_str(), 0755), 0);
  std::string path = "PATH=" + dir_ + ":/usr/bin:/bin";
  kt::Proc& p = Start(
      With(kQuiet, {"-enable_ezviz=1", "-enable_mac=0", "-mac_string=other-text-1"}),
      {path});
  ASSERT_TRUE(p.output.WaitFor("Cloud param:", 20000)) << p.output.Text();
  EXPECT_NE(p.output.Text().find("Service recive CloudID = SN12345678\n"), std::string::npos)
      << p.output.Text();
  EXPECT_EQ(balancer.ParsedRequests().back().id, "SN12345678");
}

TEST_F(WithBalancer, NoSerialEndsWithStatus1BeforeAnyRequest) {
  ASSERT_TRUE(kt::WriteFile(dir_ + "/prtHardInfo", "#!/bin/sh\necho 'one line only'\n"));
  ASSERT_EQ(chmod((dir_ + "/prtHardInfo").c_str(), 0755), 0);
  kt::Proc& p = Start({"-sleep=0", "-enable_ezviz=1"},
                      {"PATH=" + dir_ + ":/usr/bin:/bin"});
  EXPECT_EQ(kt::WaitExit(p, 20000), 1) << p.output.Text();
  std::string out = p.output.Text();
  EXPECT_NE(out.find("[KORVO]F:main, L:"), std::string::npos);
  EXPECT_NE(out.find(", Parse EZID error\n"), std::string::npos) << out;
  EXPECT_TRUE(balancer.Requests().empty());
}

}  // namespace

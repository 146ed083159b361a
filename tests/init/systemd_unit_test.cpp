// The systemd unit as shipped, and with the read-only root's drop-in:
// systemd-analyze finds nothing to say about either, and rates the sandbox
// OK or better (the exposure figure itself is printed).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

struct Analysis {
  int rc;
  std::string out;
};

Analysis Analyze(const std::vector<std::string>& args, const std::string& unit_path) {
  kt::Proc p = kt::Spawn("/usr/bin/systemd-analyze", args, "",
                         {"SYSTEMD_UNIT_PATH=" + unit_path + ":", "SYSTEMD_LOG_COLOR=0"});
  int rc = kt::WaitExit(p, 60000);
  if (rc == -1) kt::Kill(p);
  return {rc, p.output.Text()};
}

// The unit with ExecStart naming this build's binary (verify checks that it
// exists), with the drop-in when given, in a unit directory of its own.
std::string UnitDir(const std::string& dropin) {
  std::string dir = kt::MakeTempDir();
  std::string unit = kt::ReadFile(KORVO_UNIT);
  const std::string installed = KORVO_INSTALLED_BIN;
  size_t at = unit.find("ExecStart=" + installed);
  EXPECT_NE(at, std::string::npos) << unit;
  if (at != std::string::npos) unit.replace(at + 10, installed.size(), KORVO_BIN);
  EXPECT_TRUE(kt::WriteFile(dir + "/korvo.service", unit));
  if (!dropin.empty()) {
    EXPECT_EQ(mkdir((dir + "/korvo.service.d").c_str(), 0755), 0);
    EXPECT_TRUE(kt::WriteFile(dir + "/korvo.service.d/drop-in.conf", kt::ReadFile(dropin)));
  }
  return dir;
}

TEST(SystemdUnit, VerifiesCleanAsShippedAndOnAReadOnlyRoot) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  for (const std::string& dropin : {std::string(), std::string(KORVO_READ_ONLY_DROPIN)}) {
    SCOPED_TRACE(dropin.empty() ? "as shipped" : "with the read-only root's drop-in");
    std::string dir = UnitDir(dropin);
    Analysis verify = Analyze({"verify", dir + "/korvo.service"}, dir);
    EXPECT_EQ(verify.rc, 0) << verify.out;
    EXPECT_EQ(verify.out, "") << "systemd-analyze verify has something to say";
    Analysis security = Analyze({"security", "--offline=yes", "--no-pager", dir + "/korvo.service"},
                           dir);
    size_t at = security.out.find("Overall exposure level for korvo.service: ");
    ASSERT_NE(at, std::string::npos) << security.out;
    std::string figure = security.out.substr(at, security.out.find('\n', at) - at);
    std::cout << "figure: " << (dropin.empty() ? "" : "read-only root: ") << figure << "\n";
    RecordProperty("exposure", figure);
    // systemd's own word for it: a unit without the sandbox is "UNSAFE".
    EXPECT_TRUE(figure.find(" OK") != std::string::npos ||
                figure.find(" SAFE") != std::string::npos)
        << figure;
  }
}

// `cmake --install` makes the configuration directory root's alone, as the
// unit's ConfigurationDirectoryMode says: systemd leaves the mode of one that
// exists as it is. Installed again over a directory opened up since, too.
TEST(SystemdUnit, InstallMakesTheConfigurationDirectoryRootsAlone) {
  std::string dest = kt::MakeTempDir();
  const std::string dir = dest + KORVO_INSTALLED_CONFIG_DIR;
  for (int round = 0; round < 2; ++round) {
    kt::Proc p = kt::Spawn(KORVO_CMAKE, {"--install", KORVO_BUILD_DIR}, "", {"DESTDIR=" + dest});
    int rc = kt::WaitExit(p, 120000);
    if (rc == -1) kt::Kill(p);
    ASSERT_EQ(rc, 0) << p.output.Text();
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << (round == 0 ? "installed" : "installed again");
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
}

}  // namespace

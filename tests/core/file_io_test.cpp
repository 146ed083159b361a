// The state files' reading and writing on real files: through links, in
// place, never blocking, and refusing in a shared sticky directory exactly
// what the kernel's link and file protections refuse.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/file_io.h"
#include "core/netio.h"
#include "testkit/testkit.h"

namespace {

const uid_t kOther = 65534;  // nobody

std::string ReadState(const std::string& path) {
  int fd = OpenStateFileForReading(path.c_str());
  if (fd < 0) return "(cannot open)";
  char buf[256];
  ssize_t n = ReadUpTo(fd, buf, sizeof buf);
  CloseFd(&fd);
  return n < 0 ? "(read error)" : std::string(buf, (size_t)n);
}

int Write(const std::string& path, const std::string& data, mode_t mode = 0600) {
  return WriteStateFile(path.c_str(), data.data(), data.size(), mode, kFlush);
}

struct stat Lstat(const std::string& path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The two rules against the kernel's own (fs/namei.c may_follow_link and
// may_create_in_sticky, protected_regular at 1): refused only in a sticky
// directory that every user may write, and only what belongs neither to the
// one who opens nor to the directory's owner.
TEST(StateFileRules, RefuseOnlyWhatTheKernelRefuses) {
  struct {
    const char* name;
    mode_t dir_mode;
    uid_t dir_uid, owner, me;
    bool allowed;
  } cases[] = {
      {"shared sticky, another user's", 01777, 0, kOther, 0, false},
      {"shared sticky, another user's, as a user", 01777, 0, kOther, 1000, false},
      {"shared sticky, my own", 01777, 0, 1000, 1000, true},
      {"shared sticky, the directory owner's", 01777, 0, 0, 1000, true},
      {"shared sticky of another owner, his own", 01777, kOther, kOther, 0, true},
      {"world-writable, not sticky", 0777, 0, kOther, 0, true},
      {"sticky, only group-writable", 01775, 0, kOther, 0, true},
      {"the service's own directory", 0755, 0, kOther, 0, true},
  };
  for (const auto& c : cases) {
    struct stat dir, obj;
    memset(&dir, 0, sizeof dir);
    memset(&obj, 0, sizeof obj);
    dir.st_mode = S_IFDIR | c.dir_mode;
    dir.st_uid = c.dir_uid;
    obj.st_uid = c.owner;
    obj.st_mode = S_IFLNK | 0777;
    EXPECT_EQ(MayFollowLink(dir, obj, c.me), c.allowed) << c.name;
    obj.st_mode = S_IFREG | 0666;
    EXPECT_EQ(MayWriteExisting(dir, obj, c.me), c.allowed) << c.name;
  }
}

// Links are followed (relative, absolute, chained, dangling); an existing
// file is rewritten in place and keeps its mode, group and inode; a new one
// gets exactly the mode asked for whatever the umask.
TEST(StateFile, WrittenInPlaceThroughLinks) {
  std::string dir = kt::MakeTempDir();
  std::string data = dir + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);

  // An existing file of its own mode and group.
  std::string kept = dir + "/kept";
  ASSERT_TRUE(kt::WriteFile(kept, "an older and longer content"));
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  gid_t group = getegid();
  if (geteuid() == 0) {
    group = kOther;
    ASSERT_EQ(chown(kept.c_str(), (uid_t)-1, group), 0);
  }
  struct stat before = Lstat(kept);
  ASSERT_EQ(Write(kept, "new"), 0);
  struct stat after = Lstat(kept);
  EXPECT_EQ(kt::ReadFile(kept), "new") << "truncated, then written";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_gid, group);

  // Links: relative into another directory, absolute, a chain, dangling.
  ASSERT_TRUE(kt::WriteFile(data + "/a", "stored a\n"));
  ASSERT_EQ(symlink("data/a", (dir + "/rel").c_str()), 0);
  ASSERT_EQ(symlink((data + "/a").c_str(), (dir + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("rel", (dir + "/chain").c_str()), 0);
  ASSERT_EQ(symlink("data/missing", (dir + "/dangling").c_str()), 0);
  std::string stored = "stored a\n";
  for (const char* name : {"rel", "abs", "chain"}) {
    EXPECT_EQ(ReadState(dir + "/" + name), stored) << name;
    stored = std::string("via ") + name;
    ASSERT_EQ(Write(dir + "/" + name, std::string("via ") + name), 0) << name;
    EXPECT_EQ(kt::ReadFile(data + "/a"), std::string("via ") + name);
    EXPECT_TRUE(S_ISLNK(Lstat(dir + "/" + name).st_mode)) << name;
  }
  EXPECT_EQ(ReadState(dir + "/dangling"), "(cannot open)");
  mode_t old = umask(077);
  int rc = Write(dir + "/dangling", "created at the target", 0644);
  umask(0);
  int rc2 = Write(dir + "/fresh", "created here", 0600);
  umask(old);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(rc2, 0);
  EXPECT_TRUE(S_ISLNK(Lstat(dir + "/dangling").st_mode));
  EXPECT_EQ(kt::ReadFile(data + "/missing"), "created at the target");
  EXPECT_EQ(Lstat(data + "/missing").st_mode & 07777, 0644u) << "the umask narrows nothing";
  EXPECT_EQ(Lstat(dir + "/fresh").st_mode & 07777, 0600u) << "the umask widens nothing";

  // A loop of links, and a directory that does not exist: cannot be opened.
  ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
  EXPECT_EQ(Write(dir + "/loop", "x"), -1);
  EXPECT_EQ(ReadState(dir + "/loop"), "(cannot open)");
  EXPECT_EQ(Write(dir + "/none/file", "x"), -1);
}

// A FIFO, a directory or a device at the name (itself or behind a link) is
// a file that cannot be opened, for reading and writing, and nothing waits
// on it; the FIFO stays a FIFO.
TEST(StateFile, NonRegularNamesNeverBlock) {
  std::string dir = kt::MakeTempDir();
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
  ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/device").c_str()), 0);
  ASSERT_EQ(symlink("fifo", (dir + "/to-fifo").c_str()), 0);
  // A reader on the FIFO would let a blocking writer through: still refused.
  int reader = open((dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const char* name : {"fifo", "dir", "device", "to-fifo"}) {
    long long t0 = kt::NowMs();
    EXPECT_EQ(ReadState(dir + "/" + name), "(cannot open)") << name;
    EXPECT_EQ(Write(dir + "/" + name, "x"), -1) << name;
    EXPECT_LT(kt::NowMs() - t0, 5000) << name;
  }
  char buf[4];
  EXPECT_EQ(read(reader, buf, sizeof buf), 0) << "nothing reached the FIFO";
  close(reader);
  EXPECT_TRUE(S_ISFIFO(Lstat(dir + "/fifo").st_mode));
}

// In a sticky directory that every user may write (as /tmp), another user's
// link is not followed and another user's file is not written (it may be
// read: the kernel lets that through too); the service's own link and file,
// and the directory owner's, are used. Needs root to plant as another user.
TEST(StateFile, SharedStickyDirectoryAsTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  std::string base = kt::MakeTempDir();
  std::string shared = base + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::string victim = base + "/victim";
  ASSERT_TRUE(kt::WriteFile(victim, "keep me\n"));

  ASSERT_EQ(symlink(victim.c_str(), (shared + "/planted").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/planted").c_str(), kOther, kOther), 0);
  EXPECT_EQ(ReadState(shared + "/planted"), "(cannot open)");
  EXPECT_EQ(Write(shared + "/planted", "overwritten"), -1);
  EXPECT_EQ(kt::ReadFile(victim), "keep me\n");

  // A link that another user's link leads to is not reached either.
  ASSERT_EQ(symlink((shared + "/planted").c_str(), (base + "/mine").c_str()), 0);
  EXPECT_EQ(Write(base + "/mine", "overwritten"), -1);
  EXPECT_EQ(kt::ReadFile(victim), "keep me\n");

  ASSERT_EQ(symlink(victim.c_str(), (shared + "/own").c_str()), 0);
  EXPECT_EQ(ReadState(shared + "/own"), "keep me\n");
  EXPECT_EQ(Write(shared + "/own", "through my own link"), 0);
  EXPECT_EQ(kt::ReadFile(victim), "through my own link");

  std::string foreign = shared + "/foreign";
  ASSERT_TRUE(kt::WriteFile(foreign, "theirs"));
  ASSERT_EQ(chmod(foreign.c_str(), 0666), 0);
  ASSERT_EQ(chown(foreign.c_str(), kOther, kOther), 0);
  EXPECT_EQ(ReadState(foreign), "theirs");
  EXPECT_EQ(Write(foreign, "mine now"), -1);
  EXPECT_EQ(kt::ReadFile(foreign), "theirs");

  // The same file in a shared directory that user owns is his to hand out.
  ASSERT_EQ(chown(shared.c_str(), kOther, kOther), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  EXPECT_EQ(Write(foreign, "allowed"), 0);
  EXPECT_EQ(kt::ReadFile(foreign), "allowed");
  EXPECT_EQ(Lstat(foreign).st_uid, kOther) << "written in place, not replaced";
}

}  // namespace

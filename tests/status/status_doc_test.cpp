// The status document: exact bytes, escaping, and bounds; the status file's
// writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "status/status_doc.h"
#include "table_fixture.h"
#include "testkit/testkit.h"

namespace {

const char kOpen[] = "{\"chanels\": [\r\n";
const char kClose[] = "\r\n]}";

std::string Row(int n, const std::string& path, const std::string& login, const std::string& pw,
                const std::string& status, const std::string& id = "AABBCCDDEEFF",
                const std::string& server = "127.0.0.1", int port = 5511) {
  std::string ns = std::to_string(n), ps = std::to_string(port);
  return "{\"chanel\":\"" + ns + "\",\"real_chanel\":\"" + path + "\",\"cloud_id\":\"" + id + "/" +
         ns + "\",\"camera_login\":\"" + login + "\",\"camera_password\":\"" + pw +
         "\",\"cloud_server\":\"" + server + "\",\"cloud_port\":\"" + ps +
         "\",\"cloud_url\":\"rtsp://" + login + ":" + pw + "@" + server + ":" + ps + "/" + id +
         "/" + ns + "\",\"status\":\"" + status + "\"}";
}

std::string Build(st::Table& t) { return getJsonString(t.get(), t.size(), JsonServe); }

TEST(StatusDocument, ZeroToThreeChannelsByteForByte) {
  struct Case {
    std::vector<st::Chan> chans;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"ch1/0", "admin", "", "127.0.0.1", 554, '1'}},
       std::string(kOpen) + Row(1, "ch1/0", "admin", "", "1") + kClose},
      {st::DefaultChans(), std::string(kOpen) + Row(1, "ch1/0", "admin", "", "0") + ",\r\n" +
                               Row(2, "ch1/1", "admin", "", "0") + kClose},
      {{{"live", "u", "p:w", "127.0.0.1", 8554, '2'}, {"", "", "", "127.0.0.1", 554, '1'},
        {"a/b?c=d", "root", "x", "127.0.0.1", 554, '0'}},
       std::string(kOpen) + Row(1, "live", "u", "p:w", "2") + ",\r\n" + Row(2, "", "", "", "1") +
           ",\r\n" + Row(3, "a/b?c=d", "root", "x", "0") + kClose},
  };
  for (const Case& c : cases) {
    st::Table t(c.chans);
    EXPECT_EQ(Build(t), c.want) << c.chans.size() << " channels";
  }
}

TEST(StatusDocument, ChannelNumberAndRelayPortAreQuotedDecimals) {
  std::vector<st::Chan> five(5, st::Chan{"p", "l", "w"});
  st::Table t(five, "CAM9", "127.0.0.1", 5511);
  std::string doc = Build(t);
  EXPECT_NE(doc.find(Row(5, "p", "l", "w", "0", "CAM9")), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"cloud_port\":\"5511\""), std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 4), kClose);
}

// The relay address published anew, again and again, while documents are
// built (as its owner does when the balancer names another): each row shows
// the host and port of one published value, in cloud_server, cloud_port and
// cloud_url alike, never the host of one with the port of the other.
TEST(StatusDocument, EachRowShowsOneRelayAddressWhileItChanges) {
  static const RelayAddress kA = {"10.0.0.1", 5511, nullptr};
  static const RelayAddress kB = {"10.20.30.222", 60022, nullptr};
  const int kRows = 8;
  st::Table t(std::vector<st::Chan>(kRows, st::Chan{"p", "l", "w"}));
  std::vector<std::string> rows[2];
  for (int n = 1; n <= kRows; ++n) {
    rows[0].push_back(Row(n, "p", "l", "w", "0", "AABBCCDDEEFF", kA.host, kA.port));
    rows[1].push_back(Row(n, "p", "l", "w", "0", "AABBCCDDEEFF", kB.host, kB.port));
  }
  t.Publish(&kA);
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    for (unsigned i = 0; !stop; ++i) t.Publish(i % 2 == 0 ? &kA : &kB);
  });
  static char doc[kJsonSize];
  int shown[2] = {0, 0};
  std::string mixed;
  for (int build = 0; build < 3000 && mixed.empty(); ++build) {
    std::string text = getJsonString(t.get(), t.size(), doc);
    for (int n = 0; n < kRows; ++n) {
      int which = text.find(rows[0][(size_t)n]) != std::string::npos   ? 0
                  : text.find(rows[1][(size_t)n]) != std::string::npos ? 1
                                                                       : -1;
      if (which < 0) mixed = "row " + std::to_string(n + 1) + " of\n" + text;
      if (which >= 0) ++shown[which];
    }
  }
  stop = true;
  owner.join();
  EXPECT_EQ(mixed, "") << "a row mixes two addresses";
  printf("rows with the first address: %d, with the second: %d\n", shown[0], shown[1]);
}

TEST(StatusDocument, StatusChangesShowInTheNextBuild) {
  st::Table t(st::DefaultChans());
  std::string before = Build(t);
  t.SetStatus(1, '2');
  std::string after = Build(t);
  EXPECT_NE(before, after);
  EXPECT_NE(after.find(Row(2, "ch1/1", "admin", "", "2")), std::string::npos);
}

// Values are escaped as JSON strings and never close the page's script element.
TEST(StatusDocument, ValuesAreEscaped) {
  st::Table t({{"</script><script>alert(1)</script>", "a\"b", "c\\d\x01\n", "127.0.0.1", 554,
                '0'}},
              "ID&<>");
  std::string doc = Build(t);
  EXPECT_EQ(doc.find("</script>"), std::string::npos) << doc;
  EXPECT_EQ(doc.find('<'), std::string::npos);
  EXPECT_NE(doc.find("\"real_chanel\":\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"
                     "\\u003c/script\\u003e\""),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"camera_login\":\"a\\\"b\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"camera_password\":\"c\\\\d\\u0001\\n\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"cloud_id\":\"ID\\u0026\\u003c\\u003e/1\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"cloud_url\":\"rtsp://a\\\"b:c\\\\d\\u0001\\n@127.0.0.1:5511/"
                     "ID\\u0026\\u003c\\u003e/1\""),
            std::string::npos)
      << doc;
  // UTF-8 passes unchanged.
  st::Table u({{"камера/1", "админ", "", "127.0.0.1", 554, '0'}});
  EXPECT_NE(Build(u).find("\"real_chanel\":\"камера/1\",\"cloud_id\""), std::string::npos);
}

// A table whose document would pass the buffer keeps whole rows only and stays
// a closed document; a single row too long for the buffer leaves an empty list.
TEST(StatusDocument, OversizedTablesAreBoundedToWholeRows) {
  std::string long_path(199, '<');  // each '<' becomes six bytes
  std::vector<st::Chan> many(400, st::Chan{long_path, std::string(99, '"'), std::string(99, '\\')});
  st::Table t(many);
  std::string doc = Build(t);
  ASSERT_LE(doc.size(), kJsonSize - 1);
  ASSERT_GT(doc.size(), kJsonSize - 4000) << "filled nearly to the end";
  EXPECT_EQ(doc.substr(0, sizeof kOpen - 1), kOpen);
  EXPECT_EQ(doc.substr(doc.size() - 4), kClose);
  EXPECT_EQ(doc.substr(doc.size() - 6), "\"}\r\n]}") << "ends with a whole row";
  size_t rows = 0;
  for (size_t at = doc.find("{\"chanel\":"); at != std::string::npos;
       at = doc.find("{\"chanel\":", at + 1))
    ++rows;
  EXPECT_GT(rows, 10u);
  EXPECT_LT(rows, 400u);
  EXPECT_NE(doc.find("\"chanel\":\"" + std::to_string(rows) + "\""), std::string::npos);

  st::Table huge({{"p", "l", "w"}}, std::string(200000, 'A'));
  EXPECT_EQ(Build(huge), std::string(kOpen) + kClose);
}

TEST(StatusFile, PathIsFormedFromTheDirectory) {
  struct Case {
    const char* dir;
    const char* want;
  } cases[] = {{"", "status.cloud"},
               {"/etc/korvo", "/etc/korvo/status.cloud"},
               {"/etc/korvo/", "/etc/korvo//status.cloud"}};
  char out[256];
  for (const Case& c : cases) {
    StatusFilePath(c.dir, out, sizeof out);
    EXPECT_STREQ(out, c.want);
  }
  std::string long_dir(300, 'd');
  StatusFilePath(long_dir.c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), long_dir.substr(0, 255));
}

TEST(StatusFile, WrittenInPlaceOwnerOnlyAndFailuresReported) {
  std::string dir = kt::MakeTempDir();
  std::string path = dir + "/status.cloud";
  mode_t old = umask(0);  // the mode must not depend on the umask
  ASSERT_EQ(WriteStatusFile(path.c_str(), "first, longer document"), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ino_t inode = st.st_ino;
  ASSERT_EQ(WriteStatusFile(path.c_str(), "second"), 0);
  EXPECT_EQ(kt::ReadFile(path), "second") << "truncated, then written";
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "rewritten in place";

  EXPECT_EQ(WriteStatusFile((dir + "/missing/status.cloud").c_str(), "x"), -1);
  // A directory or a FIFO in the file's place cannot be opened.
  ASSERT_EQ(mkdir((dir + "/taken").c_str(), 0700), 0);
  EXPECT_EQ(WriteStatusFile((dir + "/taken").c_str(), "x"), -1);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(WriteStatusFile((dir + "/fifo").c_str(), "x"), -1);
}

// The integrator's layout is kept: an existing file keeps its mode and group
// (a reader in that group), a link to a copy kept off flash stays a link and
// its target is rewritten.
TEST(StatusFile, ExistingFileAndLinkAreKept) {
  std::string dir = kt::MakeTempDir();
  std::string ram = kt::MakeTempDir();
  std::string path = dir + "/status.cloud";
  ASSERT_TRUE(kt::WriteFile(path, "old"));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  gid_t group = getegid();
  if (geteuid() == 0) {
    group = 65534;
    ASSERT_EQ(chown(path.c_str(), (uid_t)-1, group), 0);
  }
  ASSERT_EQ(WriteStatusFile(path.c_str(), "{\"chanels\": []}"), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(kt::ReadFile(path), "{\"chanels\": []}");

  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink((ram + "/status.cloud").c_str(), path.c_str()), 0);
  ASSERT_EQ(WriteStatusFile(path.c_str(), "doc 1"), 0);
  ASSERT_EQ(WriteStatusFile(path.c_str(), "doc 2"), 0);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(kt::ReadFile(ram + "/status.cloud"), "doc 2");
  ASSERT_EQ(stat((ram + "/status.cloud").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "created at the target, owner-only";
}

// At start the status file of the run before claims no channel registered:
// its own document with every status "0", rewritten in place (same inode,
// other names of it and a link kept). What is no such document becomes the
// document of no rows; a missing file stays missing.
TEST(StatusFile, OldDocumentClaimsNoChannelAtStart) {
  std::vector<st::Chan> chans = {{"live", "u", "p", "127.0.0.1", 554, '1'},
                                 {"x", "a\",\"status\":\"2", "s\\", "127.0.0.1", 554, '2'},
                                 {"y", "", "", "127.0.0.1", 554, '0'}};
  st::Table before(chans);
  std::string old_doc = Build(before);
  for (st::Chan& c : chans) c.status = '0';
  st::Table cleared(chans);
  std::string cleared_doc = Build(cleared);
  const std::string none = std::string(kOpen) + kClose;
  std::string nested = std::string(100, '[') + std::string(100, ']');
  std::string big = "{\"chanels\": [\"" + std::string(kJsonSize, 'b') + "\"]}";
  struct {
    const char* name;
    std::string old_file;
    std::string want;
  } cases[] = {
      {"the run's document", old_doc, cleared_doc},
      {"a document of no rows", none, none},
      {"empty (an older run's start)", "", none},
      {"cut", old_doc.substr(0, old_doc.size() / 2), none},
      {"not JSON", "garbage\n", none},
      {"a status of two characters", "{\"chanels\": [{\"status\":\"12\"}]}", none},
      {"a number", "{\"chanels\": [{\"chanel\":1,\"status\":\"1\"}]}", none},
      {"bytes after the document", old_doc + "x", none},
      {"a zero byte", std::string("{\"chanels\": [\r\n\0\r\n]}", 20), none},
      {"nested too deep", "{\"a\":" + nested + "}", none},
      {"longer than any document", big, none},
  };
  std::string dir = kt::MakeTempDir();
  std::string path = dir + "/status.cloud";
  std::string other_name = dir + "/hard-link";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    unlink(other_name.c_str());
    ASSERT_TRUE(kt::WriteFile(path, c.old_file));
    ASSERT_EQ(link(path.c_str(), other_name.c_str()), 0);
    struct stat was, now;
    ASSERT_EQ(stat(path.c_str(), &was), 0);
    ClearStatusFile(path.c_str());
    EXPECT_EQ(kt::ReadFile(path), c.want);
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_nlink, 2u);
    // What is left passes the same check: a whole document, nothing claimed.
    std::string again = kt::ReadFile(path);
    EXPECT_TRUE(ClearStatuses(&again[0]));
    EXPECT_EQ(again, c.want);
  }

  // Through the integrator's link into RAM: the target is rewritten.
  std::string ram = kt::MakeTempDir();
  unlink(path.c_str());
  ASSERT_EQ(symlink((ram + "/status.cloud").c_str(), path.c_str()), 0);
  ASSERT_TRUE(kt::WriteFile(ram + "/status.cloud", old_doc));
  ClearStatusFile(path.c_str());
  EXPECT_EQ(kt::ReadFile(ram + "/status.cloud"), cleared_doc);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Missing: left to the first sample.
  std::string missing = kt::MakeTempDir() + "/status.cloud";
  ClearStatusFile(missing.c_str());
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

}  // namespace

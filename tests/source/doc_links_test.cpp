// Every relative link of README.md and docs/*.md leads somewhere: the file
// exists, and a "#anchor" names a heading of that file (as the repository's
// web view makes anchors from headings). Pages moved or headings renamed show
// here until the links follow them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kTop = KORVO_SOURCE_DIR;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that are prose: fenced blocks are left out.
std::vector<std::string> ProseLines(const std::string& path) {
  std::vector<std::string> out;
  bool fenced = false;
  for (const std::string& line : Lines(path)) {
    if (line.compare(0, 3, "```") == 0) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) out.push_back(line);
  }
  return out;
}

// A heading's anchor: lower case, letters, digits, '_' and '-' kept, blanks
// made '-', everything else dropped; a repeated one gets "-1", "-2", ...
std::set<std::string> Anchors(const std::string& path) {
  std::set<std::string> anchors;
  for (const std::string& line : ProseLines(path)) {
    size_t level = line.find_first_not_of('#');
    if (level == 0 || level == std::string::npos || level > 6 || line[level] != ' ') continue;
    std::string slug;
    for (size_t i = level + 1; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (std::isalnum(c) || c == '_' || c == '-' || c >= 0x80)
        slug += static_cast<char>(std::tolower(c));
      else if (c == ' ')
        slug += '-';
    }
    std::string unique = slug;
    for (int n = 1; anchors.count(unique) != 0; ++n) unique = slug + "-" + std::to_string(n);
    anchors.insert(unique);
  }
  return anchors;
}

// The targets of the inline links "[text](target)" outside code spans.
std::vector<std::string> LinkTargets(const std::string& line) {
  std::string prose;
  bool code = false;
  for (char c : line) {
    if (c == '`') code = !code;
    else if (!code) prose += c;
  }
  std::vector<std::string> targets;
  for (size_t at = prose.find("]("); at != std::string::npos; at = prose.find("](", at + 2)) {
    size_t end = prose.find(')', at + 2);
    if (end != std::string::npos) targets.push_back(prose.substr(at + 2, end - at - 2));
  }
  return targets;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> Pages() {
  std::vector<std::string> pages{"README.md"};
  DIR* dir = opendir((kTop + "/docs").c_str());
  if (dir == nullptr) return pages;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) pages.push_back("docs/" + name);
  }
  closedir(dir);
  return pages;
}

// What is wrong with one link of `page` (relative to the top), or "".
std::string Fault(const std::string& page, const std::string& target) {
  if (target.find("://") != std::string::npos || target.compare(0, 7, "mailto:") == 0) return "";
  size_t hash = target.find('#');
  std::string file = target.substr(0, hash);
  std::string dir = page.find('/') == std::string::npos ? "" : page.substr(0, page.rfind('/') + 1);
  std::string path = file.empty() ? kTop + "/" + page : kTop + "/" + dir + file;
  if (!IsFile(path)) return "no file " + dir + file;
  if (hash == std::string::npos) return "";
  std::string anchor = target.substr(hash + 1);
  if (Anchors(path).count(anchor) == 0) return "no heading for #" + anchor + " in " + (file.empty() ? page : dir + file);
  return "";
}

TEST(DocLinks, AnchorsAreMadeAsTheWebViewMakesThem) {
  struct Case {
    const char* heading;
    const char* anchor;
  } cases[] = {
      {"## Build settings (the operator's defaults)", "build-settings-the-operators-defaults"},
      {"## 8. The status document's `cloud_url`", "8-the-status-documents-cloud_url"},
      {"### When the cloud is sick: retries and what syslog gets",
       "when-the-cloud-is-sick-retries-and-what-syslog-gets"},
      {"## What `tools/` holds", "what-tools-holds"},
      {"## Tests", "tests-1"},  // the second heading of that name
  };
  std::string dir = testing::TempDir();
  std::string page = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "doc_links_case.md";
  {
    std::ofstream out(page);
    out << "## Tests\n```\n## Not a heading\n```\n";
    for (const Case& c : cases) out << c.heading << "\n\ntext\n\n";
  }
  std::set<std::string> anchors = Anchors(page);
  for (const Case& c : cases) EXPECT_EQ(anchors.count(c.anchor), 1u) << c.heading;
  EXPECT_EQ(anchors.count("not-a-heading"), 0u);
  std::remove(page.c_str());
}

TEST(DocLinks, EveryRelativeLinkResolves) {
  std::vector<std::string> pages = Pages();
  ASSERT_GT(pages.size(), 1u) << "no docs/*.md found under " << kTop;
  int links = 0;
  for (const std::string& page : pages) {
    std::vector<std::string> lines = ProseLines(kTop + "/" + page);
    ASSERT_FALSE(lines.empty()) << page;
    for (const std::string& line : lines)
      for (const std::string& target : LinkTargets(line)) {
        ++links;
        std::string fault = Fault(page, target);
        EXPECT_EQ(fault, "") << page << ": (" << target << ")";
      }
  }
  EXPECT_GT(links, 20) << "the pages' links were not found";
}

}  // namespace

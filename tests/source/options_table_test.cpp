// The README's options table is the option table's rows (core/option_table.h),
// in their order: text, default and meaning, row for row. A new option, a
// changed default or meaning, or a reordering shows here until both agree.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/option_table.h"
#include "defaults.h"

namespace {

// A default as the README gives it: a number as written; a text in code
// quotes, "" when empty; a build setting (a CMake cache variable) by name.
std::string Shown(const char* spelled, const char* text) {
  if (std::string(spelled).compare(0, 14, "KORVO_DEFAULT_") == 0) return "build setting";
  if (text == nullptr) return spelled;
  if (*text == '\0') return "\"\"";
  return "`" + std::string(text) + "`";
}
const char* TextOf(int) { return nullptr; }
const char* TextOf(const char* t) { return t; }

std::vector<std::string> TableRows() {
  std::vector<std::string> rows;
#define KORVO_README_ROW(text, kind, field, def, meaning) \
  rows.push_back(std::string("| `") + text + "` | " + Shown(#def, TextOf(def)) + " | " + meaning + " |");
  KORVO_OPTIONS(KORVO_README_ROW)
#undef KORVO_README_ROW
  return rows;
}

// The rows of the README's table under "## Options".
std::vector<std::string> ReadmeRows() {
  std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/README.md");
  std::vector<std::string> rows;
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 3, "## ") == 0) in_section = line == "## Options";
    if (in_section && line.compare(0, 4, "| `-") == 0) rows.push_back(line);
  }
  return rows;
}

TEST(OptionTable, ReadmeTableIsTheTable) {
  std::vector<std::string> want = TableRows();
  std::vector<std::string> got = ReadmeRows();
  std::string all;
  for (const std::string& r : want) all += r + "\n";
  ASSERT_EQ(got.size(), want.size()) << "the README's options table should read:\n" << all;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << "row " << i + 1 << "; the table should read:\n" << all;
}

}  // namespace

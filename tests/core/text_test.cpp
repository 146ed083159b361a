#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/text.h"

namespace {

TEST(RemoveChar, Table) {
  struct Case {
    const char* in;
    char c;
    const char* out;
  } cases[] = {
      {"", '"', ""},
      {"\"\"\"", '"', ""},
      {"plain", '"', "plain"},
      {"\"quoted\"", '"', "quoted"},
      {"a\"b\"c", '"', "abc"},
      {"ab c\r\n", ' ', "abc\r\n"},
      {"\xff\xfe\xff", '\xff', "\xfe"},
  };
  for (const Case& c : cases) {
    std::string buf = c.in;
    std::string padded = buf + '\0' + "tail";
    removeChar(&padded[0], c.c);
    EXPECT_STREQ(padded.c_str(), c.out) << c.in;
    EXPECT_EQ(padded.substr(buf.size() + 1), "tail") << "touched past the terminator";
  }
}

TEST(Substring, Table) {
  struct Case {
    const char* text;
    size_t start, len;
    const char* want;  // nullptr = null result
  } cases[] = {
      {nullptr, 0, 0, nullptr},
      {"", 0, 0, nullptr},
      {"abc", 3, 0, ""},
      {"abc", 0, 3, "abc"},
      {"abc", 1, 2, "bc"},
      {"abc", 2, 2, nullptr},
      {"abc", 4, 0, nullptr},
      {"-sleep=10", 7, 2, "10"},
      {"abc", 1, (size_t)-1, nullptr},  // start + length wraps around
  };
  for (const Case& c : cases) {
    char* got = substring(c.text, c.start, c.len);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << (c.text ? c.text : "(null)") << " " << c.start << " " << c.len;
    } else {
      ASSERT_NE(got, nullptr) << c.text;
      EXPECT_STREQ(got, c.want);
    }
    free(got);
  }
}

TEST(CountSubstr, Table) {
  struct Case {
    const char* text;
    const char* pat;
    int want;
  } cases[] = {
      {"abc", "", 0},   {"", ",", 0},       {"aaaa", "aa", 2}, {"aaa", "aa", 1},
      {",,", ",", 2},   {"abcab", "abc", 1}, {"ab", "abc", 0},  {"a,b,c", ",", 2},
      {"xabxab", "ab", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(countSubstr(c.text, c.pat), c.want) << c.text << "/" << c.pat;
}

}  // namespace

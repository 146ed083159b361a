// The URL matcher must read exactly as the C library's sscanf reads the same
// patterns: compared over hand-picked and random inputs.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

#include "channel/stream_url.h"

namespace {

const char* const kFormats[] = {
    "rtsp://%99[^:]:%99[^@]@%99[^:]:%i/%199[^\n]",
    "rtsp://%99[^:]:@%99[^:]:%i/%199[^\n]",
    "rtsp://%99[^:]:%99[^@]@%99[^/]/%199[^\n]",
    "rtsp://%99[^:]:%99[^@]@%99[^:]:%i[^\n]",
    "rtsp://%99[^:]:%i/%199[^\n]",
    "rtsp://%99[^/]/%199[^\n]",
    "rtsp://%99[^:]:%i[^\n]",
    "rtsp://%99[^\n]",
    "%3[^:]:%i %2[ab]",  // short widths, blank directive, positive set
};

// Which conversions of a format are integers, in order.
std::string Kinds(const char* fmt) {
  std::string k;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
    k += *p == 'i' ? 'i' : 's';
  }
  return k;
}

struct Fields {
  char s[5][256];
  int n[5];
};

int Reference(const std::string& in, const char* fmt, Fields* f) {
  std::string kinds = Kinds(fmt);
  void* slots[5];
  for (size_t i = 0; i < 5; ++i) slots[i] = i < kinds.size() && kinds[i] == 'i' ? (void*)&f->n[i] : (void*)f->s[i];
  return sscanf(in.c_str(), fmt, slots[0], slots[1], slots[2], slots[3], slots[4]);
}

int Ours(const std::string& in, const char* fmt, Fields* f) {
  std::string kinds = Kinds(fmt);
  void* slots[5];
  for (size_t i = 0; i < 5; ++i) slots[i] = i < kinds.size() && kinds[i] == 'i' ? (void*)&f->n[i] : (void*)f->s[i];
  return ScanText(in.c_str(), fmt, slots);
}

void ExpectSame(const std::string& in, const char* fmt) {
  Fields a, b;
  memset(&a, 0x55, sizeof a);
  memset(&b, 0x55, sizeof b);
  int ra = Reference(in, fmt, &a);
  int rb = Ours(in, fmt, &b);
  ASSERT_EQ(ra, rb) << "input <" << in << "> format <" << fmt << ">";
  std::string kinds = Kinds(fmt);
  for (int i = 0; i < ra; ++i) {
    if (kinds[(size_t)i] == 'i') {
      ASSERT_EQ(a.n[i], b.n[i]) << "field " << i << " of <" << in << "> with <" << fmt << ">";
    } else {
      ASSERT_STREQ(a.s[i], b.s[i]) << "field " << i << " of <" << in << "> with <" << fmt << ">";
    }
  }
}

TEST(UrlScan, ReadsAsTheCLibraryOnChosenInputs) {
  const char* inputs[] = {
      "", "rtsp://", "rtsp:/", "RTSP://h", " rtsp://h", "rtsp://h",
      "rtsp://admin:@127.0.0.1:554/ch1/0", "rtsp://u:p@h:554/path", "rtsp://u:p@h/path",
      "rtsp://u:p@h:554", "rtsp://u:p@h", "rtsp://h:554/p", "rtsp://h/p", "rtsp://h:554",
      "rtsp://h:0x22a/p", "rtsp://h:010/p", "rtsp://h:08/p", "rtsp://h:0x/p", "rtsp://h:0xg",
      "rtsp://h:-5/p", "rtsp://h:+5/p", "rtsp://h:+/p", "rtsp://h:-/p", "rtsp://h: \t 7/p",
      "rtsp://h:/p", "rtsp://h:", "rtsp://h:99999999999999999999/p",
      "rtsp://h:-99999999999999999999/p", "rtsp://h:4294967850/p", "rtsp://h:2147483648/p",
      "rtsp://:p@h:1/x", "rtsp://u::p@h:1/x", "rtsp://u:p@q@h:1/x", "rtsp://u:p@h:1/a\nb",
      "rtsp://h\n:1/p", "rtsp://h:1\n/p", "rtsp:///p", "rtsp://u:@h:1/",
      "ab:12 ab", "ab:12ab", "abcd:1", ":1", "a:", "a:x", "a: ", "ab:0X1F  ba",
  };
  for (const char* in : inputs)
    for (const char* fmt : kFormats) ExpectSame(in, fmt);
  // Widths: fields of 98..101 and 198..201 characters.
  for (int w : {98, 99, 100, 101}) {
    std::string name(w, 'u');
    for (const char* fmt : kFormats) {
      ExpectSame("rtsp://" + name + ":p@h:1/x", fmt);
      ExpectSame("rtsp://u:" + name + "@h:1/x", fmt);
      ExpectSame("rtsp://u:p@" + name + ":1/x", fmt);
      ExpectSame("rtsp://" + name, fmt);
    }
  }
  for (int w : {198, 199, 200, 201})
    for (const char* fmt : kFormats) ExpectSame("rtsp://u:p@h:1/" + std::string(w, 'p'), fmt);
}

TEST(UrlScan, ReadsAsTheCLibraryOnRandomInputs) {
  std::mt19937 rng(20261217);
  const std::string pieces[] = {"rtsp://", ":", "@", "/", "0", "1", "7", "8", "9", "x", "X",
                                "a", "f", "g", "+", "-", " ", "\n", "\t", "0x", "554", "h", "ab"};
  const size_t np = sizeof pieces / sizeof pieces[0];
  for (int i = 0; i < 200000; ++i) {
    std::string in = (rng() % 4 != 0) ? "rtsp://" : "";
    int n = (int)(rng() % 12);
    for (int j = 0; j < n; ++j) in += pieces[rng() % np];
    for (const char* fmt : kFormats) {
      ExpectSame(in, fmt);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace

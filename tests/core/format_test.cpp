// The service's formatter against the C library's snprintf: the same text
// and the same result for every form the service writes (and the cut of a
// short buffer), so the firmware without the C library's formatter writes
// the bytes it wrote with it.
#include <gtest/gtest.h>
#include <stdint.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include "core/format.h"

namespace {

// The short buffer's size, out of the compiler's sight (it would warn of the
// cuts that are the point here).
volatile size_t short_cap = 4;

// Both formatters into buffers of 64 bytes and of 4 (a cut one), and the
// length alone (no buffer): the same text and result each time.
#define EXPECT_LIKE_SNPRINTF(...)                                            \
  do {                                                                       \
    char want[64], got[64];                                                  \
    memset(got, 'Z', sizeof got);                                            \
    int w = snprintf(want, sizeof want, __VA_ARGS__);                        \
    EXPECT_EQ(Format(got, sizeof got, __VA_ARGS__), w) << #__VA_ARGS__;     \
    EXPECT_STREQ(got, want) << #__VA_ARGS__;                                 \
    char want4[8], got4[8];                                                  \
    memset(got4, 'Z', sizeof got4);                                          \
    snprintf(want4, short_cap, __VA_ARGS__);                                 \
    EXPECT_EQ(Format(got4, short_cap, __VA_ARGS__), w) << #__VA_ARGS__;     \
    EXPECT_STREQ(got4, want4) << #__VA_ARGS__;                               \
    EXPECT_EQ(got4[4], 'Z') << "wrote past the buffer: " << #__VA_ARGS__;    \
    EXPECT_EQ(Format(nullptr, 0, __VA_ARGS__), w) << #__VA_ARGS__;          \
  } while (0)

TEST(Format, WritesWhatSnprintfWrites) {
  // The service's own forms.
  EXPECT_LIKE_SNPRINTF("[%s]F:%s, L:%d, ", "KORVO", "GetCloudID", 123);
  EXPECT_LIKE_SNPRINTF("%s/%s", "/etc/korvo", "cloud.id");
  EXPECT_LIKE_SNPRINTF("%02x:%02x:%02x:%02x:%02x:%02x", 0, 0xab, 7, 0x10, 0xff, 1);
  EXPECT_LIKE_SNPRINTF("\\u%04x", 0x1f);
  EXPECT_LIKE_SNPRINTF("%ld", 0L);
  EXPECT_LIKE_SNPRINTF("%ld", (long)INT32_MIN);
  EXPECT_LIKE_SNPRINTF("%ld", -1L);
  EXPECT_LIKE_SNPRINTF("%lu", (unsigned long)UINT32_MAX);
  EXPECT_LIKE_SNPRINTF("%u %d %i", 4294967295u, INT32_MIN, -5);
  EXPECT_LIKE_SNPRINTF("%X %x", 0xBEEFu, 0u);
  EXPECT_LIKE_SNPRINTF("100%% %s%%", "done");
  EXPECT_LIKE_SNPRINTF("%s", "");
  // The rest of what the header promises.
  EXPECT_LIKE_SNPRINTF("[%5d|%-5d|%05d|%03d]", -42, -42, -42, 12345);
  EXPECT_LIKE_SNPRINTF("[%.3d|%6.3d|%.0d|%.0d]", 7, -7, 0, 3);
  EXPECT_LIKE_SNPRINTF("[%*d|%-*d|%*d]", 4, 1, 4, 2, -4, 3);
  EXPECT_LIKE_SNPRINTF("[%.2s|%.*s|%.*s|%8s|%-8s]", "abcdef", 3, "abcdef", -1, "ab", "r", "l");
  EXPECT_LIKE_SNPRINTF("[%c%c|%3c]", 'o', 'k', '!');
  EXPECT_LIKE_SNPRINTF("%lld %llu %llx", (long long)INT64_MIN, (unsigned long long)UINT64_MAX,
                       0x123456789abcdefULL);
  EXPECT_LIKE_SNPRINTF("%zu %zd %zx", (size_t)SIZE_MAX, (ssize_t)-3, (size_t)48879);
  EXPECT_LIKE_SNPRINTF("%lx %ld", (unsigned long)ULONG_MAX, (long)LONG_MAX);
}

TEST(Format, LeavesOtherConversionsAsTheyStand) {
  char got[64];
  const char* fmt = "a %q b %";  // not a literal: the compiler's check would refuse it
  EXPECT_EQ(Format(got, sizeof got, fmt, 1), 8);
  EXPECT_STREQ(got, "a %q b %");
}

}  // namespace

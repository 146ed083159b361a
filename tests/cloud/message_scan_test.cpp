// The balancer answer's message scan, as tables of answers and what each rule
// picks out of them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cloud/message_scan.h"

namespace {

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

struct IdCase {
  const char* name;
  std::string answer;
  bool found;
  std::string id;
};

std::string WithZero(const std::string& a, const std::string& b) { return a + '\0' + b; }

TEST(MessageScan, IdentifierRule) {
  const IdCase cases[] = {
      {"message last: the closing brace is the answer's", kHead + "{\"code\":200,\"message\":\"abc-123\"}",
       true, "abc-123"},
      {"every closing brace after the value is the answer's",
       "{\"code\":200,\"message\":\"abc-123\"}}", true, "abc-123"},
      {"a brace inside the quoted value stays", "{\"code\":200,\"message\":\"ab}c}\"}", true,
       "ab}c}"},
      {"a value without quotes loses the closing brace", "{\"code\":200,\"message\":12345678}",
       true, "12345678"},
      {"message after the opening brace loses it", kHead + "{\"message\":\"abc-123\",\"code\":200}",
       true, "abc-123"},
      // Blanks outside the quotes are JSON's, not the value's.
      {"blank after the colon is not the value's", "{\"code\":200,\"message\": \"abc\"}", true,
       "abc"},
      {"blanks around the value and before the brace", "{\"code\":200,\"message\":\t \"abc\" }",
       true, "abc"},
      {"a value without quotes loses blanks and brace", "{\"code\":200,\"message\": 12345678 }",
       true, "12345678"},
      {"message after the first colon gives the head", "{\"code\":200,\"id\":\"message\"}", true,
       "id"},
      {"leading colons are skipped", "::\"message\":\"v1\"", true, "v1"},
      {"further colons stay in the tail", "{\"message\":\"a:b:c\",\"code\":200}", true, "a:b:c"},
      {"comma runs are one cut", "\"code\":200,,,\"message\":\"v\",,", true, "v"},
      {"CR/LF runs are one cut", "x\r\n\r\n\n\r\"message\":\"v\"\r\n", true, "v"},
      {"header lines are lines too", "HTTP/1.1 200 OK\r\nX-Note: message\r\n\r\n{\"message\":\"z\"}",
       true, "X-Note"},
      {"a later line when the first gives nothing", "message\r\n{\"message\":\"second\"}", true,
       "second"},
      {"empty value is an empty identifier", "{\"message\":\"\",\"code\":200}", true, ""},
      {"nothing else is trimmed", "{\"message\":\" a\tb \",\"code\":200}", true, " a\tb "},
      {"empty tail is no candidate", "{\"code\":200,\"message\":", false, ""},
      {"piece of only message", "message", false, ""},
      {"no message member", kHead + "{\"code\":200,\"msg\":\"abc\"}", false, ""},
      {"message beyond a zero byte", WithZero("{\"code\":200,", "\"message\":\"abc\"}"), false,
       ""},
      {"empty answer", "", false, ""},
  };
  for (const IdCase& c : cases) {
    char* id = ScanIdentifier(c.answer.data(), c.answer.size());
    EXPECT_EQ(id != nullptr, c.found) << c.name;
    if (id != nullptr && c.found) {
      EXPECT_EQ(std::string(id), c.id) << c.name;
    }
    free(id);
  }
}

struct RelayCase {
  const char* name;
  std::string answer;
  int taken;
  std::string server;  // "old" when unchanged
  int port;            // 1 when unchanged
};

TEST(MessageScan, RelayServerRule) {
  const RelayCase cases[] = {
      {"address then port, brace after the port",
       kHead + "{\"code\":200,\"message\":\"10.1.2.3|5511\"}", 1, "10.1.2.3", 5511},
      {"port before address, the closing brace is no part of the address",
       "{\"code\":200,\"message\":\"6000|10.0.0.1\"}", 1, "10.0.0.1", 6000},
      {"address last, braces after it", "{\"code\":200,\"message\":\"5599|127.0.0.1}\"}", 1,
       "127.0.0.1", 5599},
      {"message first", "{\"message\":\"10.0.0.9|7000\",\"code\":200}", 1, "10.0.0.9", 7000},
      {"blanks outside the quotes", "{\"message\": \"10.0.0.9|7000\" , \"code\":200}", 1,
       "10.0.0.9", 7000},
      {"blanks and brace after the last member", "{\"code\":200,\"message\": \"7000|10.0.0.9\" }",
       1, "10.0.0.9", 7000},
      {"only a bar: taken, nothing changes", "{\"message\":\"|\",\"code\":200}", 1, "old", 1},
      {"bar runs are one cut", "{\"message\":\"||1.2.3.4|||80||\",\"code\":200}", 1, "1.2.3.4", 80},
      {"no digits and no dot gives port 0", "{\"message\":\"abc|1.2.3.4\",\"code\":200}", 1,
       "1.2.3.4", 0},
      {"blanks and sign before the number", "{\"message\":\"  -12x|h.st\",\"code\":200}", 1, "h.st",
       -12},
      {"last of each kind wins", "{\"message\":\"1.1.1.1|2.2.2.2|80|90\",\"code\":200}", 1,
       "2.2.2.2", 90},
      {"huge port clamps", "{\"message\":\"99999999999|a.b\",\"code\":200}", 1, "a.b", 2147483647},
      {"a head with a bar is a candidate", "{\"code\":200,\"x|9.9.9.9\":\"message\"}", 1, "9.9.9.9",
       0},
      {"first candidate with a bar is taken", "{\"message\":\"plain\",\"message2\":\"1.2.3.4|81\"}", 1,
       "1.2.3.4", 81},
      {"no bar anywhere", "{\"code\":200,\"message\":\"1.2.3.4\"}", 0, "old", 1},
      {"no message", "{\"code\":200,\"server\":\"1.2.3.4|80\"}", 0, "old", 1},
      {"zero byte cuts the text", WithZero("{\"message\":\"1.2.3.4", "|80\"}"), 0, "old", 1},
  };
  for (const RelayCase& c : cases) {
    char old[] = "old";
    char* server = old;
    int port = 1;
    int taken = ScanRelayServer(c.answer.data(), c.answer.size(), &server, &port);
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_EQ(std::string(server), c.server) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
    if (server != old) free(server);
  }
}

TEST(MessageScan, Code200IsAPlainSubstring) {
  struct {
    std::string answer;
    int want;
  } cases[] = {
      {"{\"code\":200}", 1},
      {"HTTP/1.1 500 Oops\r\n\r\n{\"x\":1,\"code\":2001}", 1},  // what follows is not examined
      {"HTTP/1.1 200 OK\r\n\r\n{\"code\": 200}", 0},
      {"HTTP/1.1 200 OK\r\n\r\n{\"code\":201}", 0},
      {"{code:200}", 0},
      {WithZero("{", "\"code\":200}"), 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AnswerHasCode200(c.answer.data(), c.answer.size()), c.want) << c.answer;
}

// The scan reads only the len bytes it is given, even without a terminator.
TEST(MessageScan, NeverReadsPastLen) {
  std::string full = "{\"message\":\"abcdef\",\"code\":200}";
  size_t len = full.find("def");
  char* buf = (char*)malloc(len);  // exactly len bytes: ASan flags any read past them
  memcpy(buf, full.data(), len);
  char* id = ScanIdentifier(buf, len);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "abc");
  free(id);
  EXPECT_EQ(AnswerHasCode200(buf, len), 0);
  free(buf);
}

}  // namespace

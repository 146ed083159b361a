// The status file and the local HTTP server in the running service.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_util.h"
#include "testkit/service_fixture.h"

namespace {

// The relay server takes every connection and holds it silent: each channel
// that connects registers and then waits, with status "1".
class StatusBinaryTest : public kt::ServiceTest {
 protected:
  void SetUp() override {
    kt::ServiceTest::SetUp();
    ASSERT_TRUE(StartCloud(fakes::RelayMode::kHoldSilent));
  }
  kt::Proc& Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-sleep=0", "-mac_string=AABBCCDDEEFF",
                                     "-config_dir=" + dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    return kt::ServiceTest::Start(args);
  }
  std::string StatusBody(int port) {
    return st::BodyOf(st::Exchange(port, "GET /status/json HTTP/1.1\r\n\r\n").bytes);
  }
  // Polls the status answer until pred holds; returns the last body.
  std::string WaitStatus(int port, const std::function<bool(const std::string&)>& pred,
                         int timeout_ms) {
    std::string body;
    kt::WaitUntil([&] { return pred(body = StatusBody(port)); }, timeout_ms, 200);
    return body;
  }
  bool WaitFile(const std::string& want, int timeout_ms) {
    return kt::WaitUntil([&] { return kt::ReadFile(dir_ + "/status.cloud") == want; }, timeout_ms,
                         200);
  }
};

using kt::CountOf;

// The file follows each status change, byte for byte what "GET /status/json"
// returns.
TEST_F(StatusBinaryTest, StatusFileFollowsTheStatusAnswer) {
  int port = kt::FreePort();
  kt::Proc& p = Start({"-http_port=" + std::to_string(port)});
  std::string body = WaitStatus(
      port, [](const std::string& b) { return CountOf(b, "\"status\":\"1\"") == 2; }, 30000);
  ASSERT_EQ(CountOf(body, "\"status\":\"1\""), 2) << "both channels registered\n"
                                                << body << p.output.Text();
  EXPECT_EQ(body.rfind("{\"chanels\": [\r\n", 0), 0u);
  EXPECT_TRUE(WaitFile(body, 15000)) << "file:\n" << kt::ReadFile(dir_ + "/status.cloud");

  relay.Stop();  // the channels fall back to "0"
  body = WaitStatus(
      port, [](const std::string& b) { return CountOf(b, "\"status\":\"0\"") == 2; }, 30000);
  ASSERT_EQ(CountOf(body, "\"status\":\"0\""), 2) << body;
  EXPECT_TRUE(WaitFile(body, 15000)) << "file:\n" << kt::ReadFile(dir_ + "/status.cloud");
}

// Someone else holds the HTTP port: the service logs the failed bind, keeps
// running (channels and status file too), and listens on no other port.
TEST_F(StatusBinaryTest, PortInUseKeepsTheServiceRunning) {
  int port = 0;
  int holder = kt::ListenLoopback(&port);
  ASSERT_GE(holder, 0);
  kt::Proc& p = Start({"-http_port=" + std::to_string(port), "-enable_debug=1"});
  ASSERT_TRUE(p.output.WaitFor("[KORVO]F:main, L:", 15000)) << p.output.Text();
  EXPECT_TRUE(p.output.WaitFor(", http bind error\n", 20000)) << p.output.Text();
  EXPECT_TRUE(p.output.WaitFor(", http accept error\n", 10000)) << p.output.Text();
  std::string file = dir_ + "/status.cloud";
  kt::WaitUntil([&] { return kt::ReadFile(file).find("\"status\":\"1\"") != std::string::npos; },
                20000, 200);
  EXPECT_NE(kt::ReadFile(file).find("\"status\":\"1\""), std::string::npos)
      << "channels and the status file go on";
  EXPECT_EQ(kt::WaitExit(p, 0), -1) << "still running\n" << p.output.Text();
  EXPECT_TRUE(kt::ListeningPorts(p.pid).empty());
  // Accept failures are paced, not a busy loop.
  int before = p.output.Count("http accept error");
  usleep(3000 * 1000);
  EXPECT_LE(p.output.Count("http accept error") - before, 6);
  close(holder);
}

// The options reach the running server: the status answer always; the page
// with the logo text, or, with the add page disabled, a close without a byte.
// (Exact answers and silent clients: the in-process server tests.)
TEST_F(StatusBinaryTest, ServesWhatItsOptionsSay) {
  struct Case {
    const char* option;
    bool page;
  } cases[] = {{"-http_logo_text=Камера", true}, {"-http_disable_add=1", false}};
  for (const Case& c : cases) {
    int port = kt::FreePort();
    kt::Proc& p = Start({"-http_port=" + std::to_string(port), c.option});
    std::string status = st::Exchange(port, "GET /status/json HTTP/1.1\r\n\r\n").bytes;
    ASSERT_FALSE(status.empty()) << c.option << p.output.Text();
    EXPECT_EQ(st::HeaderOf(status), st::JsonHeader(st::BodyOf(status).size())) << c.option;
    st::Reply page = st::Exchange(port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page.end, st::End::kEof) << c.option;
    if (c.page) {
      EXPECT_EQ(st::HeaderOf(page.bytes), st::HtmlHeader(st::BodyOf(page.bytes).size()));
      EXPECT_NE(page.bytes.find("<title>Камера CLOUD IP CAMERA</title>"), std::string::npos);
    } else {
      EXPECT_EQ(page.bytes, "");
    }
    kt::Kill(p);
  }
}

}  // namespace

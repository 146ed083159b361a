// The F: field of every log message: the routine each one is written under,
// read from the service's sources. A line is written under the name given to
// KLOG_AS / KDEBUG_AS, or else under the function that holds the statement;
// the balancer's messages stand in the plan of the routine that writes them.
// It reads the sources, not the running service: label "source", run by
// suite 05-source. The lines as the service writes them are checked where a
// test captures them (the identifier-write line: CloudIdTest).
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

struct Written {
  std::string routine;
  std::string message;  // the format text, string literals joined
  std::string where;
};

// The string literals of a piece of source, joined.
std::string Literals(const std::string& code) {
  std::string out;
  bool in = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (!in) {
      if (c == '"') in = true;
      continue;
    }
    if (c == '\\' && i + 1 < code.size()) {
      out += c;
      out += code[++i];
    } else if (c == '"') {
      in = false;
    } else {
      out += c;
    }
  }
  return out;
}

// The first string literal of code (the routine name of *_AS calls and plans).
std::string FirstLiteral(const std::string& code) {
  size_t a = code.find('"');
  size_t b = code.find('"', a + 1);
  return a == std::string::npos ? "" : code.substr(a + 1, b - a - 1);
}

// Every log statement of one source file.
void Scan(const std::string& file, std::vector<Written>* out) {
  std::string text = kt::ReadFile(file);
  std::vector<std::string> lines;
  for (size_t p = 0; p <= text.size();) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    lines.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  static const std::regex kFunc(R"(^[A-Za-z_][\w:<>,\* ]*[ \*&]([A-Za-z_]\w*)\()");
  static const std::regex kLog(R"(\b(KLOG|KDEBUG|KLOG_AS|KDEBUG_AS|KOFFLINE)\()");
  std::string function;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::smatch m;
    if (!l.empty() && l[0] != '#' && l[0] != '/' && l.back() != ';' &&
        std::regex_search(l, m, kFunc))
      function = m[1];
    // The statement: from this line to the one that ends it.
    std::string stmt = l;
    for (size_t k = i + 1; k < lines.size() && stmt.find(';') == std::string::npos; ++k)
      stmt += "\n" + lines[k];
    if (l.find("AttemptPlan plan = {") != std::string::npos) {
      std::string plan = stmt.substr(stmt.find('{'));
      std::string routine = FirstLiteral(plan);
      std::regex lit(
          R"re("((?:[^"\\]|\\.)*)"(?:\s*KORVO_PING_HINT_ADDRESS\s*"((?:[^"\\]|\\.)*)")?)re");
      bool first = true;
      for (std::sregex_iterator it(plan.begin(), plan.end(), lit), end; it != end; ++it) {
        if (first) {
          first = false;
          continue;
        }
        std::string msg = (*it)[1].str() + ((*it)[2].matched ? "<address>" + (*it)[2].str() : "");
        out->push_back({routine, msg, file + ":" + std::to_string(i + 1)});
      }
      continue;
    }
    if (!std::regex_search(l, m, kLog) || l.find("#define") != std::string::npos) continue;
    std::string call = stmt.substr(stmt.find(m[0].str()));
    // KOFFLINE(slot, routine, ...): named like the _AS forms after its slot.
    if (m[1].str() == "KOFFLINE") {
      size_t arg = call.find_first_not_of(' ', call.find(',') + 1);
      call = "KOFFLINE(" + call.substr(arg);
    }
    bool named = m[1].str().find("_AS") != std::string::npos || m[1].str() == "KOFFLINE";
    std::string routine = function;
    if (named) {
      // The routine given: a literal, or a parameter named "(name)".
      size_t open = call.find('(') + 1;
      size_t comma = call.find(',', open);
      std::string first = call.substr(open, comma - open);
      routine = first.find('"') != std::string::npos ? FirstLiteral(first) : "(" + first + ")";
    }
    std::string args = named ? call.substr(call.find(',') + 1) : call;
    // The format is the leading literals of the arguments.
    std::string fmt;
    size_t q = args.find('"');
    if (q != std::string::npos) {
      size_t endfmt = q;
      bool in = false;
      for (size_t j = q; j < args.size(); ++j) {
        char c = args[j];
        if (in && c == '\\') {
          ++j;
          continue;
        }
        if (c == '"') in = !in;
        if (!in && (c == ',' || c == ')')) {
          endfmt = j;
          break;
        }
      }
      fmt = Literals(args.substr(q, endfmt - q));
    }
    out->push_back({routine, fmt, file + ":" + std::to_string(i + 1)});
  }
}

std::vector<Written> ScanService() {
  std::vector<Written> all;
  for (const char* area : {"core", "cloud", "channel", "status", "service"}) {
    std::string dir = std::string(KORVO_SOURCE_DIR) + "/" + area;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0)
        Scan(dir + "/" + name, &all);
    }
    closedir(d);
  }
  return all;
}

// Each message and the routines it is written under.
struct Expect {
  const char* message;
  std::set<std::string> routines;
};

TEST(LogRoutines, EveryMessageCarriesItsRoutine) {
  const std::set<std::string> kMain = {"main"};
  const std::set<std::string> kId = {"GetCloudID"};
  const std::set<std::string> kFs = {"GetFsCloudID"};
  const std::set<std::string> kUuid = {"GetBallancerCloudID"};
  const std::set<std::string> kServer = {"GetCloudServerAndPort"};
  const std::set<std::string> kBoth = {"GetBallancerCloudID", "GetCloudServerAndPort"};
  const std::set<std::string> kLock = {"CheckProcessMutex"};
  const std::set<std::string> kCh = {"ChLoop"};
  const std::set<std::string> kStart = {"CloudStart"};
  // The relay's two directions share one loop, told their routine by `who`.
  const std::set<std::string> kLoops = {"(who)"};
  std::string relay = kt::ReadFile(std::string(KORVO_SOURCE_DIR) + "/channel/relay.cpp");
  EXPECT_TRUE(std::regex_search(relay, std::regex(R"(RelayDirection\([^;]*"CloudLoopCamera"\))")));
  EXPECT_TRUE(std::regex_search(relay, std::regex(R"(RelayDirection\([^;]*"CloudLoopServer"\))")));
  const std::vector<Expect> table = {
      // start-up
      {"Service Started\\n", kMain},
      {"Vendor: %s \\n", kMain},
      {"Sleep %i second\\n", kMain},
      {"Parse EZID error\\n", kMain},
      {"Service recive CloudID = %s\\n", kMain},
      {"Service recive CloudServer = %s CloudPort = %d\\n", kMain},
      {"Cloud param: APIServer = %s APIPort = %d CloudID = %s CloudServer = %s CloudPort = %d\\n",
       kMain},
      {"create thread error\\n", kMain},
      {"arg not support options %s\\n", kMain},
      {"config_dir too long (%u characters): at most 254, exit\\n", kMain},
      // lock
      {"Check whether the thread already exists...\\n", kLock},
      {"Check ok\\n", kLock},
      {"The process has runing,exit...\\n", kLock},
      // identifier
      {"Mac Address != 17 == %s\\n", kId},
      {"exit!\\n", kId},
      {"CloudID file not found create new UUID\\n", kId},
      {"CloudID bad < 8 || > 50 CloudID = %s\\n", kId},
      {"Error write new UUID to file to %scloud.id check dir extis and writable "
       "-config_dir=/you/patch/\\n",
       kId},
      {"CloudID file appeared, keep stored CloudID = %s\\n", kId},
      {"offline: cannot write %s\\n", kId},
      {"Error opening %scloud.id file! wait mount 10 sec ,check you write access to this patch, "
       "IF it fist run wait %u\\n",
       kFs},
      {"------GetFsCloudID--------readet:%d buff <%s>\\n", kFs},
      // balancer
      {"create socket error\\n", kBoth},
      {"setsockopt failed\\n", kUuid},
      {"Connection to API server fail. Check internet connection to cloud server test ping "
       "<address> on board.\\n",
       kUuid},
      {"GetCloudServerAndPort Send register failed\\n", kUuid},
      {"GetCloudServerAndPort not create socket\\n", kServer},
      {"setsockopt SO_RCVTIMEO failed\\n", {"GetCloudServerAndPort", "ChLoop"}},
      {"setsockopt SO_SNDTIMEO failed\\n", {"GetCloudServerAndPort", "ChLoop"}},
      {"send register error\\n", kServer},
      // Under the routine of the plan (GetBallancerCloudID or
      // GetCloudServerAndPort) that failed.
      {"offline: balancer %s:%d %s\\n", {"(p.routine)"}},
      {"relay address %s %s\\n", kServer},
      // serial
      {"Failed to run command \\n", {"GetUUIDEZ"}},
      {"%s\\n", {"GetUUIDEZ"}},
      // channel table
      {" count: %d\\n", kMain},
      {"Parse Url Error\\n", kMain},
      // channel loop
      {"socket Err\\n", {"SocketClient"}},
      {"connect success\\n", {"SocketClient"}},
      {"uri = /%s ,connect SocketClient success \\n", kCh},
      {"Send register ... \\n", kCh},
      {"Send register failed\\n", kCh},
      {"Send register success \\n", kCh},
      {"close(sock) Err \\n", {"ChLoop", "CloudStart"}},
      {"uri = /%s ,wating recv data ... \\n", kCh},
      {"uri = /%s ,sock recv data success, len:%d \\n", kCh},
      {"Read Task Error\\n", kCh},
      {"close(sock) Err\\n", kCh},
      {"Recive start stream command from Server start Cloud <<<<<<<<<<<<<<<<<<<<<<<<\\n", kCh},
      {"CloudStart...  uri = /%s\\n", kCh},
      {"Recive ACK Packet , uri = /%s\\n", kCh},
      {"Send OK Error \\n", kCh},
      {"Read Bad Hello \\n", kCh},
      {"offline: uri = /%s ,REGISTER over 1023 bytes, not sent\\n", kCh},
      {"offline: relay %s:%d unreachable, uri = /%s\\n", kCh},
      // relay
      {"CloudStart: Connect to camera...\\n", kStart},
      {"Connect to Camera Error, please check you stream %s %d\\n", kStart},
      {"Socket created\\n", kStart},
      {"Camera hello write failed\\n", kStart},
      {"cam_sock setsockopt failed\\n", kStart},
      {"sock setsockopt failed\\n", kStart},
      {"Start Working Chanel Online\\n", kStart},
      {"not create thread\\n", kStart},
      {"waiting for Camera thread exit...\\n", kStart},
      {"Stop Working Chanel Offile \\n", kStart},
      {"close(cam_sock) Err \\n", kStart},
      {"Camera thread start \\n", {"CloudLoopCamera"}},
      {"Server thread start\\n", {"CloudLoopServer"}},
      {"Close Read Loop\\n", kLoops},
      {"Close write Loop\\n", kLoops},
      {"CAMERA thread exit\\n", {"CloudLoopCamera"}},
      {"SERVER thread exit\\n", {"CloudLoopServer"}},
      // local HTTP server
      {"socket error\\n", kMain},
      {"http setsockopt error\\n", kMain},
      {"http bind error\\n", kMain},
      {"listen error\\n", kMain},
      {"http accept error\\n", kMain},
      {"close(connfd)\\n", kMain},
  };
  std::vector<Written> written = ScanService();
  ASSERT_GT(written.size(), 50u) << "the scan found the log statements";
  for (const Expect& e : table) {
    int found = 0;
    for (const Written& w : written) {
      if (w.message != e.message) continue;
      ++found;
      EXPECT_EQ(e.routines.count(w.routine), 1u)
          << w.where << ": \"" << e.message << "\" is written under F:" << w.routine;
    }
    EXPECT_GT(found, 0) << "no statement writes \"" << e.message << "\"";
  }
}

}  // namespace

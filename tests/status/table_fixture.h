// An in-process channel table for the status builders: records filled the way
// the channel table fills them, handed to the builders as table and count.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "channel/channel_table.h"

namespace st {

struct Chan {
  std::string path;
  std::string login;
  std::string password;
  std::string host = "127.0.0.1";
  int port = 554;
  char status = '0';
};

// Owns the records and the shared texts.
// The cloud identifier, relay server and port are shared by every record.
class Table {
 public:
  explicit Table(const std::vector<Chan>& chans, std::string cloud_id = "AABBCCDDEEFF",
                 std::string server = "127.0.0.1", int relay_port = 5511)
      : cloud_id_(std::move(cloud_id)),
        server_(std::move(server)),
        relay_{server_.c_str(), relay_port, nullptr},
        shared_{&relay_, cloud_id_.c_str(), "", "SOLVI", "sample_dev_code", kRealPace, {0}} {
    size_t n = chans.size();
    recs_.reset(new ChannelInfo[n == 0 ? 1 : n]);
    for (size_t i = 0; i < n; ++i) {
      // Filled as start-up fills it, then given the parts as they are (any
      // bytes, not only what a URL can carry).
      ChannelInfo& r = recs_[i];
      InitChannel(&r, (int)i, "rtsp://127.0.0.1", &shared_);
      Copy(r.host, sizeof r.host, chans[i].host);
      r.port = chans[i].port;
      Copy(r.login, sizeof r.login, chans[i].login);
      Copy(r.password, sizeof r.password, chans[i].password);
      Copy(r.path, sizeof r.path, chans[i].path);
      r.status.store(chans[i].status);
    }
    size_ = (int)n;
  }
  ChannelInfo* get() { return recs_.get(); }
  int size() const { return size_; }
  void SetStatus(int i, char s) { recs_[i].status.store(s); }
  // Publishes another relay address, as its owner does while channels run.
  void Publish(const RelayAddress* relay) { shared_.relay.store(relay); }

 private:
  static void Copy(char* dst, size_t cap, const std::string& src) {
    size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    src.copy(dst, n);
    dst[n] = '\0';
  }
  std::string cloud_id_;
  std::string server_;
  RelayAddress relay_;
  ChannelShared shared_;
  std::unique_ptr<ChannelInfo[]> recs_;
  int size_ = 0;
};

// The two default streams' channels.
inline std::vector<Chan> DefaultChans() {
  return {{"ch1/0", "admin", ""}, {"ch1/1", "admin", ""}};
}

}  // namespace st

// The harness's two ends of a relay, and the traffic pushed through them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

namespace bench {

// The harness plays both peers: `cloud` is its end of the cloud connection,
// `camera` its end of the camera connection.
struct Link {
  int cloud = -1;
  int camera = -1;
};

enum class Dir { kUp /* camera to cloud */, kDown /* cloud to camera */ };

struct PumpResult {
  double seconds = 0;  // first send to last byte received, over all links
  uint64_t bytes = 0;  // received in total
  bool ok = false;     // every link delivered all its bytes
};

// Sends bytes_each over every link at once, in direction dir, with 1 MiB
// buffers, one sender and one receiver thread per link. A sender half-closes
// its socket when done. `during` runs on its own thread while data flows and is
// asked to stop (its flag turns true) when the last byte has arrived.
PumpResult Pump(const std::vector<Link>& links, uint64_t bytes_each, Dir dir,
                const std::function<void(const std::atomic<bool>* stop)>& during = nullptr);

// Round trips of `count` messages of `size` bytes, cloud end to camera end and
// echoed back, after `warmup` unmeasured ones. Microseconds, in order; empty
// when a message was lost or altered.
std::vector<double> RoundTrips(const Link& link, int count, int size, int warmup);

// Socket helpers of the harness beside the fakes' (fakes/sock.h: listen,
// accept, connect on 127.0.0.1): the pump's raw buffers, whole or failed.
void SetNoDelay(int fd);
bool SendFully(int fd, const void* buf, size_t len);
bool RecvFully(int fd, void* buf, size_t len);
void CloseLinks(std::vector<Link>* links);

double Median(std::vector<double> v);
double Percentile(std::vector<double> v, double p);

}  // namespace bench

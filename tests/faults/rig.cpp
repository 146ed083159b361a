#include "rig.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "fakes/sock.h"

namespace rig {

std::string StartCommand(int number) {
  return "OPTIONS rtsp://127.0.0.1:554/ch" + std::to_string(number) +
         " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: rig\r\n\r\n";
}

// ---- sessions ----

void Session::Close() {
  if (cloud >= 0) close(cloud);
  if (camera >= 0) close(camera);
  cloud = camera = -1;
}

bool OpenSession(kt::Device& s, int number, Session* out, const std::string& extra) {
  std::string hello = StartCommand(number) + extra;
  out->cloud = s.relay.StartSession(kt::ChannelId(number), hello, 20000);
  if (out->cloud < 0) return false;
  out->camera = s.camera.TakeConnection(20000);
  if (out->camera < 0) return false;
  return kt::RecvFor(out->camera, hello.size(), 20000) == hello;
}

void ResetClose(int* fd) {
  struct linger l = {1, 0};
  setsockopt(*fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(*fd);
  *fd = -1;
}

// ---- exchange ----

namespace {

// A reproducible byte stream (xorshift64*).
struct Stream {
  uint64_t x;
  explicit Stream(uint32_t seed) : x(0x9E3779B97F4A7C15ULL ^ seed) {}
  uint64_t Next() {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 2685821657736338717ULL;
  }
  void Fill(char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if ((i & 7) == 0) word = Next();
      p[i] = (char)(word >> ((i & 7) * 8));
    }
  }
  uint64_t word = 0;
};

struct Half {
  uint64_t sent_digest = fakes::kFnvStart;
  uint64_t recv_digest = fakes::kFnvStart;
  uint64_t received = 0;
  std::string error;
};

void Write(int fd, uint64_t bytes, uint32_t seed, Half* h) {
  Stream gen(seed);
  Stream sizes(seed * 7 + 1);
  std::vector<char> buf(65536);
  uint64_t left = bytes;
  while (left > 0) {
    size_t chunk = 1 + (size_t)(sizes.Next() % buf.size());
    if (chunk > left) chunk = (size_t)left;
    gen.Fill(buf.data(), chunk);
    h->sent_digest = fakes::Fnv1a(buf.data(), chunk, h->sent_digest);
    size_t off = 0;
    while (off < chunk) {
      ssize_t n = send(fd, buf.data() + off, chunk - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        h->error = std::string("send: ") + strerror(errno);
        return;
      }
      off += (size_t)n;
    }
    left -= chunk;
  }
}

void Read(int fd, uint64_t bytes, uint32_t seed, Half* h) {
  Stream sizes(seed * 13 + 5);
  std::vector<char> buf(16384);
  while (h->received < bytes) {
    size_t want = 1 + (size_t)(sizes.Next() % buf.size());
    ssize_t n = recv(fd, buf.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      h->error = n == 0 ? "end of stream" : std::string("recv: ") + strerror(errno);
      return;
    }
    if (h->received + (uint64_t)n > bytes) {
      h->error = "more bytes than were sent";
      return;
    }
    h->recv_digest = fakes::Fnv1a(buf.data(), (size_t)n, h->recv_digest);
    h->received += (uint64_t)n;
  }
}

}  // namespace

Flow Exchange(const Session& s, uint64_t bytes, uint32_t seed, int stall_ms) {
  fakes::SetTimeoutsMs(s.cloud, stall_ms);
  fakes::SetTimeoutsMs(s.camera, stall_ms);
  Half up, down;  // up: cloud to camera; down: camera to cloud
  Half up_w, down_w;
  std::thread t1(Write, s.cloud, bytes, seed, &up_w);
  std::thread t2(Read, s.camera, bytes, seed, &up);
  std::thread t3(Write, s.camera, bytes, seed + 1000, &down_w);
  std::thread t4(Read, s.cloud, bytes, seed + 1000, &down);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  Flow f;
  f.to_camera = up.received;
  f.to_cloud = down.received;
  for (const std::string* e : {&up_w.error, &up.error, &down_w.error, &down.error})
    if (!e->empty() && f.error.empty()) f.error = *e;
  f.intact = f.error.empty() && up.received == bytes && down.received == bytes &&
             up.recv_digest == up_w.sent_digest && down.recv_digest == down_w.sent_digest;
  if (f.error.empty() && !f.intact) f.error = "digest mismatch";
  return f;
}

}  // namespace rig

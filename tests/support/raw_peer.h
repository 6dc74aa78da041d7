// A one-connection server that answers whatever bytes it is given, for
// answers a well-behaved framework will not send (a head cut short, a body
// shorter than announced, a head followed by silence). Records the request
// head.
#pragma once
#include <string>
#include <thread>
#include <vector>

namespace quillfen::test {

class RawPeer {
 public:
  // With `hold_open`, the connection stays open after the answer until the
  // client closes it.
  explicit RawPeer(std::string answer, bool hold_open = false);
  // One connection per answer, in turn; each request is read whole (by its
  // Content-Length) before its answer, and "" closes the connection without
  // answering. Answers should carry "Connection: close".
  explicit RawPeer(std::vector<std::string> answers);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Valid once the client has its answer.
  const std::string& head() const { return head_; }

 private:
  void listen_on_loopback();
  std::string answer_;
  bool hold_open_;
  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quillfen::test

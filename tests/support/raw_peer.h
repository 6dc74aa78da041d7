// A one-connection server that answers whatever bytes it is given, for
// answers a well-behaved framework will not send (a head cut short, a body
// shorter than announced, a head followed by silence). Records the request
// head.
#pragma once
#include <string>
#include <thread>

namespace quillfen::test {

class RawPeer {
 public:
  // With `hold_open`, the connection stays open after the answer until the
  // client closes it.
  explicit RawPeer(std::string answer, bool hold_open = false);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Valid once the client has its answer.
  const std::string& head() const { return head_; }

 private:
  std::string answer_;
  bool hold_open_;
  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quillfen::test

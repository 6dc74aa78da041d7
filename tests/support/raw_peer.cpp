/*
 * A bare TCP server on loopback that sends prepared bytes as they are, so a test controls exactly
 * what a client sees. One constructor serves a list of answers, one connection each and in order;
 * the other serves a single connection and can keep it open afterwards. Both accept on a
 * background thread, which the destructor wakes and joins.
 */
#include "support/raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace quillfen::test {

void RawPeer::listen_on_loopback() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 1);
  // No port was set, so the kernel picks a free one at bind, and it is read back here.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

RawPeer::RawPeer(std::vector<std::string> answers) : hold_open_(false) {
  listen_on_loopback();
  thread_ = std::thread([this, answers = std::move(answers)] {
    for (const std::string& answer : answers) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::string lower;
        for (char ch : request.substr(0, end)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        // The search runs on a lowercased copy because header names ignore case; 15 is the length
        // of "content-length:".
        if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
        // The body is read to its end, as closing with unread bytes can reset the connection and
        // lose the answer. A head of 100 bytes with length 20 reads up to 124.
        while (request.size() < end + 4 + length) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
      }
      if (head_.empty()) head_ = request.substr(0, end);
      // An empty answer closes the connection without sending a byte.
      if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  });
}

RawPeer::RawPeer(std::string answer, bool hold_open) : answer_(std::move(answer)), hold_open_(hold_open) {
  listen_on_loopback();
  thread_ = std::thread([this] {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head_.append(buf, static_cast<size_t>(n));
    }
    ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    // Reads and drops bytes until the client closes or the read fails, so the client decides when
    // the connection ends.
    if (hold_open_) {
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  });
}

RawPeer::~RawPeer() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown above makes a blocked accept return, so the join can finish; the descriptor is
  // closed only once the thread no longer uses it.
  thread_.join();
  ::close(fd_);
}

}  // namespace quillfen::test

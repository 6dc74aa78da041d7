// Whether the other end has closed a connected socket: a read, without
// waiting, sees its end (or an error). Bytes still unread say no.
#pragma once
#include <poll.h>
#include <sys/socket.h>

namespace quillfen::test {

inline bool peer_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace quillfen::test

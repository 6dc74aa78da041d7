// Writes a device token as pairing does: `write_token FILE TOKEN`. A helper
// of the token tests, which run it under a tracer that kills it at a chosen
// system call; it makes no other write before the token's.
#include <cstdio>
#include <exception>

#include "heartbeat.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    quillfen::heartbeat::write_token_file(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

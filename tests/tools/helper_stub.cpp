// A stand-in for a release's helper program: prints the name it was run
// under, so a test can tell which file a helper path holds.
#include <cstdio>
#include <cstring>

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::printf("%s\n", slash ? slash + 1 : argv[0]);
  return 0;
}

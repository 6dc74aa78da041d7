#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "main_app.h"

namespace {

// Memory that a burst of large request bodies took must go back once it is
// over. glibc puts a buffer of at least the mmap threshold in a mapping of
// its own, unmapped when freed, but raises that threshold after the first
// such free, after which 2 MiB bodies land in the arenas; and it gives a
// thread of the server's pool an arena of its own, whose heap keeps what
// it once held wherever a small block stays in use. Fixing the threshold
// keeps large buffers mapped (and fixes the trim threshold, so the heaps'
// free tops go back as well), and a few arenas shared by all threads keep
// the rest together. Before any thread starts, so that no arena is made
// beyond the cap. QUILLFEN_MALLOC_DEFAULTS=1 leaves glibc's own settings,
// for measuring against them.
void settle_memory_use() {
  if (const char* keep = std::getenv("QUILLFEN_MALLOC_DEFAULTS"); keep && std::string_view(keep) == "1") return;
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 4);
}

}  // namespace

int main(int argc, char** argv) {
  settle_memory_use();
  try {
    return quillfen::main::main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "internal failure: %s\n", e.what());
    return 101;
  } catch (...) {
    std::fprintf(stderr, "internal failure\n");
    return 101;
  }
}

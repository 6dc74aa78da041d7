#include <cstdio>
#include <exception>

#include "main_app.h"

int main(int argc, char** argv) {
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

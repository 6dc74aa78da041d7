// A bounded wait for something another thread or process does.
#pragma once
#include <chrono>
#include <thread>

namespace quillfen::test {

// Polls `done` until it holds or `limit` has passed (generous: the machine
// may be loaded); answers whether it held.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace quillfen::test

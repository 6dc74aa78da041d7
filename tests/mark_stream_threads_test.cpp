// A fingerprint stream in a process that may start no thread: the decode
// that feeds it fails with the reason instead of ending the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fingerprint_stream.h"

using namespace quillfen;

namespace {

// Feeds a stream where no thread can start; exits 0 when the feed failed
// with the reason.
[[noreturn]] void feed_without_threads() {
  // The limit binds only an unprivileged user.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(4);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(5);
  // Seventy seconds: more than one piece's worth of frames for a helper.
  const std::vector<float> samples(16000 * 70, 0.25f);
  int status = 2;
  {
    fingerprint::MarkStream stream(fingerprint::kStandardParams);
    try {
      stream.feed(samples);
      stream.finish();
    } catch (const std::exception& e) {
      const std::string what = e.what();
      status = what.starts_with("could not start a thread for the fingerprint marks: ") ? 0 : 3;
      if (status != 0) std::fprintf(stderr, "%s\n", what.c_str());
    }
  }
  std::_Exit(status);
}

}  // namespace

// Runs in a child process, whose limit on processes is 0: its own threads
// cannot start there, and the test's stay as they are.
TEST(MarkStreamDeathTest, AHelperThatCannotStartFailsTheFeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(feed_without_threads(), ::testing::ExitedWithCode(0), "");
}

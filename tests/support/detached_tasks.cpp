// The test program's background sends (status reports, webhook posts) end
// before its statics are destroyed: one that wakes into the destruction of
// the log's state would crash an exit after every test had passed.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/detached.h"

namespace {

struct DetachedTasksEnd : testing::Environment {
  void TearDown() override { quillfen::detached::wait_idle(std::chrono::seconds(30)); }
};

[[maybe_unused]] testing::Environment* const kDetachedTasksEnd = testing::AddGlobalTestEnvironment(new DetachedTasksEnd);

}  // namespace

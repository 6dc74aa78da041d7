// The watcher's switch and interval: the environment first, then the
// account's cached configuration, then the defaults.
#include <gtest/gtest.h>

#include "remote_config_store.h"
#include "support/temp_dir.h"
#include "watch.h"

using namespace quillfen;

TEST(WatchSettings, EnvironmentThenAccountThenDefault) {
  struct Case {
    std::string name;
    std::optional<std::string> watch_env, interval_env;
    std::optional<remote_config::WatchOverride> remote;
    bool enabled;
    std::uint64_t interval;
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, true, 120},
      {"0 switches off", "0", std::nullopt, std::nullopt, false, 120},
      {"other texts leave it on over the account", "false", std::nullopt, remote_config::WatchOverride{false, 10},
       true, 30},
      {"empty leaves it on", "", std::nullopt, std::nullopt, true, 120},
      {"00 leaves it on", "00", std::nullopt, std::nullopt, true, 120},
      {"the account switches off", std::nullopt, std::nullopt, remote_config::WatchOverride{false, 600}, false, 600},
      {"an account section without values", std::nullopt, std::nullopt, remote_config::WatchOverride{}, true, 120},
      {"the variable wins, no floor", std::nullopt, "5", remote_config::WatchOverride{std::nullopt, 600}, true, 5},
      {"plus sign", std::nullopt, "+60", std::nullopt, true, 60},
      {"zero", std::nullopt, "0", std::nullopt, true, 120},
      {"not a number", std::nullopt, "abc", std::nullopt, true, 120},
      {"lone plus", std::nullopt, "+", std::nullopt, true, 120},
      {"negative", std::nullopt, "-60", std::nullopt, true, 120},
      {"empty", std::nullopt, "", std::nullopt, true, 120},
      {"too large", std::nullopt, "99999999999999999999", std::nullopt, true, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnv env({{"ZADODIZEV_WATCH", c.watch_env}, {"ZADODIZEV_WATCH_INTERVAL", c.interval_env}});
    if (c.remote) {
      RemoteConfig config;
      config.watch = c.remote;
      remote_config::store(dir.path(), 1, config);
    }
    EXPECT_EQ(watch::watch_enabled(dir.path()), c.enabled);
    EXPECT_EQ(watch::watch_interval_secs(dir.path()), c.interval);
  }
}

// The runtime configuration: where each value comes from, the pairing
// errors, the backend rule and the changes written back to settings.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "config.h"
#include "config_runtime.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

using namespace quillfen;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

namespace {

// Compared as a whole with the error text, so a change of wording or line breaks in the message
// must be made here too.
const char* kNoDeviceAddress =
    "no device address. Pair this machine once:\n  quillfen pair --device http://<phone>:<port>   (token on stdin)\n"
    "  quillfen pair --account   (an account token on stdin)\n  quillfen pair --code CODE   (a short-lived pairing code)\n"
    "or start `quillfen serve` unpaired and open the setup page it serves, http://127.0.0.1:7788 by default.";

// A fresh data directory and an environment with none of the variables the
// load reads; PATH names an empty folder, so no vault program is found.
struct ConfigEnv {
  // Must stay the first member: data and bin are built from it, and members are initialised in the
  // order they are declared.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path bin = dir / "bin";
  ScopedEnv env;
  // Creates the folders but no settings.json, so a test that never calls settings() loads as on a
  // fresh machine.
  ConfigEnv() {
    fs::create_directories(data);
    fs::create_directories(bin);
    env.set("ZADODIZEV_DATA_DIR", data.string());
    for (const char* v : {"QUILLFEN_DEVICE_URL", "QUILLFEN_DEVICE_TOKEN", "ZADODIZEV_TOKEN_FILE", "ZADODIZEV_WORK_DIR",
                          "ZADODIZEV_KEYCHAIN_PATH", "ZADODIZEV_KEYCHAIN_SERVICE"}) {
      env.set(v, std::nullopt);
    }
    env.set("PATH", bin.string());
  }
  // Takes raw text, not a JSON value, so that tests can also store documents that do not parse. A
  // second call replaces the first file.
  void settings(const std::string& json) const { test::write_file(data / "settings.json", json); }
  // engine_json goes in as it stands: a name needs its own quotes, as in "\"whisper\"", while null
  // is passed bare.
  void remote_engine(const std::string& engine_json) const {
    test::write_file(data / "remote_config.json",
                     "{\n  \"revision\": 3,\n  \"config\": {\n    \"engine\": " + engine_json + "\n  }\n}");
  }
  // A phone pairing that loads: an address and a token from the environment.
  void phone_paired() { env.set("QUILLFEN_DEVICE_TOKEN", "tok"); }
};

// Gives the full text of the error, or "<loaded>" when the load succeeds, so an unexpected success
// fails the comparison with a readable value. Exceptions of other types pass through and fail the
// test.
std::string load_error(const config::LoadOptions& o = {}) {
  try {
    config::Config::load(o);
  } catch (const Error& e) {
    return e.what();
  }
  return "<loaded>";
}

config::LoadOptions with_device(std::string url = "http://phone:1") {
  config::LoadOptions o;
  o.device = std::move(url);
  return o;
}

}  // namespace

TEST(ConfigLoad, PairingErrors) {
  {
    ConfigEnv t;
    EXPECT_EQ(load_error(), kNoDeviceAddress);
    // A settings file that does not parse counts as empty.
    t.settings("{\"mode\": \"Phone\"");
    // The cut-off document fails with the same message as no file at all, not with a parse error.
    EXPECT_EQ(load_error(), kNoDeviceAddress);
  }
  {
    // A code pairing without its credential file fails even with a token in
    // the environment, or a token file of another pairing, or a user id.
    ConfigEnv t;
    t.env.set("QUILLFEN_DEVICE_TOKEN", "env-tok");
    const fs::path other = t.dir / "other.token";
    test::write_file(other, "other-tok\n");
    for (const std::string& extra : std::vector<std::string>{
             "", ", \"account_user_id\": \"u1\"", ", \"token_file\": \"" + other.string() + "\""}) {
      SCOPED_TRACE(extra);
      t.settings("{\"mode\": \"account\", \"companion_id\": \"c1\"" + extra + "}");
      // In account mode companion_id marks a pairing made with a code. Its credential may come
      // from companion_token_file alone, so neither the environment's token nor token_file steps
      // in.
      EXPECT_EQ(load_error(), "paired companion credential missing; pair this machine again with a code");
    }
    // A named file that is missing: the token file's own error.
    const fs::path missing = t.dir / "gone.token";
    t.settings("{\"mode\": \"account\", \"companion_id\": \"c1\", \"companion_token_file\": \"" + missing.string() + "\"}");
    // Once companion_token_file names a path, the message tells which file failed and why, in
    // place of the advice to pair again.
    EXPECT_EQ(load_error(), "the configured token file, " + missing.string() +
                                ", cannot be read: No such file or directory (os error 2)");
  }
  {
    ConfigEnv t;
    const fs::path empty = t.dir / "empty.token";
    test::write_file(empty, "");
    // The address is supplied so that the empty token file is the one thing left to fail.
    t.env.set("QUILLFEN_DEVICE_URL", "http://phone:9");
    t.env.set("ZADODIZEV_TOKEN_FILE", empty.string());
    EXPECT_EQ(load_error(), "the token file " + empty.string() + " is empty");
  }
}

TEST(ConfigLoad, PhoneTargetAndCredential) {
  ConfigEnv t;
  const fs::path token_file = t.dir / "phone.token";
  // The newline at the end of the file must not become part of the token, which is expected below
  // as "file-tok".
  test::write_file(token_file, "file-tok\n");
  t.settings("{\"mode\": \"phone\", \"device_url\": \"http://settings:1\", \"token_file\": \"" + token_file.string() +
             "\", \"account_user_id\": \"u9\", \"companion_id\": \"c9\", \"account_email\": \"a@b\"}");

  auto c = config::Config::load({});
  EXPECT_EQ(c->mode, config::Mode::phone);
  EXPECT_EQ(c->device_url, "http://settings:1");
  EXPECT_EQ(c->token, "file-tok");
  EXPECT_EQ(c->token_source, heartbeat::TokenSource::TokenFile);
  EXPECT_EQ(c->token_path, token_file);
  // Phone mode leaves the account address and e-mail empty although the settings hold an e-mail,
  // but it keeps the user and companion ids.
  EXPECT_EQ(c->api_base, "");
  EXPECT_FALSE(c->account_email);
  EXPECT_EQ(c->account_user_id(), "u9");
  EXPECT_EQ(c->companion_id, "c9");
  EXPECT_EQ(c->data_dir, t.data);

  // The environment's address beats settings, even empty; --device beats both.
  t.env.set("QUILLFEN_DEVICE_URL", "");
  // An address that is set but empty still counts as a choice, so the one in the settings is not
  // used.
  EXPECT_EQ(config::Config::load({})->device_url, "");
  t.env.set("QUILLFEN_DEVICE_URL", "http://env:2");
  EXPECT_EQ(config::Config::load({})->device_url, "http://env:2");
  EXPECT_EQ(config::Config::load(with_device("http://cli:3"))->device_url, "http://cli:3");
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the value is not valid text.
  t.env.set("QUILLFEN_DEVICE_URL", "\xc3");  // not Unicode: as if unset
  EXPECT_EQ(config::Config::load({})->device_url, "http://settings:1");
}

TEST(ConfigLoad, AccountTargetAndCredential) {
  ConfigEnv t;
  t.env.set("QUILLFEN_DEVICE_URL", "http://env:2");
  const fs::path cred = t.dir / "companion.token";
  // Blanks on both sides of the token are trimmed along with the newline.
  test::write_file(cred, "  companion-tok \n");
  t.settings("{\"mode\": \"account\", \"companion_id\": \"c1\", \"account_email\": \"me@x\", \"device_url\": "
             "\"http://old:1\", \"companion_token_file\": \"" + cred.string() + "\"}");

  // Three phone addresses are on offer here, from the settings, the environment and --device.
  // Account mode takes none of them, and device_url stays empty.
  auto c = config::Config::load(with_device());
  EXPECT_EQ(c->mode, config::Mode::account);
  EXPECT_EQ(c->device_url, "");
  EXPECT_EQ(c->api_base, config::DEFAULT_API_BASE());
  EXPECT_EQ(c->account_email, "me@x");
  EXPECT_EQ(c->token, "companion-tok");
  EXPECT_EQ(c->token_source, heartbeat::TokenSource::TokenFile);
  EXPECT_EQ(c->token_path, cred);

  // Without an identity an account pairing uses the device-token lookup.
  t.settings("{\"mode\": \"account\", \"api_base\": \"https://acct.example\"}");
  t.env.set("QUILLFEN_DEVICE_TOKEN", "env-tok");
  c = config::Config::load({});
  EXPECT_EQ(c->api_base, "https://acct.example");
  EXPECT_EQ(c->token, "env-tok");
  EXPECT_EQ(c->token_source, heartbeat::TokenSource::Environment);
  // A token from the environment has no file behind it, so there is no path to report.
  EXPECT_FALSE(c->token_path);
}

// `pair --account` records its token as token_file; the user id its first
// heartbeat stores must leave that credential in use.
TEST(ConfigLoad, AnAccountTokenPairingKeepsItsCredentialOnceItsUserIdIsStored) {
  struct Case {
    const char* name;
    // Each switch adds one source: token_file and user_id a key in the settings, env_token the
    // environment variable.
    bool token_file, user_id, env_token;
    std::string expect;  // the token, or the start of the error
  };
  const std::vector<Case> cases = {
      {"token file, no user id yet", true, false, false, "file-tok"},
      {"token file and user id", true, true, false, "file-tok"},
      {"the environment's token first", true, true, true, "env-tok"},
      {"user id and the environment's token alone", false, true, true, "env-tok"},
      {"user id and no credential at all", false, true, false, "no device token. Pair this machine once:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv t;
    const fs::path file = t.data / "credentials" / "device-token";
    test::write_file(file, "file-tok\n");
    nlohmann::json s{{"mode", "account"}, {"api_base", "https://acct.example"}, {"account_email", "me@x"}};
    // The file exists in each case, but it is used only when the settings name it. In the last
    // case it lies unnamed in the data directory and the load still finds no token.
    if (c.token_file) s["token_file"] = file.string();
    if (c.user_id) s["account_user_id"] = "u7";
    t.settings(s.dump());
    if (c.env_token) t.env.set("QUILLFEN_DEVICE_TOKEN", "env-tok");
    // The message goes on with the pairing commands, so just its beginning is compared; there is
    // no configuration to look at afterwards.
    if (c.expect.starts_with("no device token")) {
      EXPECT_TRUE(load_error().starts_with(c.expect)) << load_error();
      continue;
    }
    const auto config = config::Config::load({});
    EXPECT_EQ(config->mode, config::Mode::account);
    EXPECT_EQ(config->token, c.expect);
    // The stored user id is passed on whichever credential is used, and it stays absent when the
    // settings have none.
    EXPECT_EQ(config->account_user_id(), c.user_id ? std::optional<std::string>("u7") : std::nullopt);
    if (!c.env_token) {
      EXPECT_EQ(config->token_path, file);
    }
  }
}

TEST(ConfigLoad, WorkDirectoryPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> cli, env, stored;
    std::string expect;  // "{data}" for the data directory
    std::string fixed_by;  // what decides it at every start, if not the settings
  };
  const std::vector<Case> cases = {
      {"command line first", "/cli", "/env", "/stored", "/cli", "--work-dir"},
      {"then the environment", std::nullopt, "/env", "/stored", "/env", "ZADODIZEV_WORK_DIR"},
      {"an empty environment value is ignored", std::nullopt, "", "/stored", "/stored", ""},
      {"then settings", std::nullopt, std::nullopt, "/stored", "/stored", ""},
      {"an empty stored value counts as unset", std::nullopt, std::nullopt, "", "{data}", ""},
      {"else the data directory", std::nullopt, std::nullopt, std::nullopt, "{data}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv t;
    t.phone_paired();
    // An empty optional removes the variable while "" sets it to nothing; the table has both, and
    // both fall through to the settings.
    t.env.set("ZADODIZEV_WORK_DIR", c.env);
    // A stored "" is written out as a key with an empty value, which differs from leaving the key
    // out but leads to the same default.
    t.settings(c.stored ? "{\"work_dir\": \"" + *c.stored + "\"}" : "{}");
    config::LoadOptions o = with_device();
    if (c.cli) o.work_dir = fs::path(*c.cli);
    const auto loaded = config::Config::load(o);
    // The data directory has a new name in each run, so the table writes "{data}" and the real
    // path is put in here.
    EXPECT_EQ(loaded->work_dir(), c.expect == "{data}" ? t.data : fs::path(c.expect));
    // An empty name means that the settings or the default decided. With /cli, /env and /stored
    // all given, the result is /cli and the name is --work-dir.
    EXPECT_EQ(loaded->work_dir_fixed_by, c.fixed_by);
  }
}

TEST(ConfigLoad, SwitchesAndFlags) {
  ConfigEnv t;
  t.phone_paired();
  auto c = config::Config::load(with_device());
  // With nothing stored both kinds of sharing are on and the token requirement is off.
  EXPECT_TRUE(c->share_to_account);
  EXPECT_TRUE(c->share_to_crowdsource);
  EXPECT_FALSE(c->require_token);
  EXPECT_EQ(c->last_heartbeat, 0);
  EXPECT_EQ(c->backend(), "auto");
  EXPECT_TRUE(c->backend_follows_account);

  t.settings("{\"share_to_account\": false, \"share_to_crowdsource\": true, \"last_heartbeat\": -5000000000, "
             "\"dashboard\": {\"requireToken\": true}}");
  auto o = with_device();
  o.listen = "127.0.0.1:9999";
  c = config::Config::load(o);
  EXPECT_FALSE(c->share_to_account);
  EXPECT_TRUE(c->share_to_crowdsource);
  EXPECT_TRUE(c->require_token);
  // The value does not fit in 32 bits and is negative, so the field has to be a wide signed type
  // and the load must not clamp it.
  EXPECT_EQ(c->last_heartbeat, -5000000000);
  EXPECT_EQ(c->listen, "127.0.0.1:9999");

  t.settings("{}");
  o.require_token = true;
  // The option alone switches the requirement on; the settings were emptied just before, so they
  // cannot be the source.
  EXPECT_TRUE(config::Config::load(o)->require_token);
}

TEST(ConfigBackend, FollowsTheAccountOnlyWhileNothingIsChosen) {
  struct Case {
    const char* name;
    std::optional<std::string> cli;
    std::optional<std::string> stored;
    std::optional<std::string> remote;  // the engine's JSON; nullopt: no remote_config.json
    std::string expect;
    // Tells whether a local choice exists, not whether the account's engine was usable: with the
    // unknown engine "fast" the backend is "auto" and this is still true.
    bool follows;
  };
  const std::vector<Case> cases = {
      {"account engine used", std::nullopt, std::nullopt, "\"whisper\"", "whisper", true},
      {"every account engine name", std::nullopt, std::nullopt, "\"whisper-cli\"", "whisper-cli", true},
      {"names compare exactly", std::nullopt, std::nullopt, "\"Whisper\"", "auto", true},
      {"unknown engine", std::nullopt, std::nullopt, "\"fast\"", "auto", true},
      {"no engine", std::nullopt, std::nullopt, "null", "auto", true},
      {"no remote configuration", std::nullopt, std::nullopt, std::nullopt, "auto", true},
      {"stored backend wins", std::nullopt, "routed", "\"whisper\"", "routed", false},
      {"command line wins", "parakeet", "routed", "\"whisper\"", "parakeet", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv t;
    t.phone_paired();
    // The choice is stored here under "engine", whereas set_backend() writes "backend"; the load
    // has to understand both keys.
    t.settings(c.stored ? "{\"engine\": \"" + *c.stored + "\"}" : "{}");
    if (c.remote) t.remote_engine(*c.remote);
    auto o = with_device();
    // The command line's backend beats the stored one and, like it, stops the account's engine
    // from being followed.
    o.backend = c.cli;
    auto cfg = config::Config::load(o);
    EXPECT_EQ(cfg->effective_backend(), c.expect);
    EXPECT_EQ(cfg->backend_follows_account, c.follows);
  }

  // A remote configuration that is not a valid document means the local backend.
  ConfigEnv t;
  t.phone_paired();
  auto cfg = config::Config::load(with_device());
  // Lacks the revision, so the engine is ignored although its name is a known one.
  test::write_file(t.data / "remote_config.json", "{\"config\": {\"engine\": \"whisper\"}}");
  EXPECT_EQ(cfg->effective_backend(), "auto");
  // Complete apart from the stray text after the closing brace, which is enough to reject the
  // whole document.
  test::write_file(t.data / "remote_config.json", "{\"revision\": 1, \"config\": {\"engine\": \"whisper\"}} x");
  EXPECT_EQ(cfg->effective_backend(), "auto");
}

TEST(ConfigBackend, SetAndResetWriteSettings) {
  ConfigEnv t;
  t.phone_paired();
  t.settings("{\"device_url\": \"http://p:1\", \"companion_id\": \"keep-me\"}");
  t.remote_engine("\"parakeet\"");
  auto cfg = config::Config::load({});
  EXPECT_EQ(cfg->effective_backend(), "parakeet");

  // Changes the running configuration and settings.json together; the checks below look at both.
  cfg->set_backend("whisper");
  EXPECT_FALSE(cfg->backend_follows_account);
  EXPECT_EQ(cfg->effective_backend(), "whisper");
  std::string file = test::read_file(t.data / "settings.json");
  // The search expects a space after the colon, so it depends on how the settings are formatted
  // when written.
  EXPECT_NE(file.find("\"backend\": \"whisper\""), std::string::npos) << file;
  // A key that has nothing to do with the backend must survive the rewrite, otherwise changing the
  // backend would undo the pairing.
  EXPECT_NE(file.find("\"companion_id\": \"keep-me\""), std::string::npos) << file;
  // The next start keeps the choice.
  EXPECT_EQ(config::Config::load({})->effective_backend(), "whisper");

  // Goes back to following the account, so the engine from remote_config.json, parakeet, applies
  // again.
  cfg->reset_backend();
  EXPECT_TRUE(cfg->backend_follows_account);
  EXPECT_EQ(cfg->backend(), "auto");
  EXPECT_EQ(cfg->effective_backend(), "parakeet");
  file = test::read_file(t.data / "settings.json");
  // The key is removed and not set to "auto", so the file no longer holds a choice.
  EXPECT_EQ(file.find("\"backend\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"companion_id\": \"keep-me\""), std::string::npos) << file;

  // A settings file that cannot be read is not replaced; the change stays in memory.
  const std::string broken = "{\"device_url\": \"http://p:1\", \"companion_id\": ";
  t.settings(broken);
  // The new backend is in effect even though the call throws, so a caller must not take the error
  // to mean that nothing changed.
  EXPECT_THROW(cfg->set_backend("routed"), Error);
  EXPECT_EQ(cfg->backend(), "routed");
  // Compared byte for byte: writing a fresh document over a damaged one would lose the pairing
  // data still readable in it.
  EXPECT_EQ(test::read_file(t.data / "settings.json"), broken);
}

TEST(ConfigWorkDir, SetWorkDirProbesThenRecords) {
  ConfigEnv t;
  t.phone_paired();
  auto cfg = config::Config::load(with_device());
  const fs::path next = t.dir / "work" / "new";
  // Neither work nor new exists yet, so the call has to create the missing parent as well.
  cfg->set_work_dir(next);
  EXPECT_EQ(cfg->work_dir(), next);
  EXPECT_TRUE(fs::is_directory(next));
  std::string file = test::read_file(t.data / "settings.json");
  EXPECT_NE(file.find("\"work_dir\": \"" + next.string() + "\""), std::string::npos) << file;

  // A directory that cannot be created changes nothing.
  test::write_file(t.dir / "plain", "x");
  // plain is a regular file, so no directory can be made beneath it.
  EXPECT_THROW(cfg->set_work_dir(t.dir / "plain" / "sub"), Error);
  EXPECT_EQ(cfg->work_dir(), next);
  // The file still holds the previous directory, so the next start would agree with the running
  // configuration.
  EXPECT_EQ(test::read_file(t.data / "settings.json"), file);
}

TEST(ConfigWorkDir, ChangingToTheCurrentDirectoryRewritesSettings) {
  ConfigEnv t;
  t.phone_paired();
  t.settings("{\"companion_id\": \"keep-me\"}");
  auto cfg = config::Config::load(with_device());
  ASSERT_EQ(cfg->work_dir(), t.data);
  // Setting the same path is not skipped. The directory was just the default until now, and the
  // call turns it into a stored choice.
  cfg->set_work_dir(cfg->work_dir());
  EXPECT_EQ(cfg->work_dir(), t.data);
  const std::string file = test::read_file(t.data / "settings.json");
  EXPECT_NE(file.find("\"work_dir\": \"" + t.data.string() + "\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"companion_id\": \"keep-me\""), std::string::npos) << file;
}

TEST(ConfigChanges, AFailedSettingsWriteIsReported) {
  ConfigEnv t;
  t.phone_paired();
  t.settings("{}");
  auto cfg = config::Config::load(with_device());
  // settings.json reads, but its replacement cannot be written.
  fs::create_directories(t.data / "settings.json.tmp" / "x");
  // A directory with content stands at settings.json.tmp, so no file can be written or moved into
  // that place. Unlike permission bits, this also holds for a root user.
  const std::string writing = "writing " + (t.data / "settings.json").string();
  // Takes the error's top line alone, which names the step that failed, so the comparison does not
  // depend on the cause below it. "<no error>" marks a call that went through.
  auto top_line = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.top();
    }
    return std::string("<no error>");
  };

  // The work directory stays as it was.
  const fs::path next = t.dir / "elsewhere";
  // The two setters differ here: set_work_dir() keeps the old directory when the write fails,
  // while set_backend() and reset_backend() keep the new value in memory.
  EXPECT_EQ(top_line([&] { cfg->set_work_dir(next); }), writing);
  EXPECT_EQ(cfg->work_dir(), t.data);

  // The backend has already changed in memory.
  EXPECT_EQ(top_line([&] { cfg->set_backend("whisper"); }), writing);
  EXPECT_EQ(cfg->backend(), "whisper");
  EXPECT_FALSE(cfg->backend_follows_account);
  EXPECT_EQ(top_line([&] { cfg->reset_backend(); }), writing);
  EXPECT_EQ(cfg->backend(), "auto");
  EXPECT_TRUE(cfg->backend_follows_account);
  // After three failed writes the original document is intact.
  EXPECT_EQ(test::read_file(t.data / "settings.json"), "{}");
}

// A heartbeat may bring the account's user id while the daemon runs: the
// tasks waiting for it go on, and a stop ends the wait instead.
TEST(ConfigChanges, AUserIdPublishedWhileRunningWakesItsWaiters) {
  ConfigEnv t;
  t.env.set("QUILLFEN_DEVICE_TOKEN", "env-tok");
  t.settings(R"({"mode": "account", "api_base": "https://acct.example"})");
  const auto c = config::Config::load({});
  ASSERT_FALSE(c->account_user_id());
  // Passed where a token is required but no stop is wanted; nothing requests a stop on it.
  std::stop_source never;
  auto woken = std::async(std::launch::async,
                          [&] { return c->wait_for_account_user_id(never.get_token(), std::chrono::minutes(10)); });
  // May run before or after the other thread begins to wait. Both orders give true, because an id
  // that is already known ends the wait at once.
  c->set_account_user_id("u7");
  // The limit is ten minutes, so a waiter that was not woken would show as a test that hangs for
  // that long.
  EXPECT_TRUE(woken.get());
  EXPECT_EQ(c->account_user_id(), "u7");
  // Known already: no wait at all.
  EXPECT_TRUE(c->wait_for_account_user_id(never.get_token(), std::chrono::minutes(10)));

  // Loaded from the same settings.json yet without a user id, because set_account_user_id()
  // changed c and not the file.
  const auto other = config::Config::load({});
  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [&] { return other->wait_for_account_user_id(stop.get_token(), std::chrono::minutes(10)); });
  // The stop may also come before the wait has begun; the result is false in either order.
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(other->account_user_id());
}

TEST(ConfigSetupGate, NothingPairedYet) {
  struct Case {
    const char* name;
    // A missing file and one that cannot be parsed are different cases: the first means nothing is
    // paired, the second does not.
    std::optional<std::string> settings;  // nullopt: no settings.json
    std::optional<std::string> device_url_env;
    bool device_given;
    // Account mode alone counts as paired, while phone mode alone does not: it still says nothing
    // about which phone to reach.
    bool expect;
  };
  const std::vector<Case> cases = {
      {"fresh machine", std::nullopt, std::nullopt, false, true},
      {"--device given", std::nullopt, std::nullopt, true, false},
      {"empty QUILLFEN_DEVICE_URL", std::nullopt, "", false, false},
      {"non-Unicode QUILLFEN_DEVICE_URL", std::nullopt, "\xff", false, true},
      {"phone mode alone", "{\"mode\": \"phone\"}", std::nullopt, false, true},
      {"account e-mail alone", "{\"account_email\": \"a@b\"}", std::nullopt, false, true},
      {"account mode alone", "{\"mode\": \"account\"}", std::nullopt, false, false},
      {"device_url", "{\"device_url\": \"http://p\"}", std::nullopt, false, false},
      {"token_file", "{\"token_file\": \"/t\"}", std::nullopt, false, false},
      {"companion_token_file", "{\"companion_token_file\": \"/t\"}", std::nullopt, false, false},
      {"account_user_id", "{\"account_user_id\": \"u\"}", std::nullopt, false, false},
      {"companion_id", "{\"companion_id\": \"c\"}", std::nullopt, false, false},
      {"unreadable settings go on to the load", "{\"mode\": ", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv t;
    if (c.settings) t.settings(*c.settings);
    // Agrees with the load: an empty address counts as given, and one that is not Unicode counts
    // as unset. The byte 0xFF cannot occur in UTF-8.
    t.env.set("QUILLFEN_DEVICE_URL", c.device_url_env);
    EXPECT_EQ(config::nothing_paired_yet(c.device_given), c.expect);
  }
}

TEST(ConfigAccountBase, StoredBaseElseTheBuiltInOne) {
  struct Case {
    // An empty string and no value at all are separate inputs with the same answer, the built-in
    // base. A stored base is returned as it is, with its final slash.
    std::optional<std::string> api_base;
    std::string expected;
  } cases[] = {
      {"https://account.example/", "https://account.example/"},
      {"", config::DEFAULT_API_BASE()},
      {std::nullopt, config::DEFAULT_API_BASE()},  // phone mode keeps no base
  };
  for (const auto& c : cases) {
    test::TestStateOptions o;
    o.account_api_base = c.api_base;
    test::TestState t(o);
    EXPECT_EQ(t->config->account_base(), c.expected) << c.api_base.value_or("(phone)");
  }
}

// The updater's files, manifests, signatures, gate, status and release check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <httplib.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "api.h"
#include "audio.h"
#include "build_info.h"
#include "config_runtime.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/os.h"
#include "support/raw_peer.h"
#include "support/signing.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"
#include "update.h"

using namespace quillfen;
using update::Artifact;
using update::ArtifactSignature;
using update::HelperArtifact;
using update::ReleaseManifest;

namespace {

const std::string kDigest = std::string(64, 'a');
const std::string kDigestB = std::string(32, '0') + std::string(32, 'b');

// A release of `version` whose main artifact and helpers are signed by `key`
// for this build.
ReleaseManifest signed_release(const test::SigningKey& key, const std::string& version,
                               const std::vector<std::string>& helpers = {}) {
  ReleaseManifest m;
  m.version = version;
  Artifact a;
  a.url = "http://127.0.0.1:9/quillfen";
  a.sha256 = kDigest;
  a.size = 10;
  a.signature = ArtifactSignature{"quillfen-2026", key.sign(update::release_message("linux", "x86_64", version, kDigest))};
  for (const auto& name : helpers) {
    HelperArtifact h{name, "http://127.0.0.1:9/" + name, kDigestB, 5, std::nullopt};
    h.signature =
        ArtifactSignature{"quillfen-2026", key.sign(update::helper_message("linux", "x86_64", version, name, kDigestB))};
    a.helpers.push_back(h);
  }
  m.artifact = a;
  return m;
}

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no error";
}

}  // namespace

// ---------------------------------------------------------------- versions

TEST(UpdateVersion, ComparesDottedNumbersAgainstTheRunningVersion) {
  struct Case {
    const char* candidate;
    bool newer;
  } cases[] = {
      {"0.7.5", true},        {"0.8", true},          {"1", true},           {"0.7.4.1", true},
      {"0.7.4", false},       {"0.7.4.0", false},     {"0.7", false},        {"0.7.3.9", false},
      {"0.6.99", false},      {"v0.7.5", true},       {"vv0.7.5", true},     {" 0.7.5\n", true},
      {"\u00a00.7.5\u2003", true}, {"V0.7.5", false}, {"0.7.5-rc.1", true},  {"0.7.4-hotfix", false},
      {"1.x", true},          {"x1.2", false},        {"", false},           {"0.007.4", false},
      {"0..8", true},         {".0.8.", true},        {"18446744073709551615", true},
      {"18446744073709551616", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::is_newer_version("0.7.4", c.candidate), c.newer) << c.candidate;
  EXPECT_TRUE(update::is_newer_version("0.7.9", "0.7.10"));
  EXPECT_FALSE(update::is_newer_version("V1", "2"));
  EXPECT_EQ(update::parse_version("0.007.4"), (std::vector<std::uint64_t>{0, 7, 4}));
  EXPECT_EQ(update::parse_version("1..2"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(update::parse_version("18446744073709551615"), (std::vector<std::uint64_t>{UINT64_MAX}));
  EXPECT_EQ(update::parse_version("..."), std::nullopt);
}

// ---------------------------------------------------------------- signatures

TEST(UpdateSignature, EachCheckRefusesItsOwnFault) {
  const test::SigningKey key;
  const auto trust = key.trust();
  const std::string good_sig = key.sign(update::release_message("linux", "x86_64", "0.7.5", kDigest));
  struct Case {
    const char* name;
    std::function<void(Artifact&, std::string& version, std::string& platform)> change;
    std::string error;  // "" when it verifies
  } cases[] = {
      {"as signed", [](Artifact&, std::string&, std::string&) {}, ""},
      {"upper-case sha256", [](Artifact& a, std::string&, std::string&) { a.sha256 = std::string(64, 'A'); }, ""},
      {"unsigned", [](Artifact& a, std::string&, std::string&) { a.signature.reset(); },
       "release artifact is unsigned"},
      {"kid in other case", [](Artifact& a, std::string&, std::string&) { a.signature->kid = "Quillfen-2026"; },
       "unknown release signing key"},
      {"63-character sha256", [](Artifact& a, std::string&, std::string&) { a.sha256.pop_back(); },
       "invalid release sha256"},
      {"65-character sha256", [](Artifact& a, std::string&, std::string&) { a.sha256 += "a"; },
       "invalid release sha256"},
      {"a letter after f", [](Artifact& a, std::string&, std::string&) { a.sha256[3] = 'g'; },
       "invalid release sha256"},
      {"padding missing", [](Artifact& a, std::string&, std::string&) { a.signature->sig.pop_back(); },
       "invalid release signature encoding: not canonical standard base64"},
      {"padding too long", [](Artifact& a, std::string&, std::string&) { a.signature->sig += "=="; },
       "invalid release signature encoding: not canonical standard base64"},
      {"bad encoding before a bad digest",
       [](Artifact& a, std::string&, std::string&) {
         a.signature->sig = "***";
         a.sha256 = "ab";
       },
       "invalid release signature encoding: not canonical standard base64"},
      {"63-byte signature",
       [](Artifact& a, std::string&, std::string&) { a.signature->sig = crypto::base64_encode(std::string(63, 'x')); },
       "release signature verification failed"},
      {"other platform", [](Artifact&, std::string&, std::string& p) { p = "windows"; },
       "release signature verification failed"},
      {"other version", [](Artifact&, std::string& v, std::string&) { v = "0.7.5 "; },
       "release signature verification failed"},
      {"helper tag", [&](Artifact& a, std::string&, std::string&) {
         a.signature->sig = key.sign(update::helper_message("linux", "x86_64", "0.7.5", "quillfen-speech", kDigest));
       },
       "release signature verification failed"},
      {"another key", [](Artifact& a, std::string&, std::string&) {
         a.signature->sig = test::SigningKey().sign(update::release_message("linux", "x86_64", "0.7.5", kDigest));
       },
       "release signature verification failed"},
  };
  for (const auto& c : cases) {
    Artifact a{"u", kDigest, 1, ArtifactSignature{"quillfen-2026", good_sig}, {}};
    std::string version = "0.7.5", platform = "linux";
    c.change(a, version, platform);
    const std::string got = error_text([&] { update::verify_main_artifact(a, version, platform, "x86_64", trust); });
    EXPECT_EQ(got, c.error.empty() ? "no error" : c.error) << c.name;
  }
  // A key the build cannot decode is named as such.
  auto broken = trust;
  broken.public_key = "not base64";
  Artifact a{"u", kDigest, 1, ArtifactSignature{"quillfen-2026", good_sig}, {}};
  EXPECT_EQ(error_text([&] { update::verify_main_artifact(a, "0.7.5", "linux", "x86_64", broken); }),
            "invalid compiled release key: not canonical standard base64");
}

TEST(UpdateSignature, MessagesAreTheTagPlatformArchVersionAndLowerCaseDigest) {
  EXPECT_EQ(update::release_message("linux", "x86_64", " v1 ", "ABcd"),
            "quillfen-release-artifact\nlinux\nx86_64\n v1 \nabcd\n");
  EXPECT_EQ(update::helper_message("linux", "x86_64", "1", "quillfen-speech", "EF"),
            "quillfen-release-helpers\nlinux\nx86_64\n1\nquillfen-speech\nef\n");
  EXPECT_EQ(update::kReleaseTag.size(), 25u);
  EXPECT_EQ(update::kHelperTag.size(), 24u);
}

TEST(UpdateSignature, AReleaseChecksItsMainArtifactThenTheKnownHelpers) {
  const test::SigningKey key;
  const auto trust = key.trust();
  auto verify = [&](const ReleaseManifest& m) {
    return error_text([&] { update::verify_release_artifacts(*m.artifact, m.version, "linux", "x86_64", trust); });
  };
  auto m = signed_release(key, "0.7.5", {"quillfen-speech", "quillfen-whisper"});
  EXPECT_EQ(verify(m), "no error");

  auto unknown = m;
  unknown.artifact->helpers.push_back({"quillfen-speech.exe", "u", "zz", 1, std::nullopt});
  unknown.artifact->helpers.push_back({"Quillfen-Whisper", "u", "zz", 1, std::nullopt});
  EXPECT_EQ(verify(unknown), "no error");

  auto speech_unsigned = m;
  speech_unsigned.artifact->helpers[0].signature.reset();
  EXPECT_EQ(verify(speech_unsigned), "helper quillfen-speech is not signed correctly: release artifact is unsigned");

  // A helper's signature is bound to its name.
  auto swapped = m;
  swapped.artifact->helpers[1].signature = swapped.artifact->helpers[0].signature;
  EXPECT_EQ(verify(swapped),
            "helper quillfen-whisper is not signed correctly: release signature verification failed");

  auto main_unsigned = speech_unsigned;
  main_unsigned.artifact->signature.reset();
  EXPECT_EQ(verify(main_unsigned), "release artifact is unsigned");
}

// ---------------------------------------------------------------- manifests

TEST(UpdateManifest, ReadingRules) {
  const std::string art = R"("artifact":{"url":"u","sha256":"AB","size":0)";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"version":"1"})", true},
      {R"({"version":"1","updateAvailable":null,"artifact":null,"channel":null,"extra":[1,{"a":2}]})", true},
      {R"({"version":"1",)" + art + "}}", true},
      {R"({"version":"1",)" + art + R"(,"signature":null,"helpers":[],"x":1}})", true},
      {R"({"Version":"1"})", false},
      {R"({"releasedAt":"x"})", false},
      {R"({"version":"1","mandatory":null})", false},
      {R"({"version":"1",)" + art + R"(,"helpers":null}})", false},
      {R"({"version":"1","artifact":{"url":"u","sha256":"a","size":-1}})", false},
      {R"({"version":"1","artifact":{"url":"u","sha256":"a","size":1.5}})", false},
      {R"({"version":"1","artifact":{"url":"u","sha256":"a","size":1e3}})", false},
      {R"({"version":"1","artifact":{"url":"u","sha256":"a","size":"1"}})", false},
      {R"({"version":"1",)" + art + R"(,"helpers":[{"name":"quillfen-speech","url":"u","size":1}]}})", false},
      {R"({"version":"1","version":"2"})", false},
      {R"({"version":"1"} {"version":"2"})", false},
      {R"({"version":"1"} x)", false},
      {"[\"1\"]", false},
      {"\xEF\xBB\xBF{\"version\":\"1\"}", false},
      {R"({"version":"1"}  )" "\n", true},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      update::read_manifest(c.text);
    } catch (const json::ReadError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  const auto m = update::read_manifest(R"({"version":"1",)" + art + R"(,"signature":null}})");
  EXPECT_FALSE(m.mandatory);
  EXPECT_EQ(m.artifact->sha256, "AB");  // kept as given
  EXPECT_EQ(m.artifact->size, 0u);
}

TEST(UpdateManifest, WrittenFormsReadBackTheSameRecord) {
  const test::SigningKey key;
  auto m = signed_release(key, "0.7.5", {"quillfen-speech"});
  m.notes_markdown = "notes";
  m.update_available = false;
  EXPECT_EQ(update::read_manifest(json::write_pretty(m)), m);
  EXPECT_EQ(update::read_manifest(json::dump(update::serialize_manifest(m))), m);

  ReleaseManifest bare;
  bare.version = "1";
  bare.artifact = Artifact{"u", "a", 3, std::nullopt, {}};
  EXPECT_EQ(json::dump(update::serialize_manifest(bare)),
            R"({"artifact":{"sha256":"a","signature":null,"size":3,"url":"u"},"channel":null,"mandatory":false,)"
            R"("minSupportedVersion":null,"notesMarkdown":null,"releasedAt":null,"updateAvailable":null,"version":"1"})");
}

// ---------------------------------------------------------------- files

TEST(UpdateFiles, SettingsReadAllOrNothing) {
  using S = update::UpdateSettings;
  struct Case {
    std::optional<std::string> file;  // none: no file
    S expected;
  } cases[] = {
      {std::nullopt, S{}},
      {R"({"autoInstall":true})", S{true, true, "stable", 12}},
      {R"({"autoCheck":false,"channel":"Nightly","intervalHours":0,"other":{"x":[1]}})", S{false, false, "Nightly", 0}},
      {R"({"autoCheck":false,"intervalHours":-1})", S{}},
      {R"({"autoCheck":false,"intervalHours":2.5})", S{}},
      {R"({"autoCheck":false,"channel":null})", S{}},
      {R"({"autoCheck":false,"autoCheck":false})", S{}},
      {"", S{}},
      {"\xEF\xBB\xBF{\"autoCheck\":false}", S{}},
      {R"({"autoCheck":false} [])", S{}},
      {"[false]", S{}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.file) test::write_file(dir / "update-settings.json", *c.file);
    EXPECT_EQ(update::load_settings(dir.path()), c.expected) << c.file.value_or("(none)");
  }
  // A folder at the file's name reads as the defaults too.
  test::TempDir dir;
  std::filesystem::create_directory(dir / "update-settings.json");
  EXPECT_EQ(update::load_settings(dir.path()), S{});
}

TEST(UpdateFiles, StateReadsAsTheEmptyStateOnAnyFault) {
  const std::string pending = R"("pendingVerify":true)";
  struct Case {
    std::string file;
    bool pending_kept;
  } cases[] = {
      {"{" + pending + "}", true},
      {"{" + pending + R"(,"lastManifest":{"version":"1"},"unknown":null})", true},
      {"{" + pending + R"(,"lastManifest":{"channel":"x"}})", false},
      {"{" + pending + R"(,"lastManifest":{"version":"1","version":"1"}})", false},
      {"{" + pending + R"(,"lastError":"a","lastError":"b"})", false},
      {"{" + pending + R"(,"lastCheckedAt":"1"})", false},
      {"{" + pending + R"(,"lastCheckedAt":1.0})", false},
      {R"({"pendingVerify":null})", false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "update-state.json", c.file);
    const auto s = update::load_state(dir.path());
    EXPECT_EQ(s.pending_verify, c.pending_kept) << c.file;
    if (!c.pending_kept) {
      EXPECT_EQ(s, update::UpdateState{}) << c.file;
    }
  }
}

TEST(UpdateFiles, SavedFormsAndRoundTrips) {
  test::TempDir dir;
  const auto data = dir / "a" / "b";
  update::save_state({}, data);
  EXPECT_EQ(test::read_file(data / "update-state.json"),
            "{\n  \"lastCheckedAt\": null,\n  \"lastManifest\": null,\n  \"lastError\": null,\n"
            "  \"pendingVerify\": false,\n  \"pendingVersion\": null,\n  \"previousVersion\": null,\n"
            "  \"verifyDeadline\": null,\n  \"suppressedVersion\": null,\n  \"lastResult\": null\n}");
  update::save_settings({}, data);
  EXPECT_EQ(test::read_file(data / "update-settings.json"),
            "{\n  \"autoCheck\": true,\n  \"autoInstall\": false,\n  \"channel\": \"stable\",\n  \"intervalHours\": 12\n}");

  const test::SigningKey key;
  update::UpdateState s;
  s.last_checked_at = -5;
  s.last_manifest = signed_release(key, "0.7.5", {"quillfen-speech"});
  s.pending_verify = true;
  s.verify_deadline = INT64_MAX;
  s.last_result = "ok";
  update::save_state(s, data);
  EXPECT_EQ(update::load_state(data), s);
  const std::string text = test::read_file(data / "update-state.json");
  EXPECT_NE(text.find("\n  \"lastManifest\": {\n    \"version\": \"0.7.5\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n      \"helpers\": [\n        {\n          \"name\": \"quillfen-speech\","), std::string::npos)
      << text;
  for (const auto& e : std::filesystem::directory_iterator(data))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  const update::UpdateSettings settings{false, true, "beta", 168};
  update::save_settings(settings, data);
  EXPECT_EQ(update::load_settings(data), settings);
}

TEST(UpdateFiles, ConcurrentChangesAreNeverLost) {
  test::TempDir dir;
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        update::modify_state(dir.path(), [&](update::UpdateState& s) {
          s.last_checked_at = s.last_checked_at.value_or(0) + 1;
          s.last_result = "thread " + std::to_string(t);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(update::load_state(dir.path()).last_checked_at, kThreads * kEach);
}

// ---------------------------------------------------------------- gate and status

TEST(UpdateGate, GivesTheFirstRefusalInOrder) {
  const test::SigningKey key;
  const auto trust = key.trust();
  auto signed_newer = signed_release(key, "0.7.5", {"quillfen-speech"});
  auto helper_unsigned = signed_newer;
  helper_unsigned.artifact->helpers[0].signature.reset();
  auto no_artifact = signed_newer;
  no_artifact.artifact.reset();
  auto same = signed_release(key, "0.7.4");
  same.artifact.reset();
  struct Case {
    const char* name;
    ReleaseManifest manifest;
    bool pending;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"signed newer", signed_newer, false, std::nullopt},
      {"not newer, pending, no artifact", same, true, update::kNotNewer},
      {"capital V", [&] { auto m = signed_newer; m.version = "V0.7.5"; return m; }(), false, update::kNotNewer},
      {"pending", helper_unsigned, true, update::kPendingRestart},
      {"no artifact", no_artifact, false, update::kNoDownload},
      {"helper unsigned", helper_unsigned, false, update::kUnsigned},
      {"signed by another key", signed_release(test::SigningKey(), "0.7.5"), false, update::kUnsigned},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    update::UpdateState s;
    s.pending_verify = c.pending;
    update::save_state(s, dir.path());
    const auto got = update::install_block_reason(dir.path(), c.manifest, trust);
    EXPECT_EQ(got, c.reason ? std::optional<std::string>(*c.reason) : std::nullopt) << c.name;
  }
}

TEST(UpdateStatusView, FromTheStateTheGateAndTheRollbackCopy) {
  test::TempDir dir;
  const auto exe = dir / "bin" / "quillfen";
  std::filesystem::create_directories(exe.parent_path());
  EXPECT_EQ(update::serialize_status(update::status(dir / "data", exe)),
            R"({"currentVersion":"0.7.4","updateAvailable":false,"mandatory":false,"installBlockReason":null,)"
            R"("lastResult":null,"rollbackAvailable":false,"pendingVerify":false})");
  test::write_file(dir / "bin" / "quillfen.previous", "old");
  EXPECT_TRUE(update::status(dir / "data", exe).rollback_available);
  EXPECT_FALSE(update::status(dir / "data", std::nullopt).rollback_available);

  const test::SigningKey key;
  const auto trust = key.trust();
  auto set_manifest = [&](const ReleaseManifest& m) {
    update::modify_state(dir / "data", [&](update::UpdateState& s) { s.last_manifest = m; });
  };
  set_manifest(signed_release(key, "0.7.4"));
  auto st = update::status(dir / "data", exe, trust);
  EXPECT_EQ(st.latest_version, "0.7.4");
  EXPECT_FALSE(st.update_available);
  EXPECT_EQ(st.install_block_reason, std::string(update::kNotNewer));

  auto unavailable = signed_release(key, "0.7.5");
  unavailable.update_available = false;
  unavailable.mandatory = true;
  set_manifest(unavailable);
  st = update::status(dir / "data", exe, trust);
  EXPECT_FALSE(st.update_available);
  EXPECT_TRUE(st.mandatory);
  EXPECT_EQ(st.install_block_reason, std::nullopt);

  set_manifest(signed_release(key, "0.7.5"));
  update::modify_state(dir / "data", [](update::UpdateState& s) {
    s.last_checked_at = 1700000000;
    s.last_error = "update check → 503 Service Unavailable";
    s.pending_verify = true;
  });
  st = update::status(dir / "data", exe, trust);
  EXPECT_TRUE(st.update_available);
  EXPECT_TRUE(st.pending_verify);
  EXPECT_EQ(st.install_block_reason, std::string(update::kPendingRestart));
  const auto written = update::serialize_status(st);
  EXPECT_NE(written.find(R"("lastCheckedAt":1700000000,"lastError":"update check → 503 Service Unavailable")"),
            std::string::npos)
      << written;
}

// ---------------------------------------------------------------- release check

namespace {

// A release service stand-in answering the latest-release path with `status`
// and `body`.
struct ReleaseService {
  test::StandIn server;
  int status = 200;
  std::string body = R"({"version":"0.7.5"})";
  ReleaseService() {
    server.get("/v1/companions/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.start();
  }
};

test::TestStateOptions account_at(std::string base) {
  test::TestStateOptions o;
  o.account_api_base = std::move(base);
  return o;
}

http::Client quick_client() {
  return config::http_client_builder()
      .timeout(std::chrono::seconds(1))
      .max_body_bytes(std::size_t{1} << 20)
      .build();
}

}  // namespace

TEST(UpdateCheck, AsksWithoutACredentialAndRecordsTheOutcome) {
  ReleaseService service;
  test::TestState state(account_at(service.server.url() + "//"));
  const auto& dir = state->config->data_dir;

  const auto m = update::check_for_update(*state->config, "a&b c");
  EXPECT_EQ(m.version, "0.7.5");
  auto got = service.server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/companions/releases/latest?platform=linux&arch=x86_64&channel=a%26b%20c&current=0.7.4");
  EXPECT_EQ(got[0].header("authorization"), "");
  auto s = update::load_state(dir);
  EXPECT_EQ(s.last_manifest->version, "0.7.5");
  ASSERT_TRUE(s.last_checked_at);
  const auto first_check = *s.last_checked_at;

  service.status = 503;
  EXPECT_EQ(error_text([&] { update::check_for_update(*state->config, "stable"); }),
            "update check → 503 Service Unavailable");
  s = update::load_state(dir);
  EXPECT_EQ(s.last_error, "update check → 503 Service Unavailable");
  EXPECT_EQ(s.last_manifest->version, "0.7.5");
  EXPECT_GE(*s.last_checked_at, first_check);

  service.status = 200;
  update::check_for_update(*state->config, "stable");
  EXPECT_EQ(update::load_state(dir).last_error, std::nullopt);
}

TEST(UpdateCheck, BadRepliesAreNotAManifestAndKeepTheLastOne) {
  ReleaseService service;
  test::TestState state(account_at(service.server.url()));
  const auto& dir = state->config->data_dir;
  update::check_for_update(*state->config, "stable", quick_client());
  const std::string big = R"({"version":"0.7.6","notesMarkdown":")" + std::string(2u << 20, 'x') + "\"}";
  const std::string cases[] = {
      "hello",
      R"({"version":"0.7.6"} {"version":"0.7.7"})",
      R"({"version":"0.7.6","artifact":{"url":"u","sha256":"a","size":-1}})",
      R"({"version":"0.7.6","mandatory":null})",
      "\xEF\xBB\xBF{\"version\":\"0.7.6\"}",
      big,
  };
  for (const auto& body : cases) {
    service.body = body;
    const std::string err = error_text([&] { update::check_for_update(*state->config, "stable", quick_client()); });
    EXPECT_TRUE(err.starts_with("decoding the release manifest: ")) << body.substr(0, 60) << " → " << err;
    const auto s = update::load_state(dir);
    EXPECT_EQ(s.last_error, "decoding the release manifest") << body.substr(0, 60);
    EXPECT_EQ(s.last_manifest->version, "0.7.5") << body.substr(0, 60);
  }
}

TEST(UpdateCheck, SilenceIsARequestFailure) {
  test::RawPeer silent("", /*hold_open=*/true);
  test::TestState state(account_at(silent.url()));
  const std::string err = error_text([&] { update::check_for_update(*state->config, "stable", quick_client()); });
  EXPECT_TRUE(err.starts_with("update check request failed: ")) << err;
  EXPECT_EQ(update::load_state(state->config->data_dir).last_error, "update check request failed");
}

// The daemon's stop ends a check that waits on a silent service.
TEST(UpdateCheck, AStopEndsTheExchange) {
  test::RawPeer silent("", /*hold_open=*/true);
  test::TestState state(account_at(silent.url()));
  auto stop = std::make_shared<std::atomic<bool>>(true);
  const std::string err = error_text([&] { update::check_for_update(*state->config, "stable", stop); });
  EXPECT_EQ(err, "update check request failed: the request was stopped") << err;
}

// The route hands the server's stop to the check: a daemon that stops is
// not held by a release service that never answers.
TEST(UpdateCheck, TheRouteEndsWithTheServersStop) {
  test::RawPeer silent("", /*hold_open=*/true);
  test::TestState state(account_at(silent.url()));
  std::stop_source serving;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    serving.request_stop();
  });
  const std::string err = error_text([&] { api::check_update(*state, serving.get_token()); });
  stopper.join();
  EXPECT_EQ(err, "update check request failed: the request was stopped") << err;
}

// ---------------------------------------------------------------- the update routes

namespace {

struct UpdateRoutes {
  explicit UpdateRoutes(const test::TestStateOptions& o = {}) : state(o), router(api::build_router(*state, "127.0.0.1")) {}
  http::Response call(http::Method m, const std::string& path, std::string body = {}) {
    std::vector<http::Request::Header> headers = {{"Host", "127.0.0.1:7788"}};
    if (m != http::Method::Get) headers.push_back({"X-Tavro-CSRF", std::string(64, 'c')});
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    // Install and rollback lock the running program's folder, which every
    // daemon another test starts from the build folder also locks for a
    // moment at its start: a "busy" answer then is that daemon's, not ours.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      http::Request req(m, path, headers, body);
      http::Response res = router.handle(req);
      if (res.status != 409 || res.body != R"({"error":"an update is already being installed"})" ||
          std::chrono::steady_clock::now() >= deadline) {
        return res;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::filesystem::path dir() const { return state.data_dir(); }
  test::TestState state;
  http::Router router;
};

}  // namespace

TEST(UpdateApi, StatusOfAFreshDaemon) {
  UpdateRoutes r;
  test::write_file(r.dir() / "update-settings.json", R"({"autoCheck":false})");
  const auto res = r.call(http::Method::Get, "/api/update/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"manifest":null,"settings":{"autoCheck":false,"autoInstall":false,"channel":"stable","intervalHours":12},)"
            R"("summary":{"currentVersion":"0.7.4","installBlockReason":null,"lastResult":null,"mandatory":false,)"
            R"("pendingVerify":false,"rollbackAvailable":false,"updateAvailable":false}})");
}

TEST(UpdateApi, SettingsAreBoundedAndABadChannelChangesNothing) {
  struct Case {
    std::string body;
    int status;
    std::string file_after;  // "" when the file stays as it was
  } cases[] = {
      {R"({"intervalHours":0})", 200, R"("intervalHours": 1)"},
      {R"({"intervalHours":500})", 200, R"("intervalHours": 168)"},
      {R"({"intervalHours":168,"channel":"beta"})", 200, R"("channel": "beta",)"},
      {R"({"channel":"Beta","autoCheck":true})", 400, ""},
      {R"({"channel":" stable"})", 400, ""},
      {R"({})", 200,
       "{\n  \"autoCheck\": false,\n  \"autoInstall\": false,\n  \"channel\": \"stable\",\n  \"intervalHours\": 12\n}"},
      {R"({"autoInstall":null,"other":1})", 200, R"("autoInstall": false)"},
      {R"({"intervalHours":-1})", 422, ""},
  };
  for (const auto& c : cases) {
    UpdateRoutes r;
    const auto file = r.dir() / "update-settings.json";
    test::write_file(file, R"({"autoCheck":false})");
    const auto res = r.call(http::Method::Put, "/api/update/settings", c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " → " << res.body;
    const std::string after = test::read_file(file);
    if (c.file_after.empty()) {
      EXPECT_EQ(after, R"({"autoCheck":false})") << c.body;
    } else {
      EXPECT_NE(after.find(c.file_after), std::string::npos) << c.body << " → " << after;
    }
    if (c.status == 400) {
      EXPECT_EQ(res.body, R"({"error":"choose Stable or Beta"})");
    }
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(res.body)["settings"], update::serialize_settings(update::load_settings(r.dir())));
    }
  }
}

TEST(UpdateApi, CheckRecordsAndAnswersAndInstallRefusesInOrder) {
  ReleaseService service;
  test::TestStateOptions phone;
  phone.phone_api_base = service.server.url() + "//";
  UpdateRoutes r(phone);
  auto res = r.call(http::Method::Post, "/api/update/install");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"error":"no update available — check first"})");

  service.status = 503;
  res = r.call(http::Method::Post, "/api/update/check");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"update check → 503 Service Unavailable"})");
  ASSERT_EQ(service.server.requests().size(), 1u);
  EXPECT_EQ(service.server.requests()[0].target,
            "/v1/companions/releases/latest?platform=linux&arch=x86_64&channel=stable&current=0.7.4");
  const std::string state_file = test::read_file(r.dir() / "update-state.json");
  EXPECT_TRUE(state_file.starts_with("{\n  \"lastCheckedAt\": ")) << state_file;
  EXPECT_NE(state_file.find(",\n  \"lastManifest\": null,\n  \"lastError\": \"update check → 503 Service Unavailable\",\n"
                            "  \"pendingVerify\": false,\n  \"pendingVersion\": null,\n  \"previousVersion\": null,\n"
                            "  \"verifyDeadline\": null,\n  \"suppressedVersion\": null,\n  \"lastResult\": null\n}"),
            std::string::npos)
      << state_file;
  EXPECT_FALSE(std::filesystem::exists(r.dir() / "update-state.json.tmp"));

  // An unsigned newer release is found, shown and refused.
  service.status = 200;
  service.body = R"({"version":"0.7.5","artifact":{"url":"u","sha256":")" + kDigest + R"(","size":1}})";
  res = r.call(http::Method::Post, "/api/update/check");
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["manifest"]["version"], "0.7.5");
  EXPECT_EQ(body["summary"]["updateAvailable"], true);
  EXPECT_EQ(body["summary"]["installBlockReason"], std::string(update::kUnsigned));
  EXPECT_FALSE(body["summary"].contains("lastError"));
  res = r.call(http::Method::Post, "/api/update/install");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(nlohmann::json::parse(res.body)["error"], std::string(update::kUnsigned));

  // Marked unavailable by the service: nothing to install.
  service.body = R"({"version":"0.7.5","updateAvailable":false})";
  r.call(http::Method::Post, "/api/update/check");
  res = r.call(http::Method::Post, "/api/update/install");
  EXPECT_EQ(res.body, R"({"error":"no update available — check first"})");

  // Without a backup beside the running program nothing is touched.
  res = r.call(http::Method::Post, "/api/update/rollback");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(nlohmann::json::parse(res.body)["error"].get<std::string>().starts_with("no previous binary at ")) << res.body;
}

// ---------------------------------------------------------------- downloads

namespace {

// An artifact host serving `files` by path.
struct ArtifactHost {
  test::StandIn server;
  std::map<std::string, std::string> files;
  ArtifactHost() {
    server.get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server.start();
  }
  std::string url(const std::string& path) const { return server.url() + path; }
};

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

audio::DownloadLimits quick_limits() {
  audio::DownloadLimits l;
  l.connect_timeout = std::chrono::seconds(2);
  l.idle_timeout = std::chrono::seconds(1);
  return l;
}

}  // namespace

TEST(UpdateDownload, StagesOnlyAFileOfTheManifestsSizeAndDigest) {
  ArtifactHost host;
  const std::string body = "0123456789";
  host.files["/a"] = body;
  host.files["/empty"] = "";
  host.files["/long"] = body + body;
  const std::string digest = crypto::sha256_hex(body);
  test::TempDir tmp;
  const auto target = tmp / "quillfen";

  struct Case {
    std::string path, sha256;
    std::uint64_t size;
    std::string error;  // empty: staged
  } cases[] = {
      {"/a", digest, 10, ""},
      {"/a", ascii::uppered(digest), 10, ""},
      {"/empty", crypto::sha256_hex(""), 0, ""},
      {"/a", digest, 11, "downloaded 10 bytes, manifest says 11"},
      {"/a", std::string(64, '0'), 10, "sha256 mismatch: expected " + std::string(64, '0') + ", got " + digest},
      {"/a", digest.substr(1), 10, "sha256 mismatch: expected " + digest.substr(1) + ", got " + digest},
      {"/a", digest + "0", 10, "sha256 mismatch: expected " + digest + "0, got " + digest},
      {"/a", " " + digest, 10, "sha256 mismatch: expected  " + digest + ", got " + digest},
      {"/long", crypto::sha256_hex(body + body), 10, "downloaded 11 bytes, manifest says 10"},
      {"/missing", digest, 10, "download failed: 404 Not Found"},
  };
  for (const auto& c : cases) {
    const std::string err = error_text([&] {
      EXPECT_EQ(update::download_artifact(host.url(c.path), c.sha256, c.size, target, quick_limits()),
                tmp / "quillfen.update-download");
    });
    if (c.error.empty()) {
      EXPECT_EQ(err, "no error") << c.path << " " << c.sha256;
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"quillfen.update-download"});
      std::filesystem::remove(tmp / "quillfen.update-download");
    } else {
      EXPECT_EQ(err, c.error) << c.path << " " << c.sha256;
      EXPECT_TRUE(names_in(tmp.path()).empty()) << c.path << " " << c.sha256;
    }
  }
}

TEST(UpdateDownload, TransportFailuresNameTheirStage) {
  test::TempDir tmp;
  {
    test::RawPeer silent("", /*hold_open=*/true);
    const std::string err =
        error_text([&] { update::download_artifact(silent.url() + "/a", kDigest, 10, tmp / "x", quick_limits()); });
    EXPECT_TRUE(err.starts_with("downloading update artifact: ")) << err;
  }
  {
    test::RawPeer stalls("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", /*hold_open=*/true);
    const std::string err =
        error_text([&] { update::download_artifact(stalls.url() + "/a", kDigest, 10, tmp / "x", quick_limits()); });
    EXPECT_TRUE(err.starts_with("reading update artifact body: ")) << err;
  }
  EXPECT_TRUE(names_in(tmp.path()).empty());
  EXPECT_TRUE(error_text([&] { update::download_artifact("not a url", kDigest, 10, tmp / "x", quick_limits()); })
                  .starts_with("downloading update artifact"));
}

TEST(UpdateDownload, FetchesKnownSignedHelpersAndKeepsNothingOnAFailure) {
  const test::SigningKey key;
  ArtifactHost host;
  host.files["/speech"] = "speech!";
  host.files["/whisper"] = "whisper!";
  test::TempDir tmp;
  auto helper = [&](const std::string& name, const std::string& path, const std::string& body, bool sign = true) {
    HelperArtifact h{name, host.url(path), crypto::sha256_hex(body), body.size(), std::nullopt};
    if (sign) {
      h.signature = ArtifactSignature{
          "quillfen-2026", key.sign(update::helper_message("linux", "x86_64", "0.7.5", name, h.sha256))};
    }
    return h;
  };

  // Names that are not byte for byte known are never fetched.
  std::vector<HelperArtifact> list = {helper("quillfen-speech.exe", "/none", "x"), helper("Quillfen-Speech", "/none", "x"),
                                      helper("quillfen-speech", "/speech", "speech!"),
                                      helper("quillfen-whisper", "/whisper", "whisper!")};
  auto got = update::fetch_artifact(list, "0.7.5", tmp.path(), key.trust(), quick_limits());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (update::FetchedHelper{"quillfen-speech", tmp / "quillfen-speech.update-download"}));
  EXPECT_EQ(got[1], (update::FetchedHelper{"quillfen-whisper", tmp / "quillfen-whisper.update-download"}));
  EXPECT_EQ(os::read_file(got[1].staged), "whisper!");
  for (const auto& g : got) std::filesystem::remove(g.staged);

  // A later helper's fault discards the earlier one; an unsigned helper is
  // refused before anything is asked for it.
  const auto before = host.server.requests().size();
  list = {helper("quillfen-speech", "/speech", "speech!"), helper("quillfen-whisper", "/whisper", "whisper!", false)};
  EXPECT_EQ(error_text([&] { update::fetch_artifact(list, "0.7.5", tmp.path(), key.trust(), quick_limits()); }),
            "release artifact is unsigned");
  EXPECT_EQ(host.server.requests().size(), before + 1);
  EXPECT_TRUE(names_in(tmp.path()).empty());

  list = {helper("quillfen-speech", "/gone", "speech!")};
  try {
    update::fetch_artifact(list, "0.7.5", tmp.path(), key.trust(), quick_limits());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"downloading quillfen-speech", "download failed: 404 Not Found"}));
  }
  EXPECT_TRUE(names_in(tmp.path()).empty());
  EXPECT_TRUE(update::fetch_artifact({}, "0.7.5", tmp.path(), key.trust()).empty());
}

TEST(UpdateDownload, SavingGivesTheStagedFileTheTargetsMode) {
  test::TempDir tmp;
  auto mode_of = [](const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::all);
  };
  os::write_file_atomic(tmp / "quillfen-speech.update-download", "new", 0600);
  EXPECT_EQ(update::save_download(tmp / "quillfen-speech"), tmp / "quillfen-speech.update-download");
  EXPECT_EQ(mode_of(tmp / "quillfen-speech.update-download"), 0755u);

  os::write_file_atomic(tmp / "tool", "old", 0700);
  os::write_file_atomic(tmp / "tool.update-download", "new", 0644);
  update::save_download(tmp / "tool");
  EXPECT_EQ(mode_of(tmp / "tool.update-download"), 0700u);

  EXPECT_EQ(error_text([&] { update::save_download(tmp / "absent"); }),
            "writing " + (tmp / "absent.update-download").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(update::staged_path("/x/quillfen.exe"), "/x/quillfen.update-download");
  EXPECT_EQ(update::backup_path("/x/quillfen"), "/x/quillfen.previous");
}

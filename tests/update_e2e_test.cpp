// The update status of served daemons: which key and version each program
// was built with decides what the same saved release means.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "update.h"

using namespace quillfen;

namespace {

const std::string kDigest(64, 'c');

// A 0.7.5 release for this build signed with the build's release test key,
// with the helper `quillfen-speech` signed or not.
update::ReleaseManifest test_key_release(bool helper_signed) {
  const test::SigningKey key{std::filesystem::path(QUILLFEN_RELEASE_TEST_KEY)};
  update::ReleaseManifest m;
  m.version = "0.7.5";
  update::Artifact a{"http://127.0.0.1:9/quillfen", kDigest, 7, std::nullopt, {}};
  a.signature = update::ArtifactSignature{"quillfen-test",
                                          key.sign(update::release_message("linux", "x86_64", "0.7.5", kDigest))};
  update::HelperArtifact h{"quillfen-speech", "http://127.0.0.1:9/speech", kDigest, 7, std::nullopt};
  if (helper_signed) {
    h.signature = update::ArtifactSignature{
        "quillfen-test", key.sign(update::helper_message("linux", "x86_64", "0.7.5", "quillfen-speech", kDigest))};
  }
  a.helpers.push_back(h);
  m.artifact = a;
  return m;
}

nlohmann::json summary(test::ServedDaemon& d) {
  auto res = d.client().Get("/api/update/status");
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body)["summary"];
}

void save_release(const std::filesystem::path& data, const update::ReleaseManifest& m, bool pending = false) {
  update::modify_state(data, [&](update::UpdateState& s) {
    s.last_manifest = m;
    s.pending_verify = pending;
  });
}

}  // namespace

TEST(UpdateServe, AFreshDaemonShowsOnlyItsVersion) {
  test::TempDir tmp;
  test::ServedDaemon d(QUILLFEN_BINARY, tmp / "data");
  auto res = d.client().Get("/api/update/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            R"({"manifest":null,"settings":{"autoCheck":false,"autoInstall":false,"channel":"stable","intervalHours":12},)"
            R"("summary":{"currentVersion":"0.7.4","installBlockReason":null,"lastResult":null,"mandatory":false,)"
            R"("pendingVerify":false,"rollbackAvailable":false,"updateAvailable":false}})");
}

TEST(UpdateServe, EachProgramJudgesTheSavedReleaseByItsOwnKeyAndVersion) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  save_release(data, test_key_release(true));

  test::ServedDaemon testkey(QUILLFEN_TESTKEY_BINARY, data);
  auto s = summary(testkey);
  EXPECT_EQ(s["currentVersion"], "0.7.4");
  EXPECT_EQ(s["latestVersion"], "0.7.5");
  EXPECT_EQ(s["updateAvailable"], true);
  EXPECT_EQ(s["installBlockReason"], nullptr) << s;

  save_release(data, test_key_release(false));
  EXPECT_EQ(summary(testkey)["installBlockReason"], std::string(update::kUnsigned));
  save_release(data, test_key_release(false), /*pending=*/true);
  EXPECT_EQ(summary(testkey)["installBlockReason"], std::string(update::kPendingRestart));
  testkey.stop();

  save_release(data, test_key_release(true));
  {
    // The maker's key did not sign it.
    test::ServedDaemon maker(QUILLFEN_BINARY, data);
    s = summary(maker);
    EXPECT_EQ(s["updateAvailable"], true);
    EXPECT_EQ(s["installBlockReason"], std::string(update::kUnsigned));
  }
  {
    // The release is this program's own version.
    test::ServedDaemon next(QUILLFEN_NEXT_BINARY, data);
    s = summary(next);
    EXPECT_EQ(s["currentVersion"], "0.7.5");
    EXPECT_EQ(s["updateAvailable"], false);
    EXPECT_EQ(s["installBlockReason"], std::string(update::kNotNewer));
  }
}

// The update status of served daemons: which key and version each program
// was built with decides what the same saved release means.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/signing.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "update.h"

using namespace quillfen;

namespace {

// Saves a hand-made release into a data folder's update state, serves differently built programs
// over that folder, and compares what each reports on the status route. Served starts a daemon and
// keeps the HTTP client through which summary() and csrf_of() ask it. The last test instead points
// the daemon at a local release service, so the check and install routes meet replies the test
// chooses.
const std::string kDigest(64, 'c');

// A 0.7.5 release for this build signed with the build's release test key,
// with the helper `quillfen-speech` signed or not.
update::ReleaseManifest test_key_release(bool helper_signed) {
  const test::SigningKey key{std::filesystem::path(QUILLFEN_RELEASE_TEST_KEY)};
  update::ReleaseManifest m;
  m.version = "0.7.5";
  update::Artifact a{"http://127.0.0.1:9/quillfen", kDigest, 7, std::nullopt, {}};
  // The signed message covers platform, architecture, version and digest, so the version given
  // here has to match m.version. The helper's message below adds the helper's name.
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

// `program serve` in phone mode over `data`, answering on loopback.
class Served {
 public:
  Served(const std::filesystem::path& program, const std::filesystem::path& data)
      : port_(test::free_port()),
        daemon_({"--device", "http://127.0.0.1:9", "--listen", listen(), "serve"}, data, {"QUILLFEN_DEVICE_TOKEN=t"},
                program),
        client_("127.0.0.1", port_) {
    // Waiting for the daemon to print its own address keeps the first request from racing the
    // listener.
    ready_ = daemon_.wait_for_output(" dashboard address=" + listen());
  }
  bool ready() const { return ready_; }
  httplib::Client& client() { return client_; }
  std::string listen() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Members are initialised in declaration order and listen() reads port_ while daemon_ is being
  // built, so port_ must stay first.
  int port_;
  test::Daemon daemon_;
  httplib::Client client_;
  bool ready_ = false;
};

// A failed request yields a null JSON value, on which a lookup such as s["latestVersion"] gives
// null, so the comparisons with real values fail without throwing.
nlohmann::json summary(Served& d) {
  auto res = d.client().Get("/api/update/status");
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body)["summary"];
}

// Both fields are written on every call, so a call without `pending` also clears a flag set by an
// earlier one.
void save_release(const std::filesystem::path& data, const update::ReleaseManifest& m, bool pending = false) {
  update::modify_state(data, [&](update::UpdateState& s) {
    s.last_manifest = m;
    s.pending_verify = pending;
  });
}

}  // namespace

TEST(UpdateServe, AFreshDaemonShowsOnlyItsVersion) {
  test::TempDir tmp;
  Served d(QUILLFEN_BINARY, tmp / "data");
  ASSERT_TRUE(d.ready());
  auto res = d.client().Get("/api/update/status");
  ASSERT_TRUE(res);
  // Comparing the whole body pins the explicit nulls and also the absence of latestVersion while
  // no release is saved.
  EXPECT_EQ(res->body,
            R"({"manifest":null,"settings":{"autoCheck":false,"autoInstall":false,"channel":"stable","intervalHours":12},)"
            R"("summary":{"currentVersion":"0.7.4","installBlockReason":null,"lastResult":null,"mandatory":false,)"
            R"("pendingVerify":false,"rollbackAvailable":false,"updateAvailable":false}})");
}

TEST(UpdateServe, EachProgramJudgesTheSavedReleaseByItsOwnKeyAndVersion) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  save_release(data, test_key_release(true));

  nlohmann::json s;
  {
  Served testkey(QUILLFEN_TESTKEY_BINARY, data);
  ASSERT_TRUE(testkey.ready());
  s = summary(testkey);
  EXPECT_EQ(s["currentVersion"], "0.7.4");
  EXPECT_EQ(s["latestVersion"], "0.7.5");
  EXPECT_EQ(s["updateAvailable"], true);
  EXPECT_EQ(s["installBlockReason"], nullptr) << s;

  // The state changes under the running daemon, and the next status request has to show it without
  // a restart.
  save_release(data, test_key_release(false));
  EXPECT_EQ(summary(testkey)["installBlockReason"], std::string(update::kUnsigned));
  // Two reasons apply now, an unsigned helper and a pending update; the pending one is reported.
  save_release(data, test_key_release(false), /*pending=*/true);
  EXPECT_EQ(summary(testkey)["installBlockReason"], std::string(update::kPendingRestart));
  }

  save_release(data, test_key_release(true));
  {
    // The maker's key did not sign it.
    Served maker(QUILLFEN_BINARY, data);
    s = summary(maker);
    EXPECT_EQ(s["updateAvailable"], true);
    EXPECT_EQ(s["installBlockReason"], std::string(update::kUnsigned));
  }
  {
    // The release is this program's own version.
    Served next(QUILLFEN_NEXT_BINARY, data);
    s = summary(next);
    EXPECT_EQ(s["currentVersion"], "0.7.5");
    EXPECT_EQ(s["updateAvailable"], false);
    EXPECT_EQ(s["installBlockReason"], std::string(update::kNotNewer));
  }
}

namespace {

// Reads the token that the write routes are sent from the dashboard page: 11 is the length of the
// searched text and 64 that of the token. Gives an empty string if the page or the attribute is
// not found.
std::string csrf_of(Served& d) {
  auto r = d.client().Get("/");
  if (!r) return "";
  const auto at = r->body.find("data-csrf=\"");
  return at == std::string::npos ? "" : r->body.substr(at + 11, 64);
}

}  // namespace

TEST(UpdateServe, ACheckGoesToTheSettingsServiceAndAnInstallPastTheGateIsNotBuilt) {
  test::StandIn service;
  int status = 503;
  std::string body;
  // The handler holds references to `status` and `body`, so changing them between requests changes
  // the next reply.
  service.get("/v1/companions/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  service.start();
  test::TempDir tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data);
  // The base ends in two slashes, yet the request target expected below has a single leading one:
  // trailing slashes must be trimmed before the path is joined on.
  test::write_file(data / "settings.json", nlohmann::json{{"api_base", service.url() + "//"}}.dump());

  Served d(QUILLFEN_TESTKEY_BINARY, data);
  ASSERT_TRUE(d.ready());
  const httplib::Headers write{{"x-tavro-csrf", csrf_of(d)}};
  auto r = d.client().Post("/api/update/check", write, "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"update check → 503 Service Unavailable"})");
  const auto asked = service.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/v1/companions/releases/latest?platform=linux&arch=x86_64&channel=stable&current=0.7.4");
  EXPECT_EQ(asked[0].header("authorization"), "");
  EXPECT_FALSE(std::filesystem::exists(data / "update-state.json.tmp"));
  // A failed check is kept in the state file as well as returned to the caller.
  EXPECT_EQ(update::load_state(data).last_error, "update check → 503 Service Unavailable");

  status = 200;
  // Signed with the key this build accepts, helper included, so no block reason is left and the
  // install route gets as far as the download.
  body = json::write(test_key_release(true));
  r = d.client().Post("/api/update/check", write, "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(nlohmann::json::parse(r->body)["summary"]["installBlockReason"], nullptr) << r->body;
  r = d.client().Post("/api/update/install", write, "", "application/json");
  ASSERT_TRUE(r);
  // The release's files are not served: the install ends at the download
  // and the program in place stays.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"downloading update artifact"})");
  EXPECT_FALSE(update::load_state(data).pending_verify);
}

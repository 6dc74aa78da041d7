// GET and PUT /api/proxy/settings through the real router and server on
// loopback, against the real data directory.
#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api.h"
#include "platform/http_server.h"
#include "platform/os.h"
#include "proxy.h"
#include "support/test_state.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// Compared byte for byte with the route's answers, so member order and the lack of spaces count.
// It is also the template that defaults_with() edits, so the pieces the tests name must stay
// spelled as they are here.
constexpr std::string_view kDefaults =
    R"({"enabled":true,"connectTimeoutMs":1200,"readIdleTimeoutMs":15000,"retryCount":2,"retryBackoffMs":300,)"
    R"("holdHours":24,"maxAgeHours":168,"diskBudgetBytes":10737418240,)"
    R"("prefetch":{"upNext":true,"playlists":true,"downloadRules":true},"prefetchPlaylistIds":[],"overrides":{}})";

// Each test builds its own rig, so a policy stored by one test goes through a different state and
// server from the next.
class SettingsRig {
 public:
  SettingsRig() {
    server_ = std::make_unique<http::Server>(api::build_router(*ts_, "127.0.0.1"));
    // Port 0 lets the system pick a free port; client() asks the server which one it got.
    server_->bind("127.0.0.1:0");
    server_->start();
  }
  ~SettingsRig() {
    ts_->proxy->stop();
    server_->stop();
  }

  httplib::Result get() const { return client().Get("/api/proxy/settings"); }
  httplib::Result put(const std::string& body, const std::string& type = "application/json",
                      bool with_token = true) const {
    httplib::Headers headers;
    // Without the token the header is left out altogether rather than sent empty.
    if (with_token) headers.emplace("x-tavro-csrf", *ts_->csrf_token);
    return client().Put("/api/proxy/settings", headers, body, type.c_str());
  }
  fs::path file() const { return ts_.data_dir() / proxy::kSettingsFile; }

 private:
  // A new client for each request, so no connection or header carries over from one call to the
  // next.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(60, 0);
    return c;
  }
  // Declared before server_, so it is built first and destroyed last: the router made from this
  // state never outlives it.
  mutable test::TestState ts_;
  std::unique_ptr<http::Server> server_;
};

// The defaults with one piece of text replaced by another.
std::string defaults_with(std::string_view from, std::string_view to) {
  std::string text(kDefaults);
  const auto at = text.find(from);
  // A piece that is not in the defaults throws, so a case cannot quietly send the unedited policy.
  if (at == std::string::npos) throw std::logic_error(std::string(from));
  // Only the first match is replaced; an empty `to` removes the piece, which is how a member is
  // made missing.
  return text.replace(at, from.size(), to);
}

}  // namespace

TEST(ProxySettingsRoute, ReadsDefaultsThenStoresAndEchoesAWholePolicy) {
  SettingsRig rig;
  auto res = rig.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, kDefaults);
  // Reading answers with the defaults without writing them to disk.
  EXPECT_FALSE(fs::exists(rig.file()));

  res = rig.put(std::string(kDefaults));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, kDefaults);
  ASSERT_TRUE(fs::exists(rig.file()));
  EXPECT_EQ(rig.get()->body, kDefaults);

  // The record as read goes back out: an absent idle time-out reads 15000,
  // absent ids read [], a member the record lacks is dropped everywhere.
  const std::string changed = defaults_with(R"("retryCount":2)", R"("retryCount":5)");
  // substr(1) drops the opening brace of `changed`, so the text begins
  // {"extra":{"x":1},"enabled":true, and goes on as before.
  std::string sparse = R"({"extra":{"x":1},)" + changed.substr(1);
  // Each piece carries one comma, the first its trailing one and the second its leading one, so
  // the text is still valid JSON once both are cut.
  for (std::string_view gone : {R"("readIdleTimeoutMs":15000,)", R"(,"prefetchPlaylistIds":[])"}) {
    sparse.erase(sparse.find(gone), gone.size());
  }
  // A +json subtype with a charset parameter is accepted as JSON, unlike the text/plain case in
  // the refusals test.
  res = rig.put(sparse, "application/merge-patch+json; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, changed);
  EXPECT_EQ(rig.get()->body, changed);
  const std::string stored = os::read_file(rig.file());
  EXPECT_EQ(stored.find("extra"), std::string::npos) << stored;
  // The file is spaced after the colon, unlike the compact answer, and holds the filled-in default
  // although the request left it out.
  EXPECT_NE(stored.find("\"readIdleTimeoutMs\": 15000"), std::string::npos) << stored;
}

TEST(ProxySettingsRoute, RefusalsLeaveTheStoredPolicyAsItWas) {
  SettingsRig rig;
  // Twelve hours instead of the default 24, so a refusal that reset the policy to the defaults
  // would show as well as one that stored the refused body.
  const std::string saved = defaults_with(R"("holdHours":24)", R"("holdHours":12)");
  ASSERT_EQ(rig.put(saved)->status, 200);
  const std::string file_before = os::read_file(rig.file());

  struct Case {
    std::string body;
    std::string type;
    bool with_token;
    int status;
    std::string answer;  // exact, or the start of a plain-text answer
  };
  // Values of the right type but out of bounds get 400 with a JSON error, such as 100 against
  // 200..10000. Text that does not parse, including a second {} after a whole object, gets 400 in
  // plain text. A missing member or a string for a number parses but does not fit, and gets 422.
  const Case cases[] = {
      // The guard runs before the body is read.
      {"{oops", "application/json", false, 403, R"({"detail":"missing or wrong X-Tavro-CSRF header","error":"csrf"})"},
      {defaults_with(R"("retryCount":2)", R"("retryCount":9)"), "application/json", true, 400, R"({"error":"invalid retry policy"})"},
      {defaults_with(R"("connectTimeoutMs":1200)", R"("connectTimeoutMs":100)"), "application/json", true, 400,
       R"({"error":"connectTimeoutMs must be 200..10000"})"},
      {defaults_with(R"("overrides":{})", R"("overrides":{"a":{"mode":"sometimes"}})"), "application/json", true, 400,
       R"({"error":"invalid override mode"})"},
      {std::string(kDefaults), "text/plain", true, 415, "Expected request with `Content-Type: application/json`"},
      {"{oops", "application/json", true, 400, "Failed to parse the request body as JSON: "},
      {defaults_with(R"("overrides":{}})", R"("overrides":{}}{})"), "application/json", true, 400, "Failed to parse the request body as JSON: "},
      {defaults_with(R"("enabled":true,)", ""), "application/json", true, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {defaults_with(R"("retryCount":2)", R"("retryCount":"2")"), "application/json", true, 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto res = rig.put(c.body, c.type, c.with_token);
    ASSERT_TRUE(res) << c.answer;
    EXPECT_EQ(res->status, c.status) << c.body.substr(0, 80);
    // JSON answers are compared whole; plain-text ones only by their start, as more detail may
    // follow it.
    if (c.answer.starts_with("{")) {
      EXPECT_EQ(res->body, c.answer);
    } else {
      EXPECT_TRUE(res->body.starts_with(c.answer)) << res->body;
    }
    // Checked after each case, so a failure points at the request that changed the policy.
    EXPECT_EQ(rig.get()->body, saved);
  }
  // The table matches only the start of the 422 text, so the name of the missing member is looked
  // for here.
  EXPECT_NE(rig.put(defaults_with(R"("enabled":true,)", ""))->body.find("enabled"), std::string::npos);
  EXPECT_EQ(os::read_file(rig.file()), file_before);
}

TEST(ProxySettingsRoute, AFailedWriteNamesTheFile) {
  SettingsRig rig;
  // A folder where the temporary file goes makes the write fail.
  fs::create_directory(rig.file().string() + ".tmp");
  auto res = rig.put(std::string(kDefaults));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(res->body.starts_with(R"({"error":"proxy-settings.json: )")) << res->body;
  EXPECT_FALSE(fs::exists(rig.file()));
  EXPECT_EQ(rig.get()->body, kDefaults);
}

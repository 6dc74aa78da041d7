// The processed result of a cache entry: found under any id the same audio
// is known by, and only when it was made from exactly that audio.
#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy.h"
#include "proxy/result.h"
#include "spool.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');

proxy::CacheMeta meta_for(std::string id, std::vector<std::string> aliases = {}, std::string sha = kHash,
                          std::uint64_t size = 4) {
  proxy::CacheMeta m;
  m.episode_id = std::move(id);
  m.source_url = "https://h/a.mp3";
  m.sha256 = std::move(sha);
  m.size = size;
  m.fetched_at = 100;
  m.last_fetch_at = 100;
  m.aliases = std::move(aliases);
  return m;
}

void put_entry(const AppState& state, const proxy::CacheMeta& m) {
  const fs::path base = proxy::cache_base_path(state, m.episode_id);
  fs::create_directories(base.parent_path());
  test::write_file(proxy::with_extension(base, "audio"), std::string(m.size, 'x'));
  proxy::write_cache_meta(base, m);
}

// A finished job of `episode_id` whose stored result names `sha` (none:
// no hash stored).
void store_result(AppState& state, const std::string& episode_id, std::optional<std::string> sha) {
  state.spool.with([&](Spool& s) {
    const auto id = spool::enqueue(s, episode_id, "t");
    s.db().exec(fmt::format("UPDATE jobs SET cues='[]', audio_sha256={} WHERE id={}",
                            sha ? "'" + *sha + "'" : std::string("NULL"), id));
  });
}

}  // namespace

TEST(ProxyResult, CandidateIds) {
  const proxy::CacheMeta m = meta_for("e", {"", "r", "x", "e", "y"});
  const std::vector<proxy::CacheEntry> listing = {
      {"/p/1", meta_for("e", {"x"})},                  // the entry itself adds nothing new
      {"/p/2", meta_for("twin", {"t1", "r", "t2"})},   // same audio under other ids
      {"/p/3", meta_for("bigger", {"b1"}, kHash, 5)},  // same hash, another size
      {"/p/4", meta_for("other", {}, kOtherHash)},
  };
  EXPECT_EQ(proxy::result_candidate_ids("r", m, listing),
            (std::vector<std::string>{"r", "e", "x", "y", "twin", "t1", "t2"}));
  // No episode id and no listing: the requested id and the aliases.
  EXPECT_EQ(proxy::result_candidate_ids("r", meta_for("", {"a"}), {}), (std::vector<std::string>{"r", "a"}));

  std::vector<std::string> ids;
  for (const char* id : {"a", "", "b", "a", "A"}) proxy::push_unique_id(ids, id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "A"}));
}

TEST(ProxyResult, LocalResultOnlyForTheSameAudio) {
  test::TestState ts;  // phone mode: the account is never asked
  const proxy::CacheMeta entry = meta_for("stored", {"alias"});
  put_entry(*ts, entry);
  put_entry(*ts, meta_for("twin"));

  // Nothing anywhere: the entry's own id, or the requested one without it.
  auto found = proxy::episode_result(*ts, "asked", entry);
  EXPECT_FALSE(found.local || found.account);
  EXPECT_EQ(found.episode_id, "stored");
  EXPECT_EQ(proxy::episode_result(*ts, "asked", meta_for("")).episode_id, "asked");

  // Results of other audio, or of unknown audio, are never used.
  store_result(*ts, "asked", kOtherHash);
  store_result(*ts, "stored", std::nullopt);
  found = proxy::episode_result(*ts, "asked", entry);
  EXPECT_FALSE(found.local);

  // A result under an entry of the same audio and size is found for this one.
  store_result(*ts, "twin", kHash);
  found = proxy::episode_result(*ts, "asked", entry);
  ASSERT_TRUE(found.local);
  EXPECT_EQ(found.local->audio_sha256, kHash);
  EXPECT_EQ(found.episode_id, "twin");
  EXPECT_FALSE(found.account);

  // The entry's own alias comes before the twin.
  store_result(*ts, "alias", kHash);
  EXPECT_EQ(proxy::episode_result(*ts, "asked", entry).episode_id, "alias");
}

TEST(ProxyResult, AccountCopyAskedForTheFirstSixIdsOnly) {
  test::StandIn account;
  std::map<std::string, nlohmann::json> docs;
  account.get("/v1/companions/results/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    auto it = docs.find(req.matches[1]);
    if (it == docs.end()) {
      res.status = 404;
      return;
    }
    if (it->second.is_null()) {
      res.status = 500;
      return;
    }
    res.set_content(it->second.dump(), "application/json");
  });
  account.start();
  test::TestStateOptions options;
  options.account_api_base = account.url();
  test::TestState ts(options);

  const proxy::CacheMeta entry = meta_for("e1", {"e2", "e3", "e4", "e5", "e6", "e7"});
  put_entry(*ts, entry);
  auto asked = [&] {
    std::vector<std::string> paths;
    for (const auto& r : account.requests()) paths.push_back(r.path.substr(r.path.rfind('/') + 1));
    return paths;
  };

  // Seven candidates, none known: exactly the first six, in order, each
  // with the entry's hash.
  auto found = proxy::episode_result(*ts, "e1", entry);
  EXPECT_FALSE(found.local || found.account);
  EXPECT_EQ(asked(), (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6"}));
  EXPECT_EQ(account.requests().front().query, "audioSha256=" + kHash);

  // Documents that do not name this audio, and a failing answer, are passed
  // over; the next id is asked.
  docs["e1"] = {{"cues", nlohmann::json::array()}};
  docs["e2"] = {{"audioSha256", 7}};
  docs["e3"] = {{"audioSha256", kOtherHash}};
  docs["e4"] = nullptr;
  docs["e5"] = nlohmann::json::array({kHash});
  docs["e6"] = {{"audioSha256", kHash}, {"cues", nlohmann::json::array()}};
  docs["e7"] = {{"audioSha256", kHash}};
  found = proxy::episode_result(*ts, "e1", entry);
  ASSERT_TRUE(found.account);
  EXPECT_EQ(*found.account, docs["e6"]);
  EXPECT_EQ(found.episode_id, "e6");
  EXPECT_FALSE(found.local);

  // A local match wins without asking the account.
  const auto before = account.requests().size();
  store_result(*ts, "e7", kHash);
  found = proxy::episode_result(*ts, "e1", entry);
  ASSERT_TRUE(found.local);
  EXPECT_EQ(found.episode_id, "e7");
  EXPECT_FALSE(found.account);
  EXPECT_EQ(account.requests().size(), before);
}

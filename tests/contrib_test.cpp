#include "contrib.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "spool/private_episodes.h"
#include "support/stand_in.h"
#include "support/test_state.h"

using namespace quillfen;

namespace {

struct Account {
  test::StandIn server;
  int feeds_status = 200;
  std::string feeds = R"({"privateFeeds":[
      {"subscriptionId":"sub","feedUrl":" https://f.ex/members ","privateAuth":{"scheme":"basic","username":"u","password":"p"}},
      {"subscriptionId":"open","feedUrl":"https://f.ex/open"}]})";
  Account() {
    server.get("/sync/settings", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"settings":{"privateFeeds":{"shareFingerprints":true,"shows":{"sub":{"shareTranscripts":true}}}}})",
                      "application/json");
    });
    server.get("/v1/(tavro|companions)/private-feeds", [this](const httplib::Request&, httplib::Response& res) {
      res.status = feeds_status;
      res.set_content(feeds, "application/json");
    });
    server.start();
  }
};

void add_row(const AppState& state, const std::string& id, const std::string& subscription) {
  spool::PrivateEpisode row;
  row.episode_id = id;
  row.subscription_id = subscription;
  row.feed_host = "f.ex";
  row.enclosure_url = "https://cdn.f.ex/" + id + ".mp3";
  state.spool.with([&](Spool& s) { spool::upsert_private_episode(s, row); });
}

}  // namespace

TEST(PrivateFeedContext, ValuesAndPolicyOfAPrivateEpisode) {
  Account account;
  test::TestStateOptions o;
  o.account_api_base = account.server.url();
  test::TestState st(o);
  add_row(*st, "feed.a", "sub");
  add_row(*st, "feed.b", "open");
  add_row(*st, "feed.c", "unlisted");
  private_feeds::PrivateFeedCache cache;

  const auto a = contrib::private_feed_context(*st, "feed.a", cache);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->subscription_id, "sub");
  EXPECT_EQ(a->private_values,
            (std::vector<std::string>{"https://cdn.f.ex/feed.a.mp3", "https://f.ex/members", "Basic dTpw"}));
  EXPECT_TRUE(a->policy.share_fingerprints);
  EXPECT_EQ(a->policy.shows.at("sub").share_transcripts, true);

  EXPECT_EQ(contrib::private_feed_context(*st, "feed.b", cache)->private_values,
            (std::vector<std::string>{"https://cdn.f.ex/feed.b.mp3", "https://f.ex/open"}));
  EXPECT_EQ(contrib::private_feed_context(*st, "feed.c", cache)->private_values,
            std::vector<std::string>{"https://cdn.f.ex/feed.c.mp3"});

  // An episode without a row is not private, and costs no request.
  const std::size_t asked = account.server.requests().size();
  EXPECT_EQ(contrib::private_feed_context(*st, "episode-9", cache), std::nullopt);
  EXPECT_EQ(account.server.requests().size(), asked);

  // A listing that fails fails the context: nothing unchecked is shared.
  account.feeds_status = 503;
  private_feeds::PrivateFeedCache empty;
  EXPECT_THROW(contrib::private_feed_context(*st, "feed.a", empty), Error);
}

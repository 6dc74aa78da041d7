// The `jobs` and `devices` listings: cutting, columns, JSON rows, and the
// commands over a real spool and a stand-in account service.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "main_listings.h"
#include "support/stand_in.h"
#include "support/test_state.h"
#include "support/read_error.h"

using namespace quillfen;
using Json = nlohmann::json;

namespace {

Job job(std::int64_t id, std::string episode, std::string title, JobState state, double progress,
        std::optional<std::string> error = std::nullopt) {
  Job j;
  j.id = id;
  j.episode_id = std::move(episode);
  j.title = std::move(title);
  j.state = state;
  j.progress = progress;
  j.error = std::move(error);
  return j;
}

std::string error_of(const std::function<void()>& f) { return test::error_text(f, "(no error)"); }

}  // namespace

TEST(Listings, TruncateChars) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd…"},
      {"ééééé", 5, "ééééé"},
      {"éééééé", 5, "éééé…"},
      {"日本語テキスト", 4, "日本語…"},
      {"ab", 1, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(main::truncate_chars(c.text, c.max), c.expected) << c.text;
}

TEST(Listings, JobsTable) {
  const std::string header =
      "ID    STATE      PROG   EPISODE                  TITLE                            ERROR\n";
  EXPECT_EQ(main::jobs_table({}), header);

  std::string title40(40, 't'), title32(32, 'u'), episode30(30, 'e');
  auto table = main::jobs_table({
      job(1, "e1", title40, JobState::Queued, 0.456),
      job(22, episode30, title32, JobState::Working, 1.0, "boom: it broke"),
      job(1234567, "e3", "Ünïcödé", JobState::Failed, 0.0),
      job(4, "e4", "", JobState::Done, 0.999),
      job(5, "e5", "", JobState::Pending, 0.004),
  });
  std::vector<std::string> lines;
  for (std::size_t at = 0, next; (next = table.find('\n', at)) != std::string::npos; at = next + 1) {
    lines.push_back(table.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "1     Queued     46%    e1                       " + std::string(31, 't') + "… ");
  EXPECT_EQ(lines[2], "22    Working    100%   " + std::string(23, 'e') + "… " + title32 + " boom: it broke");
  EXPECT_EQ(lines[3], "1234567 Failed     0%     e3                       Ünïcödé                          ");
  EXPECT_EQ(lines[4], "4     Done       100%   e4                       " + std::string(32, ' ') + " ");
  EXPECT_EQ(lines[5], "5     Pending    0%     e5                       " + std::string(32, ' ') + " ");
}

TEST(Listings, DevicesTableAndJson) {
  device::AccountDevice full{"d1", "Kitchen", "ios", "phone", "live", {"transcripts", "playback"}};
  device::AccountDevice form_only{"d2", "Car", std::nullopt, "phone", "offline", {}};
  device::AccountDevice bare{"d3", std::string(30, 'n'), std::nullopt, std::nullopt, "live", {}};
  EXPECT_EQ(main::devices_table({full, form_only, bare}),
            "NAME                     PLATFORM/FORM      CONN       DEVICE ID\n"
            "Kitchen                  ios/phone          live       d1\n"
            "Car                      ?/phone            offline    d2\n" +
                std::string(30, 'n') + " ?/?                live       d3\n");
  EXPECT_EQ(main::devices_to_json({form_only}),
            R"([{"deviceId":"d2","name":"Car","platform":null,"formFactor":"phone","connection":"offline","capabilities":[]}])");
  EXPECT_EQ(main::devices_to_json({}), "[]");
}

TEST(Listings, JobsCommandOverTheSpool) {
  test::TestState t;
  EXPECT_EQ(main::jobs_command(*t, true), "[]\n");
  EXPECT_EQ(main::jobs_command(*t, false).find('\n'), main::jobs_command(*t, false).size() - 1);

  t->spool.with([](Spool& s) {
    spool::enqueue(s, "ep-1", "First");
    spool::enqueue(s, "ep-2", "Second");
  });
  Json rows = Json::parse(main::jobs_command(*t, true));
  ASSERT_EQ(rows.size(), 2u);
  // Parsing sorts the keys; the written order is checked on the text.
  std::string text = main::jobs_command(*t, true);
  std::size_t last = 0;
  for (const char* key : {"\"id\"", "\"episode_id\"", "\"title\"", "\"state\"", "\"progress\"", "\"attempts\"",
                          "\"engine\"", "\"error\"", "\"priority_rank\"", "\"why_queued\""}) {
    auto at = text.find(key, last);
    ASSERT_NE(at, std::string::npos) << key;
    last = at;
  }
  EXPECT_EQ(rows[0]["engine"], nullptr);
  EXPECT_EQ(rows[0]["state"], "queued");
  auto table = main::jobs_command(*t, false);
  EXPECT_NE(table.find("Queued     0%     ep-"), std::string::npos) << table;
}

TEST(Listings, DevicesCommand) {
  test::StandIn account;
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"devices":[{"deviceId":"d1","name":"Kitchen","formFactor":"phone","connection":"live"}]})",
                    "application/json");
  });
  account.start();
  test::TestStateOptions o;
  o.account_api_base = account.url();
  test::TestState t(o);
  EXPECT_EQ(main::devices_command(*t, false),
            "NAME                     PLATFORM/FORM      CONN       DEVICE ID\n"
            "Kitchen                  ?/phone            live       d1\n");
  EXPECT_EQ(main::devices_command(*t, true),
            R"([{"deviceId":"d1","name":"Kitchen","platform":null,"formFactor":"phone","connection":"live","capabilities":[]}])"
            "\n");
  EXPECT_EQ(account.requests().size(), 2u);

  test::TestState phone;
  EXPECT_EQ(error_of([&] { main::devices_command(*phone, false); }),
            "this needs account mode — this machine is paired to a phone. Pair an account instead: `quillfen pair "
            "--account`");
}

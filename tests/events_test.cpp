#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api.h"
#include "api/sse.h"
#include "events.h"
#include "platform/json.h"
#include "stats.h"
#include "support/test_state.h"
#include "update.h"

using namespace quillfen;
using events::Message;

namespace {

Message progress(double p) { return Message{events::Progress{"ep-1", "Ep \"one\"", "transcribing", p}}; }

// A snapshot with every optional member set, its objects nested three deep
// (queue.current), so that an order taken from anywhere but the record shows.
stats::TavroStats full_snapshot() {
  stats::SpoolFigures f;
  f.all_time.episodes_processed = 3;
  f.all_time.audio_minutes = 90;
  f.all_time.processing_minutes = 30;
  f.all_time.ad_minutes = 4.5;
  f.day.failed_jobs = 1;
  f.queue = {2, 1};
  f.usage = processing::Usage{10, 20, 30.5, 2, 400, 0.25};
  f.stages["transcription"] = f.usage;
  stats::HostSnapshot host = stats::startup_snapshot("box", "whisper");
  host.cpu.model = "cpu-model";
  host.load1 = 0.5;
  host.disk = {100, 200};
  update::UpdateStatus update;
  update.latest_version = "0.8.0";
  update.update_available = true;
  update.last_checked_at = 1700000000;
  auto s = stats::assemble_snapshot(f, {"whisper", "base.en", "cpu"}, std::move(host),
                                    stats::CurrentJob{"ep-1", "One", "transcribing", 0.5, 12}, std::move(update));
  s.generated_at = "2026-01-02T03:04:05Z";
  s.companion.started_at = "2026-01-02T03:00:00Z";
  s.companion.uptime_sec = 245;
  return s;
}

// Every key of a JSON text with its path, in the text's own order ("queue",
// "queue.current", "queue.current.episodeId", ...).
void collect_keys(const nlohmann::ordered_json& v, const std::string& at, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      out.push_back(at + k);
      collect_keys(e, at + k + ".", out);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) collect_keys(v[i], at + "[" + std::to_string(i) + "].", out);
  }
}

std::vector<std::string> keys_in_order(std::string_view text) {
  std::vector<std::string> out;
  collect_keys(nlohmann::ordered_json::parse(text), "", out);
  return out;
}

// The stats message's keys without its leading "kind" tag.
std::vector<std::string> stats_message_keys(const std::string& text) {
  auto keys = keys_in_order(text);
  EXPECT_FALSE(keys.empty());
  if (keys.empty()) return keys;
  EXPECT_EQ(keys.front(), "kind");
  keys.erase(keys.begin());
  return keys;
}

}  // namespace

TEST(EventBus, MessageJson) {
  EXPECT_EQ(events::to_json(Message{events::JobRemoved{42}}), R"({"kind":"job_removed","id":42})");
  EXPECT_EQ(events::to_json(progress(0.5)),
            R"({"kind":"progress","episodeId":"ep-1","title":"Ep \"one\"","stage":"transcribing","progress":0.5})");
  EXPECT_EQ(events::to_json(progress(1)),
            R"({"kind":"progress","episodeId":"ep-1","title":"Ep \"one\"","stage":"transcribing","progress":1.0})");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto text = events::to_json(progress(bad));
    EXPECT_TRUE(text.ends_with(R"("stage":"transcribing","progress":null})")) << text;
  }
}

// The stats message is the snapshot as GET /api/stats writes it, behind the
// "kind" tag: the same members in the same order at every level, and the
// snapshot's own values.
TEST(EventBus, StatsMessageIsTheSnapshotInItsRecordOrder) {
  auto snapshot = full_snapshot();
  auto message = [](const stats::TavroStats& s) {
    return events::to_json(Message{events::Stats{std::make_shared<const stats::TavroStats>(s)}});
  };
  const std::string route = stats::snapshot_to_json(snapshot);
  const std::string text = message(snapshot);
  EXPECT_EQ(text, R"({"kind":"stats",)" + route.substr(1));
  const auto keys = stats_message_keys(text);
  EXPECT_EQ(keys, keys_in_order(route));
  // Spot checks that the order is the record's, not the keys' byte order.
  const auto at = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  EXPECT_LT(at("schema"), at("generatedAt"));
  EXPECT_LT(at("companion.version"), at("companion.startedAt"));
  EXPECT_LT(at("host.os"), at("host.arch"));
  EXPECT_LT(at("queue.pending"), at("queue.current"));
  EXPECT_LT(at("queue.current.title"), at("queue.current.etaSec"));
  EXPECT_LT(at("stageUsage.transcription.inputTokens"), at("stageUsage.transcription.estimatedCostUsd"));
  EXPECT_LT(at("update.updateAvailable"), at("update.mandatory"));
  EXPECT_EQ(keys.back(), "update.pendingVerify");

  // Without update information neither has an "update" key.
  snapshot.update.reset();
  const std::string bare = message(snapshot);
  EXPECT_EQ(bare, R"({"kind":"stats",)" + stats::snapshot_to_json(snapshot).substr(1));
  EXPECT_EQ(bare.find("\"update\""), std::string::npos);
  // No snapshot at all: the tag alone.
  EXPECT_EQ(events::to_json(Message{events::Stats{}}), R"({"kind":"stats"})");
}

// The same comparison over the daemon's own roads: the statistics task's
// event and the statistics route, each building its own snapshot.
TEST(EventBus, StatsTaskEventAndStatsRouteShareTheirKeyOrder) {
  test::TestState ts;
  auto receiver = ts->events->subscribe();
  stats::StatsTaskOptions options;
  options.period = std::chrono::hours(1);  // the first snapshot goes out at once
  std::stop_source stop;
  std::thread task([&] { stats::stats_task(*ts, stop.get_token(), options); });
  std::stop_source wait;
  auto item = receiver.recv(wait.get_token(), std::chrono::seconds(60));
  stop.request_stop();
  task.join();
  ASSERT_TRUE(item);
  auto* message = std::get_if<Message>(&*item);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->kind(), events::Kind::Stats);

  const auto route = api::get_stats(*ts);
  ASSERT_EQ(route.status, 200);
  const auto keys = stats_message_keys(events::to_json(*message));
  EXPECT_EQ(keys, keys_in_order(route.body));
  EXPECT_NE(std::find(keys.begin(), keys.end(), "update.currentVersion"), keys.end());
}

TEST(EventBus, JobAndActivityMessagesCarryTheirRecords) {
  Job job;
  job.id = 7;
  job.episode_id = "e1";
  job.title = "Title";
  job.state = JobState::Working;
  job.progress = 0.25;
  job.attempts = 1;
  job.priority_rank = 2;
  EXPECT_EQ(events::to_json(Message{job}),
            R"({"kind":"job","id":7,"episode_id":"e1","title":"Title","state":"working","progress":0.25,)"
            R"("attempts":1,"engine":null,"error":null,"priority_rank":2,"why_queued":null})");

  // The activity message keeps both "kind" members: the tag, then the
  // event's own.
  Event ev;
  ev.id = 3;
  ev.at = 1700000000;
  ev.kind = "job_done";
  ev.episode_id = "e1";
  auto text = events::to_json(Message{ev});
  EXPECT_EQ(text,
            R"({"kind":"activity","id":3,"at":1700000000,"kind":"job_done","episode_id":"e1","title":null,)"
            R"("detail":null,"count":1})");
  // A reader that keeps the last of duplicate members sees the event's kind.
  EXPECT_EQ(json::parse(text).at("kind"), "job_done");
}

TEST(EventBus, SseEventNamesTheKind) {
  Job job;
  const std::pair<Message, std::string> cases[] = {
      {Message{Event{}}, "activity"},
      {Message{job}, "job"},
      {Message{events::JobRemoved{1}}, "job_removed"},
      {progress(0.1), "progress"},
      {Message{events::Stats{}}, "stats"},
  };
  for (const auto& [message, name] : cases) {
    auto sse = api::sse_event(message);
    EXPECT_EQ(sse.event, name);
    EXPECT_EQ(sse.data, events::to_json(message));
    EXPECT_TRUE(sse.data.starts_with(R"({"kind":")" + name + "\"")) << sse.data;
  }
}

TEST(EventBus, SubscribersSeeWhatIsSentAfterThey) {
  auto bus = events::new_bus();
  EXPECT_EQ(bus->receiver_count(), 0u);
  // Nobody listens yet: the message is dropped, without an error.
  EXPECT_EQ(bus->send(Message{events::JobRemoved{1}}), 0u);

  auto first = bus->subscribe();
  auto second = bus->subscribe();
  const std::stop_token no_stop;
  for (int64_t id = 2; id <= 5; ++id) EXPECT_EQ(bus->send(Message{events::JobRemoved{id}}), 2u);

  auto ids_of = [&](events::Receiver& r) {
    std::vector<int64_t> ids;
    while (auto got = r.try_recv()) {
      auto* m = std::get_if<Message>(&*got);
      if (!m) {
        ADD_FAILURE() << "unexpected lag";
        break;
      }
      ids.push_back(std::get<events::JobRemoved>(m->payload).id);
    }
    return ids;
  };
  EXPECT_EQ(ids_of(first), (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(ids_of(second), (std::vector<int64_t>{2, 3, 4, 5}));

  // A later subscriber starts from its own moment.
  auto late = bus->subscribe();
  bus->send(progress(0.9));
  auto got = late.recv(no_stop, std::chrono::milliseconds(1000));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Message>(*got).kind(), events::Kind::Progress);
  EXPECT_FALSE(late.try_recv());
}

TEST(EventBus, SlowReceiverLearnsHowManyItLost) {
  auto bus = events::new_bus();
  auto slow = bus->subscribe();
  const int64_t sent = events::kCapacity + 6;
  // Senders on several threads never wait for the slow receiver.
  std::vector<std::thread> senders;
  std::atomic<int64_t> next{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int64_t id; (id = next++) < sent;) bus->send(Message{events::JobRemoved{id}});
    });
  }
  for (auto& t : senders) t.join();

  auto got = slow.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(*got));
  EXPECT_EQ(std::get<runtime::Lagged>(*got).missed, 6u);
  size_t kept = 0;
  while (auto m = slow.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<Message>(*m));
    ++kept;
  }
  EXPECT_EQ(kept, events::kCapacity);
}

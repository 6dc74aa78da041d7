#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/sse.h"
#include "events.h"
#include "platform/json.h"

using namespace quillfen;
using events::Message;

namespace {

Message progress(double p) { return Message{events::Progress{"ep-1", "Ep \"one\"", "transcribing", p}}; }

nlohmann::json full_snapshot() {
  // Built as a value, so its keys are in byte order: the message must put
  // them in the stream's order regardless.
  return nlohmann::json{{"schema", 3},
                        {"generatedAt", "2026-01-02T03:04:05Z"},
                        {"companion", {{"paired", true}}},
                        {"host", {{"cpu", 0.5}}},
                        {"transcription", {{"engine", "auto"}}},
                        {"totals", {{"jobs", 2}}},
                        {"window24h", {{"jobs", 1}}},
                        {"window7d", {{"jobs", 2}}},
                        {"savings", {{"seconds", 120.0}}},
                        {"queue", {{"queued", 0}}},
                        {"processingUsage", nlohmann::json::array()},
                        {"stageUsage", nlohmann::json::array()}};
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

  // Stats: "kind" then the snapshot's members in the stream's order; no
  // "update" unless the snapshot has update information.
  auto snapshot = full_snapshot();
  const std::string body =
      R"("schema":3,"generatedAt":"2026-01-02T03:04:05Z","companion":{"paired":true},"host":{"cpu":0.5},)"
      R"("transcription":{"engine":"auto"},"totals":{"jobs":2},"window24h":{"jobs":1},"window7d":{"jobs":2},)"
      R"("savings":{"seconds":120.0},"queue":{"queued":0},"processingUsage":[],"stageUsage":[])";
  EXPECT_EQ(events::to_json(Message{events::Stats{snapshot}}), R"({"kind":"stats",)" + body + "}");
  snapshot["update"] = nullptr;
  EXPECT_EQ(events::to_json(Message{events::Stats{snapshot}}), R"({"kind":"stats",)" + body + "}");
  snapshot["update"] = {{"available", "0.8.0"}};
  EXPECT_EQ(events::to_json(Message{events::Stats{snapshot}}),
            R"({"kind":"stats",)" + body + R"(,"update":{"available":"0.8.0"}})");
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

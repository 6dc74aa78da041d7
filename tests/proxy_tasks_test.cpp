// The proxy's worker-side acquisition and its prefetch task, against a
// stand-in account and a counting stand-in publisher, with the real spool,
// cache folder and (for the phone's own fills) the real router and server.
#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api.h"
#include "audio.h"
#include "device.h"
#include "config.h"
#include "errors.h"
#include "heartbeat.h"
#include "platform/crypto.h"
#include "platform/http_server.h"
#include "platform/os.h"
#include "proxy.h"
#include "proxy/internal.h"
#include "proxy/tasks.h"
#include "spool.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/provider_stand_in.h"
#include "support/stand_in.h"
#include "support/test_state.h"

using namespace quillfen;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string audio_of(const std::string& id) {
  std::string s;
  while (s.size() < 3000) s += "audio of " + id + ";";
  return s;
}

// The account (Up Next, download history, playlists, episodes) and the
// publisher, which serves "/{id}.mp3", can refuse an id and can hold a body,
// or its whole answer, back until released.
class Rig {
 public:
  // The runtime configuration knows `user_id` from the start; without one
  // the account's heartbeat brings "u-9".
  explicit Rig(std::optional<std::string> user_id = std::string("u1")) {
    publisher_.get("/(.*)\\.mp3", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.matches[1];
      {
        std::unique_lock l(m_);
        ++hits_;
        cv_.wait(l, [&] { return !heads_held_; });
        if (refused_.contains(id)) {
          res.status = 404;
          return;
        }
        if (auto it = served_as_.find(id); it != served_as_.end()) {
          res.set_content(it->second.second, it->second.first);
          return;
        }
      }
      const std::string body = audio_of(id);
      res.set_content_provider(body.size(), "audio/mpeg",
                               [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   std::unique_lock l(m_);
                                   cv_.wait(l, [&] { return !held_; });
                                 }
                                 // The first piece goes at once; the rest may wait.
                                 sink.write(body.data() + offset, std::min<std::size_t>(length, offset ? length : 1000));
                                 return true;
                               });
    });
    publisher_.start();

    account_.get("/sync/upnext", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(m_);
      if (!up_next_) {
        res.status = 500;
        return;
      }
      res.set_content(Json{{"queues", {{{"queueId", "up-next"}, {"document", *up_next_}}}}}.dump(), "application/json");
    });
    account_.get("/sync/history", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(m_);
      if (!history_) {
        res.status = 500;
        return;
      }
      res.set_content(Json{{"events", *history_}}.dump(), "application/json");
    });
    account_.post("/v1/commands", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m_);
      const Json body = Json::parse(req.body);
      const std::string id = body["params"]["playlistID"];
      auto it = playlists_.find(id);
      if (body["command"] != "getPlaylist" || it == playlists_.end()) {
        res.status = 500;
        return;
      }
      Json episodes = Json::array();
      for (const auto& e : it->second) episodes.push_back({{"id", e}});
      res.set_content(Json{{"status", "applied"}, {"result", {{"episodes", episodes}}}}.dump(), "application/json");
    });
    account_.get("/v1/companions/episodes/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(Json{{"id", req.matches[1]},
                           {"title", "T"},
                           {"audioURL", audio_url(req.matches[1])},
                           {"guid", "g-" + std::string(req.matches[1])}}
                          .dump(),
                      "application/json");
    });
    account_.post("/v1/companions/heartbeat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"userId":"u-9","configRevision":1})", "application/json");
    });
    account_.start();

    test::TestStateOptions options;
    options.account_api_base = account_.url();
    options.account_user_id = std::move(user_id);
    ts_ = std::make_unique<test::TestState>(options);
  }

  ~Rig() {
    state().proxy->stop();
    release();
    if (server_) server_->stop();
  }

  AppState& state() { return **ts_; }
  std::string audio_url(const std::string& id) const { return publisher_.url() + "/" + id + ".mp3"; }
  device::Episode episode(const std::string& id) const {
    device::Episode e;
    e.id = id;
    e.title = "T";
    e.audio_url = audio_url(id);
    e.guid = "g-" + id;
    return e;
  }
  void set_policy(const std::function<void(proxy::Settings&)>& change) {
    proxy::Settings s = proxy::default_settings();
    change(s);
    os::write_file_atomic(ts_->data_dir() / "proxy-settings.json", proxy::serialize_settings(s, true));
  }

  fs::path base(const std::string& id) { return proxy::cache_base_path(state(), id); }
  bool cached(const std::string& id) { return proxy::read_cache_meta(base(id)).has_value(); }
  fs::path cache_root() { return state().config->work_dir() / "proxy"; }
  // The entry keys of every audio and part file in the pairing folder.
  std::set<std::string> files_with(const std::string& extension) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proxy::episode_cache_dir(state()), ec)) {
      if (e.path().extension() == "." + extension) out.insert(e.path().stem().string());
    }
    return out;
  }
  std::set<std::string> keys_of(const std::vector<std::string>& ids) {
    std::set<std::string> out;
    for (const auto& id : ids) out.insert(crypto::sha256_hex(id));
    return out;
  }
  std::vector<std::string> jobs() {
    return test::rows(state(), "SELECT episode_id || '|' || title FROM jobs ORDER BY id");
  }
  // The publisher's requests, as the episode ids they named, in order.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& r : publisher_.requests()) out.push_back(r.path.substr(1, r.path.size() - 5));
    return out;
  }
  std::vector<std::string> account_paths() const {
    std::vector<std::string> out;
    for (const auto& r : account_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  int hits() {
    std::lock_guard l(m_);
    return hits_;
  }

  void up_next(std::optional<Json> document) {
    std::lock_guard l(m_);
    up_next_ = std::move(document);
  }
  void history(std::optional<Json> events) {
    std::lock_guard l(m_);
    history_ = std::move(events);
  }
  void playlist(const std::string& id, std::vector<std::string> episodes) {
    std::lock_guard l(m_);
    playlists_[id] = std::move(episodes);
  }
  // The publisher answers `id` with this body and Content-Type.
  void serve_as(const std::string& id, std::string content_type, std::string body) {
    std::lock_guard l(m_);
    served_as_[id] = {std::move(content_type), std::move(body)};
  }
  void refuse(const std::string& id) {
    std::lock_guard l(m_);
    refused_.insert(id);
  }
  void hold() {
    std::lock_guard l(m_);
    held_ = true;
  }
  // The publisher takes each connection and says nothing until released.
  void hold_heads() {
    std::lock_guard l(m_);
    heads_held_ = true;
  }
  void release() {
    {
      std::lock_guard l(m_);
      held_ = false;
      heads_held_ = false;
    }
    cv_.notify_all();
  }

  // The phone's GET of an episode's audio through the real router.
  httplib::Result phone_get(const std::string& id) {
    {
      std::lock_guard l(m_);
      if (!server_) {
        http::ServerOptions o;
        o.threads = 8;
        server_ = std::make_unique<http::Server>(api::build_router(state(), "127.0.0.1"), o);
        server_->bind("127.0.0.1:0");
        server_->start();
      }
    }
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(60, 0);
    return c.Get(("/proxy/episodes/" + id + "/audio").c_str());
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;               // guarded by m_
  bool heads_held_ = false;         // guarded by m_
  int hits_ = 0;                    // guarded by m_
  std::set<std::string> refused_;   // guarded by m_
  std::map<std::string, std::pair<std::string, std::string>> served_as_;  // guarded by m_
  std::optional<Json> up_next_;     // guarded by m_
  std::optional<Json> history_ = Json::array();  // guarded by m_
  std::map<std::string, std::vector<std::string>> playlists_;  // guarded by m_
  test::StandIn publisher_;
  test::StandIn account_;
  std::unique_ptr<test::TestState> ts_;
  std::unique_ptr<http::Server> server_;
};

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

std::string read(const fs::path& p) { return os::read_file(p, 1 << 20); }

}  // namespace

// ===========================================================================
// Acquisition

TEST(ProxyAcquire, TheWayFollowsThePolicyAndTheEpisodesOverride) {
  struct Case {
    const char* name;
    bool enabled;
    std::map<std::string, std::string> overrides;
    bool through_cache;
  };
  const Case cases[] = {
      {"defaults", true, {}, true},
      {"disabled", false, {}, false},
      {"disabled whatever the override", false, {{"E", "proxy"}}, false},
      {"episode: neverCache", true, {{"episode:E", "neverCache"}}, false},
      {"bare processedOnly", true, {{"E", "processedOnly"}}, false},
      {"show publisherDirect", true, {{"show:S", "publisherDirect"}}, false},
      {"keepUntilPlayedEverywhere", true, {{"E", "keepUntilPlayedEverywhere"}}, true},
      {"an unknown mode caches", true, {{"E", "NeverCache"}}, true},
      {"bare id wins over episode:", true, {{"E", "proxy"}, {"episode:E", "neverCache"}}, true},
      {"episode: wins over show:", true, {{"episode:E", "proxy"}, {"show:S", "neverCache"}}, true},
      {"a show title is no show id", true, {{"show:Show title", "neverCache"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set_policy([&](proxy::Settings& s) {
      s.enabled = c.enabled;
      for (const auto& [k, mode] : c.overrides) s.overrides[k] = proxy::Override{mode};
    });
    device::Episode e = rig.episode("E");
    e.show_id = "S";
    e.show = "Show title";
    const fs::path folder = rig.state().config->work_dir() / "work" / "E";
    const audio::DownloadedAudio got = proxy::acquire_audio_for_job(rig.state(), e, folder, {});
    EXPECT_EQ(got.path, folder / "episode.audio");
    EXPECT_EQ(read(got.path), audio_of("E"));
    EXPECT_EQ(got.sha256, crypto::sha256_hex(audio_of("E")));
    EXPECT_EQ(got.size, audio_of("E").size());
    EXPECT_EQ(rig.cached("E"), c.through_cache);
    if (!c.through_cache) {
      EXPECT_FALSE(fs::exists(rig.cache_root())) << "nothing under <work>/proxy";
    }
    EXPECT_EQ(rig.fetched(), std::vector<std::string>{"E"});
  }
}

TEST(ProxyAcquire, AMissBecomesTheEntryAndTheNextJobCopiesIt) {
  Rig rig;
  const device::Episode e = rig.episode("E");
  const fs::path first = rig.state().config->work_dir() / "work" / "one";
  const audio::DownloadedAudio got = proxy::acquire_audio_for_job(rig.state(), e, first, {});

  // The miss: the job's own file is the entry's audio, described afresh.
  const fs::path base = rig.base("E");
  EXPECT_EQ(base.parent_path().filename(), crypto::sha256_hex("account:u1"));
  EXPECT_EQ(inode_of(proxy::with_extension(base, "audio")), inode_of(got.path));
  const Json meta = Json::parse(read(proxy::with_extension(base, "json")));
  EXPECT_EQ(meta["episodeId"], "E");
  EXPECT_EQ(meta["sourceUrl"], rig.audio_url("E"));
  EXPECT_EQ(meta["sha256"], got.sha256);
  EXPECT_EQ(meta["size"], got.size);
  EXPECT_EQ(meta["guid"], "g-E");
  EXPECT_EQ(meta["contentType"], "audio/mpeg") << "the publisher's type";
  EXPECT_FALSE(meta.contains("aliases"));
  EXPECT_TRUE(rig.files_with("part").empty());

  // The hit: an equal file, no publisher request, a renewed lastFetchAt.
  auto record = proxy::read_cache_meta(base);
  ASSERT_TRUE(record);
  record->last_fetch_at = 1000;
  proxy::write_cache_meta(base, *record);
  const fs::path second = rig.state().config->work_dir() / "work" / "two";
  const audio::DownloadedAudio again = proxy::acquire_audio_for_job(rig.state(), e, second, {});
  EXPECT_EQ(again.path, second / "episode.audio");
  EXPECT_EQ(read(again.path), audio_of("E"));
  EXPECT_EQ(again.sha256, got.sha256);
  EXPECT_EQ(again.size, got.size);
  EXPECT_NE(inode_of(again.path), inode_of(proxy::with_extension(base, "audio"))) << "a copy, not the entry";
  EXPECT_EQ(rig.fetched(), std::vector<std::string>{"E"});
  const auto renewed = proxy::read_cache_meta(base);
  ASSERT_TRUE(renewed);
  EXPECT_GT(renewed->last_fetch_at, 1000);
  EXPECT_EQ(renewed->fetched_at, record->fetched_at);
}

// The phone is answered with the type of what a job stored: the
// publisher's when it names audio, else what the first bytes show.
TEST(ProxyAcquire, AJobsEntryKeepsItsAudioTypeForThePhone) {
  const std::string pad(64, 'x');
  struct Case {
    const char* id;
    std::string sent;  // the publisher's Content-Type
    std::string body;
    std::optional<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"mpeg", "audio/mpeg", "ID3\x04" + pad, "audio/mpeg"},
      {"m4a-params", "audio/x-m4a; codecs=mp4a", std::string("\0\0\0\x20" "ftypM4A ", 12) + pad,
       "audio/x-m4a; codecs=mp4a"},
      {"id3-octets", "application/octet-stream", "ID3\x03" + pad, "audio/mpeg"},
      {"frame-unknown-type", "application/x-unknown", "\xFF\xFB\x90\x64" + pad, "audio/mpeg"},
      {"ftyp-octets", "application/octet-stream", std::string("\0\0\0\x18" "ftypmp42", 12) + pad, "audio/mp4"},
      {"ogg", "binary/octet-stream", "OggS" + pad, "audio/ogg"},
      {"wav-as-text", "text/plain", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + pad, "audio/wav"},
      {"adts", "application/octet-stream", "\xFF\xF1\x50\x80" + pad, std::nullopt},
      {"riff-avi", "video/x-msvideo", std::string("RIFF\0\0\0\0AVI LIST", 16) + pad, std::nullopt},
      {"unknown", "application/octet-stream", "hello, this is no audio" + pad, std::nullopt},
      {"short", "application/octet-stream", "ID", std::nullopt},
  };
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    rig.serve_as(c.id, c.sent, c.body);
    const auto got =
        proxy::acquire_audio_for_job(rig.state(), rig.episode(c.id), rig.state().config->work_dir() / "work" / c.id, {});
    EXPECT_EQ(got.content_type, c.sent);
    const auto meta = proxy::read_cache_meta(rig.base(c.id));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->content_type, c.recorded);
    const auto before = rig.fetched().size();
    auto answer = rig.phone_get(c.id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->get_header_value("x-tavro-audio-sha256"), crypto::sha256_hex(c.body)) << "from the cache";
    EXPECT_EQ(rig.fetched().size(), before);
    const std::string type = answer->get_header_value("Content-Type");
    if (c.recorded) {
      EXPECT_EQ(type, *c.recorded);
    } else {
      EXPECT_FALSE(type.starts_with("audio/")) << type;
    }
  }
}

// An account token pairing's first start: a job fills the cache before
// the first heartbeat brings the user id that names the account's folder.
// The entries move there when it comes; one held at that moment is
// fetched once more.
TEST(ProxyAcquire, EntriesFilledBeforeTheUserIdMoveToTheAccountsFolder) {
  Rig rig(std::nullopt);
  const fs::path before = proxy::episode_cache_dir(rig.state());
  EXPECT_EQ(before.filename(), crypto::sha256_hex(std::string("phone:") + '\0' + "t"));
  const fs::path work = rig.state().config->work_dir() / "work";
  proxy::acquire_audio_for_job(rig.state(), rig.episode("E1"), work / "1", {});
  proxy::acquire_audio_for_job(rig.state(), rig.episode("E2"), work / "2", {});
  const fs::path e1_before = rig.base("E1"), e2_before = rig.base("E2");
  ASSERT_TRUE(proxy::read_cache_meta(e1_before));
  test::write_file(proxy::with_extension(e1_before, "fingerprint"), "{}");

  // Until the id is known the phone gets only what is cached.
  auto cached = rig.phone_get("E1");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(cached->body, audio_of("E1"));
  auto refused = rig.phone_get("E3");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"error":"account identity pending"})");
  EXPECT_EQ(rig.fetched(), (std::vector<std::string>{"E1", "E2"}));

  {
    auto held = proxy::lock_cache_entry(rig.state(), e2_before);
    ASSERT_TRUE(held);
    heartbeat::send_heartbeat(rig.state());
  }
  EXPECT_EQ(rig.state().config->account_user_id(), "u-9");
  EXPECT_EQ(config::load_settings(rig.state().config->data_dir).account_user_id, "u-9");
  const fs::path after = proxy::episode_cache_dir(rig.state());
  EXPECT_EQ(after.filename(), crypto::sha256_hex("account:u-9"));
  const auto moved = proxy::read_cache_meta(after / crypto::sha256_hex("E1"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->content_type, "audio/mpeg");
  EXPECT_TRUE(fs::exists(proxy::with_extension(after / crypto::sha256_hex("E1"), "fingerprint")));
  EXPECT_FALSE(fs::exists(proxy::with_extension(e1_before, "audio")));
  EXPECT_TRUE(proxy::read_cache_meta(e2_before)) << "held while the id came: left where it was";

  auto one = rig.phone_get("E1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->body, audio_of("E1"));
  EXPECT_EQ(one->get_header_value("Content-Type"), "audio/mpeg");
  EXPECT_EQ(rig.fetched(), (std::vector<std::string>{"E1", "E2"})) << "served from the moved entry";
  auto two = rig.phone_get("E2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 200);
  EXPECT_EQ(two->body, audio_of("E2"));
  EXPECT_EQ(rig.fetched(), (std::vector<std::string>{"E1", "E2", "E2"}));
  EXPECT_TRUE(test::eventually([&] { return rig.cached("E2"); }));
}

// A job downloading when the first user id comes: the entry is filled in
// the folder its download began in, then follows the others into the
// account's folder, and the old folder goes.
TEST(ProxyAcquire, AJobDownloadingWhenTheUserIdComesEndsInTheAccountsFolder) {
  Rig rig(std::nullopt);
  const fs::path before = proxy::episode_cache_dir(rig.state());
  const fs::path work = rig.state().config->work_dir() / "work";
  // One entry is there already, so the old folder exists when the id comes.
  proxy::acquire_audio_for_job(rig.state(), rig.episode("E0"), work / "0", {});
  ASSERT_TRUE(rig.cached("E0"));
  rig.hold();
  auto job = std::async(std::launch::async,
                        [&] { return proxy::acquire_audio_for_job(rig.state(), rig.episode("E"), work / "1", {}); });
  ASSERT_TRUE(test::eventually([&] { return rig.hits() == 2; }));
  heartbeat::send_heartbeat(rig.state());
  const fs::path after = proxy::episode_cache_dir(rig.state());
  ASSERT_NE(after, before);
  rig.release();
  const audio::DownloadedAudio got = job.get();
  EXPECT_EQ(read(got.path), audio_of("E"));
  for (const std::string id : {"E0", "E"}) {
    const auto meta = proxy::read_cache_meta(after / crypto::sha256_hex(id));
    ASSERT_TRUE(meta) << id;
    EXPECT_EQ(meta->sha256, crypto::sha256_hex(audio_of(id))) << id;
  }
  EXPECT_FALSE(fs::exists(before));
  // The phone and the next job are served from the account's folder.
  auto phone = rig.phone_get("E");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->body, audio_of("E"));
  proxy::acquire_audio_for_job(rig.state(), rig.episode("E"), work / "2", {});
  EXPECT_EQ(rig.fetched(), (std::vector<std::string>{"E0", "E"}));
}

// The first user id's move of the old folder and a job that makes that
// folder again for its entry cannot cross: the move cannot remove the
// folder before the entry's first file is in it (it would fail the job).
TEST(ProxyAcquire, TheFolderMoveCannotRemoveAFolderAFillHasJustMade) {
  Rig rig(std::nullopt);
  const fs::path before = proxy::episode_cache_dir(rig.state());
  const fs::path work = rig.state().config->work_dir() / "work";
  std::future<void> move;
  bool crossed = false;
  // The id comes right between the folder and the entry's first file; the
  // move is given every chance to go through there.
  proxy::entry_folder_made = [&](const fs::path& dir) {
    if (move.valid() || dir != before) return;
    move = std::async(std::launch::async, [&] { heartbeat::send_heartbeat(rig.state()); });
    crossed = move.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
  };
  struct Reset {
    ~Reset() { proxy::entry_folder_made = nullptr; }
  } reset;
  const audio::DownloadedAudio got = proxy::acquire_audio_for_job(rig.state(), rig.episode("E"), work / "1", {});
  ASSERT_TRUE(move.valid());
  move.get();
  EXPECT_FALSE(crossed) << "the old folder was removed between its making and the entry's file";
  EXPECT_EQ(read(got.path), audio_of("E"));
  const fs::path after = proxy::episode_cache_dir(rig.state());
  ASSERT_NE(after, before);
  EXPECT_TRUE(proxy::read_cache_meta(after / crypto::sha256_hex("E"))) << "the entry followed the others";
  EXPECT_FALSE(fs::exists(before));
}

TEST(ProxyAcquire, AMissOnAnotherFileSystemCopiesTheJobsFile) {
  Rig rig;
  test::TempDir elsewhere("/dev/shm");
  fs::create_directories(rig.state().config->work_dir());
  if (device_of(elsewhere.path()) == device_of(rig.state().config->work_dir())) {
    GTEST_SKIP() << "/dev/shm is on the work directory's file system here";
  }
  const audio::DownloadedAudio got =
      proxy::acquire_audio_for_job(rig.state(), rig.episode("E"), elsewhere.path() / "job", {});
  const fs::path audio = proxy::with_extension(rig.base("E"), "audio");
  EXPECT_NE(inode_of(audio), inode_of(got.path));
  EXPECT_EQ(read(audio), audio_of("E"));
  EXPECT_TRUE(rig.cached("E"));
  EXPECT_TRUE(rig.files_with("part").empty());
}

TEST(ProxyAcquire, FailuresLeaveNoEntryAndNoPartFile) {
  Rig rig;
  // No URL: refused before anything is read or written.
  device::Episode none = rig.episode("N");
  none.audio_url.reset();
  try {
    proxy::acquire_audio_for_job(rig.state(), none, rig.state().config->work_dir() / "work" / "N", {});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "episode has no audio URL");
  }
  EXPECT_FALSE(fs::exists(rig.cache_root()));

  // A refused download: its error, and nothing in the cache.
  rig.refuse("E");
  EXPECT_THROW(proxy::acquire_audio_for_job(rig.state(), rig.episode("E"), rig.state().config->work_dir() / "work" / "E", {}),
               Error);
  EXPECT_FALSE(rig.cached("E"));
  EXPECT_TRUE(rig.files_with("part").empty());
  EXPECT_TRUE(rig.files_with("audio").empty());

  // A stale part file of an interrupted fill does not stop the next one.
  fs::create_directories(proxy::episode_cache_dir(rig.state()));
  test::write_file(proxy::with_extension(rig.base("F"), "part"), "stale");
  proxy::acquire_audio_for_job(rig.state(), rig.episode("F"), rig.state().config->work_dir() / "work" / "F", {});
  EXPECT_TRUE(rig.cached("F"));
  EXPECT_TRUE(rig.files_with("part").empty());
}

TEST(ProxyAcquire, WaitsForAPhonesFillOfTheEpisodeAndCopiesItsEntry) {
  Rig rig;
  rig.hold();
  auto phone = std::async(std::launch::async, [&] { return rig.phone_get("E"); });
  ASSERT_TRUE(test::eventually([&] { return rig.hits() == 1; }));
  const fs::path folder = rig.state().config->work_dir() / "work" / "E";
  auto job = std::async(std::launch::async,
                        [&] { return proxy::acquire_audio_for_job(rig.state(), rig.episode("E"), folder, {}); });
  // The fill holds the entry: the job cannot be done while it runs.
  EXPECT_EQ(job.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  rig.release();
  auto answer = phone.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, audio_of("E"));
  const audio::DownloadedAudio got = job.get();
  EXPECT_EQ(read(got.path), audio_of("E"));
  EXPECT_EQ(got.sha256, crypto::sha256_hex(audio_of("E")));
  EXPECT_EQ(rig.fetched(), std::vector<std::string>{"E"}) << "one publisher request";
  // The phone's fill made the entry (with the publisher's media type).
  EXPECT_EQ(proxy::read_cache_meta(rig.base("E"))->content_type, "audio/mpeg");
}

TEST(ProxyAcquire, TwoJobsOfOneEpisodeDownloadItOnce) {
  Rig rig;
  rig.hold();
  const fs::path work = rig.state().config->work_dir() / "work";
  auto first = std::async(std::launch::async,
                          [&] { return proxy::acquire_audio_for_job(rig.state(), rig.episode("E"), work / "a", {}); });
  ASSERT_TRUE(test::eventually([&] { return rig.hits() == 1; }));
  auto second = std::async(std::launch::async,
                           [&] { return proxy::acquire_audio_for_job(rig.state(), rig.episode("E"), work / "b", {}); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  rig.release();
  EXPECT_EQ(read(first.get().path), audio_of("E"));
  EXPECT_EQ(read(second.get().path), audio_of("E"));
  EXPECT_EQ(rig.fetched(), std::vector<std::string>{"E"});
}

TEST(ProxyAcquire, ACancelEndsTheWaitForTheEntry) {
  Rig rig;
  auto held = proxy::lock_cache_entry(rig.state(), rig.base("E"));
  ASSERT_TRUE(held);
  audio::DownloadLimits limits;
  limits.stop = process::make_stop_flag();
  auto job = std::async(std::launch::async, [&] {
    return proxy::acquire_audio_for_job(rig.state(), rig.episode("E"), rig.state().config->work_dir() / "work" / "E",
                                        limits);
  });
  EXPECT_EQ(job.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  limits.stop->store(true);
  EXPECT_THROW(job.get(), JobCancelled);
  EXPECT_EQ(rig.hits(), 0);
}

// ===========================================================================
// Prefetch

namespace {

Json up_next_of(std::vector<std::string> entries) {
  return Json{{"currentIndex", 0}, {"entries", std::move(entries)}};
}

std::vector<std::string> proxy_fetch_jobs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id + "|proxy fetch");
  return out;
}

}  // namespace

TEST(ProxyPrefetch, WarmsTheFirstFiveUncachedUpNextEpisodesThatTheRouteServes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    std::vector<std::string> first, second;  // fetched by the first and second pass
  };
  const Case cases[] = {
      {"defaults", {}, {"a1", "a2", "a3", "a4", "a5"}, {"a6", "a7"}},
      {"a3 publisherDirect", {{"a3", "publisherDirect"}}, {"a1", "a2", "a4", "a5", "a6"}, {"a7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.up_next(up_next_of({"c", "a1", "a2", "a3", "a4", "a5", "a6", "a7"}));
    rig.set_policy([&](proxy::Settings& s) {
      for (const auto& [k, mode] : c.overrides) s.overrides[k] = proxy::Override{mode};
    });
    proxy::prefetch_pass(rig.state(), {});
    ASSERT_TRUE(test::eventually([&] { return rig.jobs().size() == c.first.size(); }));
    EXPECT_EQ(rig.fetched(), c.first);
    EXPECT_EQ(rig.files_with("audio"), rig.keys_of(c.first));
    EXPECT_EQ(proxy::episode_cache_dir(rig.state()),
              rig.state().config->work_dir() / "proxy" / crypto::sha256_hex("account:u1"));
    EXPECT_EQ(rig.jobs(), proxy_fetch_jobs(c.first));

    // The next pass passes over what is cached.
    proxy::prefetch_pass(rig.state(), {});
    std::vector<std::string> all = c.first;
    all.insert(all.end(), c.second.begin(), c.second.end());
    ASSERT_TRUE(test::eventually([&] { return rig.jobs().size() == all.size(); }));
    EXPECT_EQ(rig.fetched(), all);
    EXPECT_EQ(rig.files_with("audio"), rig.keys_of(all));
  }
}

TEST(ProxyPrefetch, HistoryAndPlaylistsAddCandidatesOnceAndPlaylistOverridesApply) {
  Rig rig;
  rig.up_next(up_next_of({"c", "in-p9", "shared"}));
  rig.history(Json::array({
      {{"type", "downloaded"}, {"episodeId", "h1"}, {"source", "rule"}},
      {{"type", "downloaded"}, {"episodeId", "manual"}, {"source", "user"}},
      {{"type", "downloaded"}, {"episodeId", "shared"}, {"sourceDetail", "playlist x"}},
  }));
  rig.playlist("p1", {"shared", "p-ep"});
  rig.playlist("p9", {"in-p9", "p9-only"});  // named only by an override
  rig.set_policy([](proxy::Settings& s) {
    s.prefetch_playlist_ids = {"p1", "gone"};
    s.overrides["playlist:p9"] = proxy::Override{"publisherDirect"};
  });
  proxy::prefetch_pass(rig.state(), {});
  ASSERT_TRUE(test::eventually([&] { return rig.jobs().size() == 3; }));
  // in-p9 sits in a publisher-direct playlist; p9's own episodes are no
  // candidates; "shared" is fetched once; the missing playlist adds nothing.
  EXPECT_EQ(rig.fetched(), (std::vector<std::string>{"shared", "h1", "p-ep"}));
  EXPECT_EQ(rig.jobs(), proxy_fetch_jobs({"shared", "h1", "p-ep"}));
  int playlist_reads = 0;
  for (const auto& p : rig.account_paths()) playlist_reads += p == "POST /v1/commands";
  EXPECT_EQ(playlist_reads, 3) << "gone, p1, p9";
}

TEST(ProxyPrefetch, ADisabledPolicyOnlySweepsAndUnavailableSourcesAddNothing) {
  Rig rig;
  rig.up_next(up_next_of({"c", "a1"}));
  rig.playlist("p1", {"a2"});
  rig.set_policy([](proxy::Settings& s) {
    s.enabled = false;
    s.prefetch_playlist_ids = {"p1"};
  });
  proxy::prefetch_pass(rig.state(), {});
  EXPECT_EQ(rig.account_paths(), std::vector<std::string>{"GET /sync/upnext"}) << "the sweep's own question";
  EXPECT_TRUE(rig.fetched().empty());

  // Enabled, with every source failing: the pass ends quietly.
  rig.up_next(std::nullopt);
  rig.history(std::nullopt);
  rig.set_policy([](proxy::Settings& s) { s.prefetch_playlist_ids = {"missing"}; });
  proxy::prefetch_pass(rig.state(), {});
  EXPECT_TRUE(rig.fetched().empty());
  EXPECT_TRUE(rig.jobs().empty());
}

TEST(ProxyPrefetch, TheTaskPassesAtOnceAndEndsAtTheStopDuringItsWait) {
  Rig rig;
  rig.up_next(up_next_of({"c", "a1", "a2"}));
  std::jthread task([&](std::stop_token stop) { proxy::run_prefetch_task(rig.state(), stop); });
  ASSERT_TRUE(test::eventually([&] { return rig.jobs().size() == 2; }));
  task.request_stop();
  task.join();
  EXPECT_EQ(rig.fetched(), (std::vector<std::string>{"a1", "a2"}));
}

TEST(ProxyPrefetch, AStopAbandonsABodyBeingRead) {
  Rig rig;
  rig.up_next(up_next_of({"c", "a1", "a2"}));
  rig.hold();
  std::jthread task([&](std::stop_token stop) { proxy::run_prefetch_task(rig.state(), stop); });
  ASSERT_TRUE(test::eventually([&] { return rig.hits() == 1; }));
  task.request_stop();
  task.join();
  // The daemon's stop ends the fill too: nothing is stored or queued.
  rig.state().proxy->stop();
  rig.release();
  EXPECT_EQ(rig.fetched(), std::vector<std::string>{"a1"});
  EXPECT_FALSE(rig.cached("a1"));
  EXPECT_TRUE(rig.jobs().empty());
}

// A publisher that takes the connection and never answers holds a pass for
// one attempt's bound only: the candidate is skipped, uncounted, and a later
// pass warms it once the publisher answers.
TEST(ProxyPrefetch, APublisherThatNeverAnswersIsGivenUpAtItsBound) {
  Rig rig;
  rig.up_next(up_next_of({"c", "a1"}));
  rig.set_policy([](proxy::Settings& s) {
    s.connect_timeout_ms = 200;
    s.read_idle_timeout_ms = 5000;
    s.retry_count = 0;
  });
  rig.hold_heads();
  struct Release {
    Rig& rig;
    ~Release() { rig.release(); }
  };
  auto pass = std::async(std::launch::async, [&] { proxy::prefetch_pass(rig.state(), {}); });
  const Release release{rig};  // before the pass is waited for, however the test ends
  ASSERT_EQ(pass.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the pass never ended";
  EXPECT_EQ(rig.hits(), 1);
  EXPECT_FALSE(rig.cached("a1"));
  EXPECT_TRUE(rig.jobs().empty());

  rig.release();
  proxy::prefetch_pass(rig.state(), {});
  ASSERT_TRUE(test::eventually([&] { return rig.cached("a1"); }));
  EXPECT_EQ(rig.jobs(), proxy_fetch_jobs({"a1"}));
}

// A pass that ran before the account's user id was known warmed nothing;
// the next one runs as soon as the heartbeat brings the id.
TEST(ProxyPrefetch, APassBeforeTheUserIdIsFollowedByOneOnceItComes) {
  Rig rig(std::nullopt);
  rig.up_next(up_next_of({"c", "a1"}));
  const auto up_next_asks = [&] {
    std::size_t n = 0;
    for (const auto& p : rig.account_paths()) n += p == "GET /sync/upnext";
    return n;
  };
  std::jthread task([&](std::stop_token stop) { proxy::run_prefetch_task(rig.state(), stop); });
  // The sweep's and the candidates' look at Up Next: the first pass is done.
  ASSERT_TRUE(test::eventually([&] { return up_next_asks() >= 2; }));
  EXPECT_EQ(rig.hits(), 0);
  heartbeat::send_heartbeat(rig.state());
  ASSERT_TRUE(test::eventually([&] { return rig.cached("a1"); }, std::chrono::seconds(60)));
  EXPECT_EQ(proxy::episode_cache_dir(rig.state()).filename(), crypto::sha256_hex("account:u-9"));
  EXPECT_EQ(rig.fetched(), std::vector<std::string>{"a1"});
  task.request_stop();
  task.join();
}

// The serve start spawns the task right after the worker: its first pass
// runs at once, and the daemon's stop ends it.
TEST(ProxyPrefetchServe, TheDaemonsFirstPassWarmsUpNextInTheAccountsFolder) {
  test::TempDir tmp;
  test::StandIn publisher;
  publisher.get("/(.*)\\.mp3", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(audio_of(req.matches[1]), "audio/mpeg");
  });
  publisher.start();
  test::StandIn account;
  account.get("/sync/upnext", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Json{{"queues",
                          {{{"queueId", "up-next"},
                            {"document", up_next_of({"c", "a1", "a2", "a3", "a4", "a5", "a6", "a7"})}}}}}
                        .dump(),
                    "application/json");
  });
  account.get("/sync/history", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"events":[]})", "application/json");
  });
  account.get("/v1/devices", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"devices":[]})", "application/json");
  });
  account.get("/v1/companions/commands", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"commands":[]})", "application/json");
  });
  account.get("/v1/companions/episodes/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    res.set_content(Json{{"id", id}, {"title", "T"}, {"audioURL", publisher.url() + "/" + id + ".mp3"}}.dump(),
                    "application/json");
  });
  account.start();
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  test::write_file(data / "companion-token", "t");
  test::write_file(data / "settings.json", Json{{"mode", "account"},
                                                {"api_base", account.url()},
                                                {"account_user_id", "u1"},
                                                {"companion_token_file", (data / "companion-token").string()}}
                                               .dump());
  // Jobs transcribe through a provider that refuses: each downloads, then
  // fails, with no engine to open.
  test::ProviderStandIn provider({test::ScriptedReply(400, R"({"error":{"message":"no"}})")});
  const Json processing{
      {"providers", {{{"id", "p"}, {"baseUrl", provider.url() + "/v1"}, {"audioInput", true}}}},
      {"transcription", {{"provider", "p"}, {"model", "m"}}},
      {"classification", {{"provider", "local"}, {"model", "m"}}},
      {"diarization", {{"provider", "local"}, {"model", "none"}}}};
  test::write_file(data / "processing.json", processing.dump());
  const fs::path folder = data / "work" / "proxy" / crypto::sha256_hex("account:u1");
  // Entries whose audio and metadata are both in place.
  const auto audio_files = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const fs::path p = e.path();
      if (p.extension() == ".audio" && fs::exists(fs::path(p).replace_extension(".json"))) out.insert(p.stem().string());
    }
    return out;
  };
  std::set<std::string> expected;
  for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) expected.insert(crypto::sha256_hex(id));
  {
    test::Daemon d({"--listen", "127.0.0.1:" + std::to_string(test::free_port()), "serve"}, data);
    ASSERT_TRUE(test::eventually([&] { return audio_files() == expected || d.exited(); }, std::chrono::seconds(60)))
        << d.out() << d.err();
    // The jobs the fills queued take their audio from the cache.
    const auto all_fetched = [&] {
      const std::string out = d.out();
      for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) {
        if (out.find(std::string(" fetched episode=") + id + " ") == std::string::npos) return false;
      }
      return true;
    };
    EXPECT_TRUE(test::eventually([&] { return all_fetched() || d.exited(); }, std::chrono::seconds(120))) << d.out();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0) << d.out() << d.err();
  }
  EXPECT_EQ(audio_files(), expected);
  std::vector<std::string> fetched;
  for (const auto& r : publisher.requests()) fetched.push_back(r.path);
  EXPECT_EQ(fetched, (std::vector<std::string>{"/a1.mp3", "/a2.mp3", "/a3.mp3", "/a4.mp3", "/a5.mp3"}));
  Spool spool = spool::open(spool::spool_path(data));
  std::vector<std::string> queued;
  auto st = spool.db().prepare("SELECT episode_id FROM jobs ORDER BY id");
  while (st.step()) queued.push_back(st.column_text(0));
  // Each once. The fills' queueing and the watcher's Up Next pass race for
  // the rows, so their order is not the list's (the claim goes by priority).
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));
}

// A job's store is charged to the disk budget as a phone's fill is: with
// the budget taken by an entry in use, or with Up Next unreachable, the job
// keeps its download and the cache stays as it is; once nobody uses that
// entry and Up Next answers, it makes room.
TEST(ProxyAcquire, AJobsStoreIsChargedToTheDiskBudget) {
  Rig rig;
  rig.up_next(up_next_of({"c"}));
  rig.set_policy([](proxy::Settings& s) { s.disk_budget_bytes = 1024 * 1024; });
  const fs::path big = rig.base("big");
  fs::create_directories(big.parent_path());
  test::write_file(proxy::with_extension(big, "audio"), std::string(1024 * 1024, 'a'));
  proxy::CacheMeta meta;
  meta.episode_id = "big";
  meta.source_url = "https://h/big.mp3";
  meta.sha256 = std::string(64, '0');
  meta.size = 1024 * 1024;
  meta.fetched_at = meta.last_fetch_at = proxy::unix_now();
  proxy::write_cache_meta(big, meta);
  ASSERT_TRUE(proxy::read_cache_meta(big));
  {
    auto in_use = proxy::lock_cache_entry(rig.state(), big);
    const fs::path folder = rig.state().config->work_dir() / "work" / "B";
    const audio::DownloadedAudio got = proxy::acquire_audio_for_job(rig.state(), rig.episode("B"), folder, {});
    EXPECT_EQ(read(got.path), audio_of("B"));
    EXPECT_FALSE(rig.cached("B"));
    EXPECT_TRUE(proxy::read_cache_meta(big));
  }
  rig.up_next(std::nullopt);
  proxy::acquire_audio_for_job(rig.state(), rig.episode("D"), rig.state().config->work_dir() / "work" / "D", {});
  EXPECT_FALSE(rig.cached("D"));
  EXPECT_TRUE(proxy::read_cache_meta(big));
  rig.up_next(up_next_of({"c"}));
  const fs::path folder = rig.state().config->work_dir() / "work" / "C";
  proxy::acquire_audio_for_job(rig.state(), rig.episode("C"), folder, {});
  EXPECT_TRUE(rig.cached("C"));
  EXPECT_FALSE(proxy::read_cache_meta(big));
  EXPECT_TRUE(rig.files_with("part").empty());
}

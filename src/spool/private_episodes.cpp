// Private episodes and feed polls in private_episodes and private_feed_polls.
#include "spool/private_episodes.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "spool/columns.h"

namespace quillfen::spool {

namespace {

// private_episode reads these columns by position, so the order here and the indexes there must
// change together.
constexpr std::string_view kSelectEpisode =
    "SELECT episode_id, subscription_id, feed_host, feed_https, title, show_title, enclosure_url, language, "
    "duration, guid, feed_port\n"
    "  FROM private_episodes WHERE episode_id=?1";
// excluded is the row offered by the insert. A sighting with title '' and duration 1800 thus
// updates the duration and keeps the stored title.
constexpr std::string_view kUpsertEpisode =
    "INSERT INTO private_episodes (episode_id, subscription_id, feed_host, feed_https, title, show_title, "
    "enclosure_url, language, duration, guid, feed_port)\n"
    "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "  ON CONFLICT(episode_id) DO UPDATE SET\n"
    "    title = CASE WHEN excluded.title NOT IN ('', 'Private episode') THEN excluded.title\n"
    "                 ELSE private_episodes.title END,\n"
    "    show_title = COALESCE(excluded.show_title, private_episodes.show_title),\n"
    "    language = COALESCE(excluded.language, private_episodes.language),\n"
    "    duration = COALESCE(excluded.duration, private_episodes.duration),\n"
    "    guid = COALESCE(excluded.guid, private_episodes.guid)";
constexpr std::string_view kPolled = "SELECT 1 FROM private_feed_polls WHERE subscription_id=?1";
// OR IGNORE drops a repeated insert instead of replacing the row, so the first one stays as
// written.
constexpr std::string_view kMarkPolled = "INSERT OR IGNORE INTO private_feed_polls (subscription_id) VALUES (?1)";

// Enclosure URLs often carry the subscriber's own token, so a spool that
// holds private rows is readable by its owner only. Done once per file and
// process, before the first row is written; the journal files follow (SQLite
// gives new ones the database's mode).
void restrict_to_owner_once(const sqlite::Connection& db) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> done;  // guarded by mutex
  const char* name = sqlite3_db_filename(db.raw(), "main");
  if (name == nullptr || *name == '\0') return;  // in memory
  const std::filesystem::path path(name);
  // Held through the chmod calls, so a second thread cannot find the path missing from the set, or
  // go on to write, while the files are half restricted.
  std::lock_guard lock(mutex);
  if (done.contains(path)) return;
  // The database comes first: a journal file SQLite creates from here on already takes the
  // narrower mode.
  if (::chmod(path.c_str(), 0600) != 0) throw os_error(fmt::format("restricting {}", path.string()), errno);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path side = path.string() + suffix;
    // ENOENT only means that this journal file does not exist at the moment.
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) {
      throw os_error(fmt::format("restricting {}", side.string()), errno);
    }
  }
  // Reached only when every step succeeded, so after a failure the next write tries again.
  done.insert(path);
}

}  // namespace

std::optional<PrivateEpisode> private_episode(Spool& spool, std::string_view episode_id) {
  // The SQL text cannot use the constant, so a changed placeholder stops the build here until the
  // upsert is changed as well.
  static_assert(kPrivateEpisodePlaceholderTitle == "Private episode", "the upsert names the placeholder in its text");
  sqlite::Statement s = spool.db().cached(kSelectEpisode);
  s.bind(1, episode_id);
  if (!s.step()) return std::nullopt;
  PrivateEpisode e;
  e.episode_id = columns::required_text(s, 0);
  e.subscription_id = columns::required_text(s, 1);
  e.feed_host = columns::required_text(s, 2);
  e.feed_https = columns::required_int(s, 3) != 0;
  e.title = columns::required_text(s, 4);
  e.show_title = columns::optional_text(s, 5);
  e.enclosure_url = columns::required_text(s, 6);
  e.language = columns::optional_text(s, 7);
  e.duration = columns::optional_real(s, 8);
  e.guid = columns::optional_text(s, 9);
  // A port outside 1 to 65535 is dropped, leaving feed_port empty. Without the range test the cast
  // would wrap, turning 70000 into 4464.
  if (auto port = columns::optional_int(s, 10); port && *port > 0 && *port <= 65535) {
    e.feed_port = static_cast<std::uint16_t>(*port);
  }
  return e;
}

void upsert_private_episode(Spool& spool, const PrivateEpisode& e) {
  // Has to come before the insert, so that no enclosure URL lands in a file others can read. If it
  // throws, nothing is written.
  restrict_to_owner_once(spool.db());
  spool.db()
      .cached(kUpsertEpisode)
      .bind_all(e.episode_id, e.subscription_id, e.feed_host, e.feed_https ? 1 : 0, e.title, e.show_title,
                e.enclosure_url, e.language, e.duration, e.guid, e.feed_port)
      .run();
}

// The row's existence is the whole answer; its contents are not read.
bool private_feed_polled(Spool& spool, std::string_view subscription_id) {
  sqlite::Statement s = spool.db().cached(kPolled);
  s.bind(1, subscription_id);
  return s.step();
}

void mark_private_feed_polled(Spool& spool, std::string_view subscription_id) {
  spool.db().cached(kMarkPolled).bind(1, subscription_id).run();
}

}  // namespace quillfen::spool

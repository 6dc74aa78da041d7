/*
 * Gathers what a show's feed says about an episode's speakers. episode_evidence chooses a cache
 * key and a download for the public or private feed, takes the body from the cache or fetches it,
 * and has parse_feed walk the XML once to find the episode's item and merge its people with the
 * show's. The transcripts found go on to publisher_transcript, which tries them in order of
 * preference until one names a speaker. parse_feed and fetch_feed throw on failure, while
 * episode_evidence logs those errors and returns empty evidence. Threads share the cache, which is
 * guarded by its own mutex.
 */
#include "speakers/feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "build_info.h"
#include "build_trust.h"
#include "device.h"
#include "platform/ascii.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/text_utf8.h"
#include "platform/xml_pull.h"
#include "text_unicode.h"

namespace quillfen::speakers::feed {
namespace {

constexpr std::string_view kLog = "quillfen::speakers::feed";
constexpr auto kFresh = std::chrono::seconds(21'600);
constexpr std::size_t kCacheEntries = 16;

std::string_view trim(std::string_view s) { return utf8::trim(s); }

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Words split at Unicode white space, joined by single blanks.
std::string collapse_ws(std::string_view s) {
  std::string out;
  for (auto word : text::split_white_space(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// An attribute's value with its references resolved and white space trimmed;
// none when it is absent, empty or cannot be resolved.
std::optional<std::string> attr(const std::vector<xml::Attribute>& attributes, std::string_view name, bool utf8_checked) {
  const xml::Attribute* a = xml::find_attribute(attributes, name);
  if (!a) return std::nullopt;
  std::string value;
  std::string fault;
  if (!xml::unescape(a->raw_value, value, fault, {.attribute = true, .utf8_checked = utf8_checked})) {
    return std::nullopt;
  }
  auto v = trim(value);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Collects one item while it is open. Matching waits for the end tag, since guid, enclosure and
// title may come in any order.
struct Item {
  std::vector<FeedPerson> persons;
  std::vector<FeedTranscript> transcripts;
  std::optional<std::string> guid;
  std::optional<std::string> enclosure;
  std::optional<std::string> title;
};

bool item_matches(const Item& item, const FeedMatch& m) {
  // A guid that differs does not rule the item out; the enclosure is still compared.
  if (m.guid && item.guid && *item.guid == trim(*m.guid)) return true;
  if (m.enclosure_url && item.enclosure) {
    auto a = trim(*m.enclosure_url);
    auto b = trim(*item.enclosure);
    if (a == b) return true;
    auto key = url_key(a);
    // Two addresses that both reduce to an empty key must not count as equal.
    if (!key.empty() && key == url_key(b)) return true;
  }
  if (!m.guid && !m.enclosure_url && m.title && item.title) {
    return ascii::iequals(trim(*m.title), trim(*item.title));
  }
  return false;
}

// One pass over the reader's events. The text buffer holds the character
// data since the last start or end tag, so an element's text is what follows
// its last child element.
class Walker {
 public:
  Walker(const FeedMatch& match, bool utf8_checked) : match_(match), checked_(utf8_checked) {}

  void run(std::string_view document) {
    xml::PullReader reader(document);
    for (;;) {
      switch (reader.next()) {
        case xml::Event::StartElement:
          start(reader, false);
          buffer_.clear();
          break;
        case xml::Event::EmptyElement:
          // The buffer is left as it is here, so text on both sides of a self-closing element
          // joins: A, the element, then B reads as AB.
          start(reader, true);
          break;
        case xml::Event::EndElement:
          end(reader);
          break;
        case xml::Event::Text: {
          // Text that cannot be unescaped is left out, the rest kept.
          const std::size_t kept = buffer_.size();
          if (!xml::unescape(reader.raw(), buffer_, fault_, {.utf8_checked = checked_})) buffer_.resize(kept);
          break;
        }
        case xml::Event::CData:
          xml::append_cdata(reader.raw(), buffer_, checked_);
          break;
        case xml::Event::EndDocument:
          return;
      }
    }
  }

  // Meant to be called once, after run(). Without a matched item only the show's people are
  // returned and matched stays false.
  FeedEvidence finish() {
    FeedEvidence ev;
    if (matched_) {
      ev.persons = matched_->persons;
      ev.transcripts = matched_->transcripts;
      ev.matched = true;
    }
    for (auto& p : channel_persons_) {
      // ev.persons grows during the loop, so a name repeated within the show's own list is dropped
      // as well.
      auto same = std::any_of(ev.persons.begin(), ev.persons.end(),
                              [&](const FeedPerson& q) { return ascii::iequals(q.name, p.name); });
      if (same) continue;
      auto hosts = std::count_if(ev.persons.begin(), ev.persons.end(),
                                 [](const FeedPerson& q) { return is_host_role(q.role); });
      // The limit holds back show hosts only; an item that names three hosts keeps all three. With
      // one item host and two new show hosts, the first is added and the second skipped.
      if (is_host_role(p.role) && hosts >= 2) continue;
      ev.persons.push_back(p);
    }
    return ev;
  }

 private:
  // The innermost open element, which for a start tag is its parent.
  static std::string_view top(const xml::PullReader& reader) {
    const auto& open = reader.open_elements();
    return open.empty() ? std::string_view() : open.back();
  }

  void start(const xml::PullReader& reader, bool empty) {
    const std::string_view name = reader.name();
    // A start tag is already on the reader's stack: its parent is below it.
    const auto& open = reader.open_elements();
    // An empty element is not on the stack, so the top is already its parent; a started one has to
    // look one below itself.
    const std::string_view parent =
        empty ? top(reader) : open.size() >= 2 ? open[open.size() - 2] : std::string_view();
    const auto& attributes = reader.attributes();
    if (name == "item" && parent == "channel") {
      if (!empty) item_.emplace();
    } else if (name == "enclosure" && parent == "item" && item_) {
      // The last enclosure counts: a later one without a usable url sets this back to none.
      item_->enclosure = attr(attributes, "url", checked_);
    } else if (name == "podcast:person" && (parent == "item" || parent == "channel")) {
      // A self-closing person has no text and so no name; it never becomes pending.
      if (empty) return;
      FeedPerson p;
      p.role = ascii::lowered(attr(attributes, "role", checked_).value_or("host"));
      p.href = attr(attributes, "href", checked_);
      p.img = attr(attributes, "img", checked_);
      p.from_item = parent == "item";
      // The name is not known before the end tag, so the attributes wait in pending_ until end()
      // adds the name and files the person.
      pending_ = std::move(p);
    } else if (name == "podcast:transcript" && parent == "item" && item_) {
      if (auto url = attr(attributes, "url", checked_)) {
        item_->transcripts.push_back(
            {*url, attr(attributes, "type", checked_).value_or(""), attr(attributes, "language", checked_), attr(attributes, "rel", checked_)});
      }
    }
  }

  void end(const xml::PullReader& reader) {
    const std::string_view name = reader.name();
    // The ended element is off the stack by now, so the top is its parent, unlike for a start tag.
    const std::string_view parent = top(reader);
    // Copied before the buffer is cleared, because trim returns a view into it.
    std::string text(trim(buffer_));
    buffer_.clear();
    if (name == "podcast:person") {
      if (!pending_) return;
      FeedPerson p = std::move(*pending_);
      pending_.reset();
      p.name = collapse_ws(text);
      const auto len = code_points(p.name);
      // Measured after collapsing white space and in code points, so 120 accented letters pass
      // although they take more than 120 bytes.
      if (len < 1 || len > 120) return;
      if (p.from_item) {
        if (item_) item_->persons.push_back(std::move(p));
      } else {
        channel_persons_.push_back(std::move(p));
      }
    } else if (name == "title" && parent == "item" && item_) {
      item_->title = text.empty() ? std::nullopt : std::optional(text);
    } else if (name == "guid" && parent == "item" && item_) {
      item_->guid = text.empty() ? std::nullopt : std::optional(text);
    } else if (name == "item" && parent == "channel") {
      if (item_ && !matched_ && item_matches(*item_, match_)) matched_ = std::move(item_);
      // Needed after the move too: a moved-from optional still holds a value, and later elements
      // would be written into it.
      item_.reset();
    }
  }

  // Held by reference, so the FeedMatch passed in must outlive the walker.
  const FeedMatch& match_;
  bool checked_;  // the document is known to be UTF-8
  std::string buffer_;
  std::optional<Item> item_;
  std::optional<FeedPerson> pending_;
  std::vector<FeedPerson> channel_persons_;
  std::optional<Item> matched_;
  std::string fault_;
};

bool is_web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string full_text(const std::exception& e) { return e.what(); }

}  // namespace

std::vector<JsonSegment> segments_from_turns(const std::vector<publisher_transcript::Turn>& turns) {
  std::vector<JsonSegment> out;
  out.reserve(turns.size());
  for (auto& t : turns) out.push_back({t.speaker, t.start, t.end, t.text});
  return out;
}

bool is_host_role(std::string_view role) { return role == "host" || role == "co-host" || role == "cohost"; }

FeedEvidence parse_feed(std::string_view body, const FeedMatch& match) {
  std::string converted;
  bool valid = false;
  // document may point into converted, so converted has to live until the walk is done; the
  // evidence holds its own strings.
  const std::string_view document = xml::document_as_utf8(body, converted, valid);
  Walker w(match, valid);
  try {
    w.run(document);
  } catch (const xml::MarkupError& e) {
    throw Error(fmt::format("the feed is not valid XML: {}", e.what()));
  }
  return w.finish();
}

std::string url_key(std::string_view address) {
  auto s = trim(address);
  s = s.substr(0, s.find_first_of("?#"));
  while (s.starts_with("https://")) s.remove_prefix(8);
  while (s.starts_with("http://")) s.remove_prefix(7);
  return std::string(s);
}

std::optional<TranscriptKind> transcript_kind(std::string_view type, std::string_view url) {
  auto t = ascii::lowered(type);
  auto u = ascii::lowered(url);
  auto path = std::string_view(u).substr(0, u.find_first_of("?#"));
  // The order decides when type and path disagree: a JSON type with a path ending in .vtt is Vtt,
  // because both vtt tests come before the json ones.
  if (t.find("vtt") != std::string::npos || path.ends_with(".vtt")) return TranscriptKind::Vtt;
  if (t.find("srt") != std::string::npos || t.find("subrip") != std::string::npos || path.ends_with(".srt"))
    return TranscriptKind::Srt;
  if (t.find("json") != std::string::npos || path.ends_with(".json")) return TranscriptKind::Json;
  return std::nullopt;
}

std::vector<RankedTranscript> transcript_candidates(const std::vector<FeedTranscript>& transcripts) {
  std::vector<RankedTranscript> out;
  for (auto& t : transcripts) {
    auto kind = transcript_kind(t.type, t.url);
    if (!kind) continue;
    int rank = *kind == TranscriptKind::Json ? 0 : *kind == TranscriptKind::Vtt ? 1 : 2;
    out.push_back({*kind, rank, t});
  }
  return out;
}

std::string fetch_feed(const std::string& url, std::size_t limit) {
  // The client refuses every scheme but http and https, on redirects too.
  auto client = http::ClientBuilder()
                    .user_agent(fmt::format("QuillfenTavro/{}", build::version()))
                    .timeout(std::chrono::seconds(45))
                    .follow_redirects(10)
                    .max_body_bytes(limit)
                    .build();
  http::ClientResponse response;
  try {
    response = client.send(http::ClientRequest::get(url));
  } catch (const http::TransportError& e) {
    // The body cap is the only receive failure that arrives with the final
    // answer's status and a body still coming.
    if (e.over_limit()) throw Error(fmt::format("larger than {} bytes", limit));
    throw;
  }
  // Statuses outside 400 to 599 pass, and their body is returned whatever it holds.
  if (response.status >= 400 && response.status <= 599) {
    throw Error(response.reason.empty() ? fmt::format("HTTP status {}", response.status)
                                        : fmt::format("HTTP status {} {}", response.status, response.reason));
  }
  // A member is not moved implicitly on return; without std::move the body, up to limit bytes
  // long, would be copied.
  return std::move(response.body);
}

FeedCache::FeedCache(Clock clock) : clock_(std::move(clock)) {}

FeedCache::Body FeedCache::fresh(const std::string& key) const {
  // Read outside the lock, so a put() in another thread can stamp a later time than now; the first
  // half of the age test covers that.
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // A clock reading before the fetch cannot tell an age: keep using it.
  if (now < it->second.fetched_at || now - it->second.fetched_at < kFresh) return it->second.body;
  return nullptr;
}

void FeedCache::put(const std::string& key, std::string body) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Making room first keeps the map at 16 entries at most, and min_element never sees an empty map
  // because this branch needs 16.
  if (entries_.size() >= kCacheEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.fetched_at < b.second.fetched_at;
    });
    entries_.erase(oldest);
  }
  entries_[key] = Entry{now, std::move(shared)};
}

std::size_t FeedCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

FeedCache& FeedCache::shared() {
  static FeedCache cache;
  return cache;
}

FeedEvidence episode_evidence(const device::Episode& episode, const EvidenceOptions& options) {
  FeedCache& cache = options.cache ? *options.cache : FeedCache::shared();
  std::string key;
  std::function<std::string()> download;
  if (episode.feed_login) {
    if (!options.private_feeds) return {};
    std::vector<private_feeds::PrivateFeed> feeds;
    try {
      feeds = options.private_feeds();
    } catch (const std::exception& e) {
      log::info(kLog, fmt::format("feed not read for speaker names: {}", full_text(e)), {{"episode", episode.id}});
      return {};
    }
    const std::string& subscription = episode.feed_login->subscription_id;
    auto feed = std::find_if(feeds.begin(), feeds.end(),
                             [&](const private_feeds::PrivateFeed& f) { return f.subscription_id == subscription; });
    if (feed == feeds.end()) return {};
    auto scope = private_feeds::feed_url_parts(*feed);
    if (!scope) return {};
    // The prefix keeps these keys apart from public ones, which begin with a web scheme.
    key = "private:" + subscription;
    // url and scope are captured by value because feeds, which the iterator points into, ends with
    // this block while download runs after it.
    download = [&options, url = feed->feed_url, scope = std::move(*scope)] {
      return options.fetch_private(url, kFeedLimit, scope);
    };
  } else {
    if (!episode.feed_url || !is_web_url(*episode.feed_url)) return {};
    key = *episode.feed_url;
    // References are enough, because download is called only within this function, while key and
    // options are alive.
    download = [&options, &key] { return options.fetch(key, kFeedLimit); };
  }

  FeedCache::Body body = cache.fresh(key);
  // No lock spans the check and the put, so two jobs may both download the same feed; the later
  // put replaces the earlier body. A failed download stores nothing and is tried again on the next
  // call.
  if (!body) {
    std::string fetched;
    try {
      fetched = download();
    } catch (const std::exception& e) {
      log::info(kLog, fmt::format("feed not read for speaker names: {}", full_text(e)), {{"episode", episode.id}});
      return {};
    }
    auto shared = std::make_shared<const std::string>(fetched);
    cache.put(key, std::move(fetched));
    body = std::move(shared);
  }

  FeedMatch match{episode.guid, episode.audio_url, episode.title};
  // Owns its inputs: body keeps the text alive even if the cache evicts it while the job runs on
  // the pool.
  auto parse = [body, match] { return parse_feed(*body, match); };
  try {
    if (options.pool) {
      auto future = options.pool->submit(parse);
      try {
        // get() rethrows what the parse threw. Such errors reach the outer catch and are logged,
        // while a future_error ends here without a log line.
        return future.get();
      } catch (const std::future_error&) {
        return {};  // the pool dropped the job
      }
    }
    return parse();
  } catch (const std::exception& e) {
    log::info(kLog, fmt::format("feed not parsed for speaker names: {}", full_text(e)), {{"episode", episode.id}});
    return {};
  }
}

std::optional<std::vector<JsonSegment>> publisher_transcript(const FeedEvidence& evidence,
                                                             const device::Episode& episode, const Fetcher& fetch,
                                                             const PrivateFetcher& fetch_private) {
  auto candidates = transcript_candidates(evidence.transcripts);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RankedTranscript& a, const RankedTranscript& b) { return a.rank < b.rank; });
  for (auto& c : candidates) {
    // A transcript address of another scheme is skipped like a failed
    // download; the client would refuse it anyway.
    if (!is_web_url(c.transcript.url)) continue;
    std::string bytes;
    try {
      bytes = episode.feed_login ? fetch_private(c.transcript.url, kTranscriptLimit, *episode.feed_login)
                                 : fetch(c.transcript.url, kTranscriptLimit);
    } catch (const std::exception&) {
      continue;
    }
    // Name lookup before :: ignores functions, so publisher_transcript here is the namespace
    // although the enclosing function has the same name.
    auto turns = publisher_transcript::parse(utf8::lossy(bytes), c.kind);
    // One named turn is enough; all turns are then returned, those without a speaker included.
    if (std::any_of(turns.begin(), turns.end(), [](const auto& t) { return t.speaker.has_value(); }))
      return segments_from_turns(turns);
  }
  return std::nullopt;
}

}  // namespace quillfen::speakers::feed

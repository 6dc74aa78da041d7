#include "platform/log.h"

#include "platform/os.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quillfen::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  if (target.size() == directive.size()) return true;
  return target.substr(directive.size(), 2) == "::";
}

struct State {
  std::mutex mutex;
  Filter filter = *Filter::parse(kDefaultFilter);
  bool colour = false;
  std::string* sink = nullptr;
  bool to_stderr = false;
  std::shared_ptr<spdlog::logger> out;
};

std::shared_ptr<spdlog::logger> make_logger(bool to_stderr) {
  spdlog::sink_ptr sink;
  if (to_stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  auto out = std::make_shared<spdlog::logger>("quillfen", std::move(sink));
  out->set_pattern("%v");
  out->set_level(spdlog::level::trace);
  out->flush_on(spdlog::level::trace);
  return out;
}

State& state() {
  static State s;
  return s;
}

// The innermost scope of fields on this thread. The scopes live on their
// makers' stacks and the thread keeps only a plain pointer: a thread-local
// with a destructor would register one at the thread's first log line, and
// glibc ends the process when that registration finds no memory.
thread_local const ScopedFields* t_scoped = nullptr;

template <class F>
void append_scoped(const ScopedFields* scope, const F& field) {
  if (scope == nullptr) return;
  append_scoped(scope->outer(), field);
  for (const auto& [key, value] : scope->fields()) field(key, value);
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "  OFF";
  }
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  if (text.empty()) return std::nullopt;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) {
      // A trailing comma is tolerated; an empty directive in the middle is not.
      if (comma != std::string_view::npos) return std::nullopt;
    } else if (auto eq = part.find('='); eq != std::string_view::npos) {
      auto target = part.substr(0, eq);
      auto level = parse_level(part.substr(eq + 1));
      if (!valid_target(target) || !level) return std::nullopt;
      f.directives_.push_back({std::string(target), *level});
    } else if (auto level = parse_level(part)) {
      f.directives_.push_back({"", *level});
    } else if (valid_target(part)) {
      // A bare target enables everything for it.
      f.directives_.push_back({std::string(part), Level::Trace});
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (!best) best = &d;
      continue;
    }
    if (target_matches(d.target, target) && (!best || best->target.size() <= d.target.size())) best = &d;
  }
  return best ? best->level : Level::Off;
}

bool Filter::enabled(std::string_view target, Level level) const {
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(level_for(target));
}

void init(Filter filter, bool colour) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  s.colour = colour;
  if (!s.out) s.out = make_logger(s.to_stderr);
}

void to_stderr() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.to_stderr = true;
  if (s.out) s.out = make_logger(true);
}

void init_from_env() {
  std::optional<Filter> f;
  if (auto v = os::env_var("ZADODIZEV_LOG")) f = Filter::parse(*v);
  auto nc = os::env_var("NO_COLOR");
  bool colour = !(nc && !nc->empty());
  init(f ? std::move(*f) : *Filter::parse(kDefaultFilter), colour);
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.filter.enabled(target, level);
}

namespace {

// Whether a C1 control (U+0080 to U+009F: in UTF-8, 0xC2 and a byte 0x80
// to 0x9F) starts at `i`.
bool c1_at(std::string_view value, std::size_t i) {
  return static_cast<unsigned char>(value[i]) == 0xc2 && i + 1 < value.size() &&
         (static_cast<unsigned char>(value[i + 1]) & 0xe0) == 0x80;
}

bool c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A field value with its control characters written out ("\n", "\x1b",
// "\u{85}"), so that a value from outside (a path, a peer's error text)
// can neither end the line nor reach the terminal as a sequence. Every
// other byte stays as it is.
void append_escaped(std::string& line, std::string_view value) {
  std::size_t clean = 0;
  while (clean < value.size() && !c0_or_del(static_cast<unsigned char>(value[clean])) && !c1_at(value, clean))
    ++clean;
  line += value.substr(0, clean);
  for (std::size_t i = clean; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c1_at(value, i)) {
      line += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[++i]));
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c0_or_del(c)) {
      line += fmt::format("\\x{:02x}", c);
    } else {
      line += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  std::string line;
  if (colour) {
    line += level_colour(level);
    line += level_name(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += level_name(level);
    line += ' ';
    line += target;
    line += ": ";
  }
  line += message;
  auto field = [&](std::string_view key, std::string_view value) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += key;
    if (colour) line += "\x1b[0m";
    line += '=';
    append_escaped(line, value);
  };
  for (const auto& f : fields) field(f.key, f.value);
  append_scoped(t_scoped, field);
  return line;
}

ScopedFields::ScopedFields(std::initializer_list<Field> fields) : outer_(t_scoped) {
  fields_.reserve(fields.size());
  for (const auto& f : fields) fields_.emplace_back(std::string(f.key), f.value);
  t_scoped = this;
}

ScopedFields::~ScopedFields() { t_scoped = outer_; }

std::string elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.filter.enabled(target, level)) return;
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
  if (s.colour) line = "\x1b[2m" + line.substr(0, line.size() - 1) + "\x1b[0m ";
  line += format_line(level, target, message, fields, s.colour);
  if (s.sink) {
    *s.sink += line;
    *s.sink += '\n';
    return;
  }
  if (!s.out) {
    std::FILE* f = s.to_stderr ? stderr : stdout;
    std::fprintf(f, "%s\n", line.c_str());
    std::fflush(f);
    return;
  }
  s.out->log(spdlog::level::info, spdlog::string_view_t(line));
}

void capture(std::string* sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = sink;
}

std::string captured(const std::string& sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return sink;
}

}  // namespace quillfen::log

// Structured logging: a level, a target named after the module
// ("quillfen::worker"), a message and named fields, one line each on stdout
// (or stderr, for commands whose stdout is their result). Field values are
// written with their control characters escaped ("\n", "\x1b", "\u{85}"),
// so that one event stays one line whatever a value holds.
//
// The filter is a comma-separated list of directives, each "target=level" or
// a bare level. A directive's target matches a log target equal to it or
// starting with it followed by "::"; the longest matching target wins, a bare
// level applies where no target matches, and a target nothing matches is off.
#pragma once
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillfen::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kDefaultFilter = "quillfen=info,quillfend=info";

class Filter {
 public:
  // nullopt when any directive does not parse; "" does not parse either.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(std::string_view target, Level level) const;
  Level level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    Level level;
  };
  std::vector<Directive> directives_;
};

struct Field {
  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
  std::string_view key;
  std::string value;
};

// Installs the process-wide filter and colour choice. Later calls replace
// them (tests use this); the daemon calls it once at start.
void init(Filter filter, bool colour);
// The filter from ZADODIZEV_LOG (default when unset or invalid) and colour
// unless NO_COLOR is set and non-empty.
void init_from_env();

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
// The line write() would print, without colour and timestamp; for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

// Fields added to every line the current thread writes while the scope
// lives, after the line's own fields: the job a worker thread runs, so that
// each of its lines names it. Scopes nest (inner fields come last) and must
// end in the reverse order of their start, on the thread that made them.
class ScopedFields {
 public:
  explicit ScopedFields(std::initializer_list<Field> fields);
  ~ScopedFields();
  ScopedFields(const ScopedFields&) = delete;
  ScopedFields& operator=(const ScopedFields&) = delete;

  // The scope this one is nested in, on the same thread; null for the outermost.
  const ScopedFields* outer() const { return outer_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  const ScopedFields* outer_;
};

// A duration as a log field value: seconds with millisecond precision
// ("12.345s"), from `start` to now.
std::string elapsed_since(std::chrono::steady_clock::time_point start);

// Sends every later line to standard error instead, for commands whose
// standard output is their result (a report, a JSON document).
void to_stderr();

// Redirects output into a string for tests; nullptr restores stdout.
void capture(std::string* sink);

// A copy of what `sink` holds, taken under the lock that writers append to
// it under: a test reads its capture while other threads still log.
std::string captured(const std::string& sink);

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, t, m, f); }
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, t, m, f); }

}  // namespace quillfen::log

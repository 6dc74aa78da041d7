#include "transcribe/shellout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compute.h"
#include "errors.h"
#include "language.h"
#include "models.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/text_utf8.h"
#include "transcribe/langvote.h"

namespace fs = std::filesystem;

namespace quillfen::transcribe {

namespace {

// Writes all `n` bytes; false with errno set when a write fails.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The 44 bytes in front of the samples.
std::vector<char> wav_header(const DecodedAudio& audio) {
  std::vector<char> header;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    header.push_back(static_cast<char>(v & 0xff));
    header.push_back(static_cast<char>(v >> 8));
  };
  const auto n = static_cast<std::uint32_t>(audio.samples.size());
  header.insert(header.end(), {'R', 'I', 'F', 'F'});
  u32(36 + 2 * n);
  header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16);
  u16(1);
  u16(1);
  u32(audio.sample_rate);
  u32(2 * audio.sample_rate);
  u16(2);
  u16(16);
  header.insert(header.end(), {'d', 'a', 't', 'a'});
  u32(2 * n);
  return header;
}

// The samples copied from the decode's own WAV, whose bytes are the ones
// the conversion below would write: the kernel moves them file to file.
// False, with nothing written that matters, when the source cannot serve
// (the caller then converts); throws when `path` cannot be written.
bool copy_source_wav(const fs::path& path, const DecodedAudio& audio) {
  const SourceWav& source = *audio.wav;
  if (source.samples != audio.samples.size() || audio.sample_rate != 16000) return false;
  const int in = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } close_in{in};
  struct stat st{};
  const std::uint64_t bytes = 2 * source.samples;
  if (::fstat(in, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < source.data_offset + bytes) return false;
  const std::vector<char> header = wav_header(audio);
  if (source.data_offset == header.size() && static_cast<std::uint64_t>(st.st_size) == source.data_offset + bytes) {
    // The whole file is what the copy would make: a second name for it
    // moves no bytes at all. Where no link can be made (another file
    // system, one without links), the copy below.
    std::vector<char> head(header.size());
    if (::pread(in, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) && head == header &&
        ::link(source.path.c_str(), path.c_str()) == 0) {
      return true;
    }
  }
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) throw os_error(fmt::format("creating {}", path.string()), errno);
  Close close_out{out};
  if (!write_all(out, header.data(), header.size())) throw os_error(fmt::format("writing {}", path.string()), errno);
  auto from = static_cast<off_t>(source.data_offset);
  std::uint64_t left = bytes;
  bool copying = true;  // copy_file_range until it refuses, then plain reads
  std::vector<char> buffer;
  while (left > 0) {
    if (copying) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t{1} << 30));
      const ssize_t n = ::copy_file_range(in, &from, out, nullptr, piece, 0);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return false;  // the source ended early: converted instead
      // Refused (another file system, an old kernel): read and write.
      copying = false;
      buffer.resize(1 << 20);
    }
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = ::pread(in, buffer.data(), piece, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
      throw os_error(fmt::format("writing {}", path.string()), errno);
    }
    from += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

void write_wav(const fs::path& path, const DecodedAudio& audio) {
  // Always a file of its own: writing through an older name could change
  // the decode's file that it may be a second name of.
  std::error_code ec;
  fs::remove(path, ec);
  if (audio.wav && copy_source_wav(path, audio)) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw os_error(fmt::format("creating {}", path.string()), errno);
  const std::vector<char> header = wav_header(audio);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  // Fixed buffers filled by a plain loop, the next one beside the write of
  // this one: converting and writing an hour's samples each take about as
  // long as the other.
  constexpr std::size_t kBlock = 1 << 20;
  const std::size_t total = audio.samples.size();
  std::array<std::vector<char>, 2> buffers{std::vector<char>(2 * kBlock), std::vector<char>(2 * kBlock)};
  auto convert = [&](std::size_t first, std::vector<char>& buffer) {
    const std::size_t count = std::min(kBlock, total - first);
    const float* in = audio.samples.data() + first;
    char* to = buffer.data();
    for (std::size_t i = 0; i < count; ++i) {
      const float s = in[i];
      const float c = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
      const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 32767.0f));
      to[2 * i] = static_cast<char>(v & 0xff);
      to[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return count;
  };
  std::size_t count = total > 0 ? convert(0, buffers[0]) : 0;
  for (std::size_t first = 0, i = 0; first < total; first += kBlock, i ^= 1) {
    std::future<std::size_t> next;
    if (first + kBlock < total) next = std::async(std::launch::async, convert, first + kBlock, std::ref(buffers[i ^ 1]));
    out.write(buffers[i].data(), static_cast<std::streamsize>(2 * count));
    if (next.valid()) count = next.get();
  }
  out.flush();
  if (!out) throw os_error(fmt::format("writing {}", path.string()), errno);
}

namespace {

fs::path scratch_root() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pid in a name made by make_temp_dir with one of `prefixes`.
std::optional<long> scratch_owner(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (name.size() <= prefix.size() || !name.starts_with(prefix) || name[prefix.size()] != '-') continue;
    std::string_view rest = name.substr(prefix.size() + 1);
    const auto a = rest.find('-');
    if (a == std::string_view::npos) continue;
    const auto b = rest.find('-', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view pid = rest.substr(0, a), counter = rest.substr(a + 1, b - a - 1), tail = rest.substr(b + 1);
    if (!all_digits(pid) || !all_digits(counter) || tail.size() != 6 ||
        !std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      continue;
    return std::stol(std::string(pid));
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> remove_orphaned_scratch_dirs(const std::optional<fs::path>& temp_dir) {
  return remove_orphaned_scratch_dirs(temp_dir.value_or(scratch_root()),
                                      {kWhisperCliScratch, kTranscribeCppScratch, kLanguageVoteScratch});
}

std::vector<fs::path> remove_orphaned_scratch_dirs(const fs::path& root,
                                                   std::initializer_list<std::string_view> prefixes) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = scratch_owner(it->path().filename().string(), prefixes);
    if (!owner || *owner == static_cast<long>(::getpid()) || !os::process_is_gone(*owner)) continue;
    struct stat st {};
    // Only a real folder of this user: never a link, never someone else's.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) removed.push_back(it->path());
  }
  return removed;
}

fs::path make_temp_dir(std::string_view prefix) { return make_temp_dir(prefix, scratch_root()); }

fs::path make_temp_dir(std::string_view prefix, const fs::path& parent) {
  static std::atomic<std::uint64_t> counter{0};
  std::string pattern =
      (parent / fmt::format("{}-{}-{}-XXXXXX", prefix, ::getpid(), counter.fetch_add(1))).string();
  if (!::mkdtemp(pattern.data())) throw os_error(fmt::format("creating {}", pattern), errno);
  return pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace quillfen::transcribe

namespace quillfen::transcribe::shellout {

namespace {

constexpr std::string_view kNotInstalled =
    "{} is not installed or not on PATH. Install whisper.cpp (on a Mac: brew install whisper-cpp), or choose the Auto "
    "engine in Settings, which needs nothing extra.";

std::string stem_label(const fs::path& model) {
  fs::path name = model.filename();
  if (name.empty()) return "whisper-cli/unknown";
  return "whisper-cli/" + name.stem().string();
}

// A JSON string in the quoted form messages show.
std::string quoted(std::string_view text) {
  return nlohmann::json(utf8::lossy(text)).dump();
}

// A JSON reader that keeps string contents as the bytes they are:
// whisper.cpp escapes only '"' and '\', so its strings may hold control
// bytes and ill-formed UTF-8 that a strict reader refuses.
class ByteJsonReader {
 public:
  explicit ByteJsonReader(std::string_view text) : s_(text) {}

  nlohmann::json document() {
    skip_ws();
    nlohmann::json v = value(0);
    expect_end();
    return v;
  }

  // Reads the text as document() does, but the elements of the array under
  // `key` in the top-level object go to `each` one at a time instead of
  // into a value, so that a long list is never held whole. `begin` comes
  // before each appearance of the key: as in the document's value, a later
  // appearance stands in for an earlier one. True when the key's last
  // appearance holds an array.
  template <class Begin, class Each>
  bool each_element_of(std::string_view key, Begin&& begin, Each&& each) {
    bool found = false;
    members([&](const std::string& name) {
      if (name != key) return skip_value();
      begin();
      found = pos_ < s_.size() && s_[pos_] == '[';
      if (found) {
        elements(1, each);
      } else {
        value(1);
      }
    });
    return found;
  }

  // The value under `key` in the top-level object (its last appearance),
  // read as document() reads the whole text; none without one.
  std::optional<nlohmann::json> member(std::string_view key) {
    std::optional<nlohmann::json> kept;
    members([&](const std::string& name) {
      if (name == key) {
        kept = value(1);
      } else {
        skip_value();
      }
    });
    return kept;
  }

 private:
  [[noreturn]] void fail(std::string_view what) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw Error(fmt::format("{} at line {} column {}", what, line, column));
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Walks the whole text as document() does when it holds an object,
  // calling `on_value(name)` with the cursor at each member's value, which
  // it reads. Anything else is read as a document and has no members.
  template <class OnValue>
  void members(OnValue&& on_value) {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '{') {
      document();
      return;
    }
    each_member(on_value);
    expect_end();
  }

  void expect_end() {
    skip_ws();
    if (pos_ != s_.size()) fail("trailing characters");
  }

  // A member's value read for its faults alone; an array an element at a time.
  void skip_value() {
    if (pos_ < s_.size() && s_[pos_] == '[') {
      elements(1, [](nlohmann::json&&) {});
    } else {
      value(1);
    }
  }

  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  nlohmann::json value(int depth) {
    if (depth > 128) fail("nesting too deep");
    if (pos_ >= s_.size()) fail("EOF while parsing a value");
    char c = s_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') return nlohmann::json(string());
    if (s_.substr(pos_, 4) == "true") {
      pos_ += 4;
      return true;
    }
    if (s_.substr(pos_, 5) == "false") {
      pos_ += 5;
      return false;
    }
    if (s_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return nullptr;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail("expected value");
  }

  nlohmann::json object(int depth) {
    nlohmann::json obj = nlohmann::json::object();
    each_member([&](const std::string& key) { obj[key] = value(depth + 1); });
    return obj;
  }

  // The object at the cursor, `on_value(key)` called with the cursor at
  // each member's value, which it reads.
  template <class OnValue>
  void each_member(OnValue&& on_value) {
    ++pos_;
    skip_ws();
    if (eat('}')) return;
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) fail("EOF while parsing an object");
      if (s_[pos_] != '"') fail("key must be a string");
      const std::string key = string();
      skip_ws();
      if (!eat(':')) fail("expected `:`");
      skip_ws();
      on_value(key);
      skip_ws();
      if (eat(',')) continue;
      if (eat('}')) return;
      fail(pos_ >= s_.size() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }

  nlohmann::json array(int depth) {
    nlohmann::json arr = nlohmann::json::array();
    elements(depth, [&](nlohmann::json&& v) { arr.push_back(std::move(v)); });
    return arr;
  }

  // The array at the cursor, each element handed to `each` as it is read.
  template <class Each>
  void elements(int depth, Each&& each) {
    ++pos_;
    skip_ws();
    if (eat(']')) return;
    for (;;) {
      skip_ws();
      each(value(depth + 1));
      skip_ws();
      if (eat(',')) continue;
      if (eat(']')) return;
      fail(pos_ >= s_.size() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }

  static void put_utf8(std::string& out, std::uint32_t cp) { utf8::append(out, static_cast<char32_t>(cp)); }

  std::uint32_t hex4() {
    if (pos_ + 4 > s_.size()) fail("EOF while parsing a string");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return v;
  }

  std::string string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("EOF while parsing a string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) fail("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xd800 && cp < 0xdc00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            std::uint32_t lo = hex4();
            cp = (lo >= 0xdc00 && lo < 0xe000) ? 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00) : 0xfffd;
          } else if (cp >= 0xd800 && cp < 0xe000) {
            cp = 0xfffd;
          }
          put_utf8(out, cp);
          break;
        }
        default: fail("invalid escape");
      }
    }
  }

  nlohmann::json number() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    bool is_float = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        is_float = true;
        ++pos_;
      } else {
        break;
      }
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    if (!is_float) {
      long long v = 0;
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      if (ec == std::errc() && p == lit.data() + lit.size()) return v;
    }
    double d = 0;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (ec != std::errc() || p != lit.data() + lit.size()) {
      pos_ = start;
      fail("invalid number");
    }
    return d;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

double parse_number(std::string_view part) {
  double v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || p != part.data() + part.size() || part.empty()) {
    throw Error(fmt::format("invalid float literal {}", quoted(part)));
  }
  return v;
}

const std::string* string_at(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool is_marker(std::string_view raw) {
  if (raw.size() < 2) return false;
  return (raw.substr(0, 2) == "[_" && raw.back() == ']') ||
         (raw.size() >= 4 && raw.substr(0, 2) == "<|" && raw.substr(raw.size() - 2) == "|>");
}

}  // namespace

unsigned thread_count() {
  if (auto v = os::env_var("ZADODIZEV_THREADS")) {
    std::string_view t = *v;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    unsigned n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 4 : hw;
}

WhisperCli whisper_cli_settings(std::string_view model) {
  WhisperCli record;
  if (auto found = models::find_whisper_cli()) {
    record.program = found->string();
  } else if (auto env = os::env_var("ZADODIZEV_WHISPER_CLI")) {
    record.program = *env;
  } else {
    record.program = "whisper-cli";
  }
  record.threads = thread_count();
  record.model = models::whisper_model_from_setting(model, models::models_dir());
  return record;
}

std::string whisper_cli_name(const WhisperCli& record) { return stem_label(record.model); }

void whisper_cli_check(const WhisperCli& record) {
  fs::path program(record.program);
  bool found = false;
  if (std::distance(program.begin(), program.end()) < 2) {
    const auto path = os::env_bytes("PATH");
    for (const auto& dir : path ? os::split_path_list(*path) : std::vector<fs::path>{}) {
      std::error_code ec;
      found = fs::is_regular_file(dir / record.program, ec) || fs::is_regular_file(dir / (record.program + ".exe"), ec);
      if (found) break;
    }
  } else {
    std::error_code ec;
    found = fs::is_regular_file(program, ec);
  }
  if (!found) throw Error(fmt::format(fmt::runtime(kNotInstalled), record.program));
  if (auto message = models::check_whisper_model(record.model, models::models_dir())) throw Error(*message);
}

std::string whisper_label(const LocalEngine& engine) {
  if (engine.model != "default") {
    try {
      return whisper_cli_name(whisper_cli_settings(engine.model));
    } catch (const std::exception&) {
      return engine.model;
    }
  }
  if (auto best = models::best_multilingual_whisper_model(models::models_dir())) return stem_label(*best);
  return "whisper-cli/ggml-base";
}

std::string whisper_engine_name(const LocalEngine& engine) { return whisper_label(engine); }

void whisper_check() {
  if (!models::find_whisper_cli()) throw Error(fmt::format(fmt::runtime(kNotInstalled), "whisper-cli"));
}

WhisperCli resolve_whisper_model(const LocalEngine& engine, const PrepareProgress* progress) {
  WhisperCli record;
  if (engine.model != "default") {
    record = whisper_cli_settings(engine.model);
  } else {
    const fs::path models = models::models_dir();
    auto best = models::best_multilingual_whisper_model(models);
    if (!best) {
      models::DownloadListener listener = [progress](std::optional<double> fraction) {
        if (progress) (*progress)(ModelProgress{ModelProgress::Download{fraction}});
      };
      best = models::ensure_whisper_model(models, models::default_whisper_model(), listener);
    }
    record = whisper_cli_settings(best->string());
  }
  record.language = engine.language ? normalize_language_tag(*engine.language) : std::nullopt;
  return record;
}

void whisper_prepare(const LocalEngine& engine, const PrepareProgress& progress) {
  (void)resolve_whisper_model(engine, &progress);
}

Transcript transcribe_whisper(const LocalEngine& engine, const AudioInput& input, const RunProgress& progress) {
  return run_whisper_cli(resolve_whisper_model(engine, nullptr), input, progress);
}

std::vector<std::string> whisper_cli_args(const WhisperCli& record, const fs::path& wav, const fs::path& out_base) {
  std::vector<std::string> args = {"-m",  utf8::lossy(record.model.string()), "-f", utf8::lossy(wav.string()),
                                   "-ojf", "-of", utf8::lossy(out_base.string()), "-t", std::to_string(record.threads),
                                   "-np", "-pp"};
  if (record.language) {
    if (auto primary = language_tag_or_none(*record.language)) {
      args.push_back("-l");
      args.push_back(*primary);
    }
  } else if (!is_english_only_model(record.model)) {
    args.push_back("-l");
    args.push_back("auto");
  }
  return args;
}

std::optional<int> parse_progress_line(std::string_view line) {
  constexpr std::string_view kMarker = ": progress = ";
  const auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = ascii::trimmed(line.substr(at + kMarker.size()));
  if (rest.size() < 2 || rest.back() != '%') return std::nullopt;
  rest.remove_suffix(1);
  int percent = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), percent);
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  return percent;
}

double run_progress(int percent) {
  const double share = std::clamp(percent, 0, 100) / 100.0;
  return kRunStartProgress + share * (kRunEndProgress - kRunStartProgress);
}

Transcript run_whisper_cli(const WhisperCli& record, const AudioInput& input, const RunProgress& progress) {
  const DecodedAudio& audio = require_decoded(input);
  const double duration = duration_seconds(audio);

  std::vector<Cue> cues;
  std::optional<std::string> reported;
  {
    // Each run has its own folder, removed on every way out, so overlapping
    // runs never share files and no earlier run's out.json can be read.
    ScratchDir scratch(kWhisperCliScratch);
    const fs::path wav = scratch.path() / "audio.wav";
    const fs::path out_base = scratch.path() / "out";
    write_wav(wav, audio);
    if (progress) progress(kRunStartProgress);

    process::Options opts;
    opts.program = record.program;
    opts.args = whisper_cli_args(record, wav, out_base);
    // The program's own progress lines ("-pp") move the job between the
    // marks set around the run; they come on the one reader thread of
    // standard error, in order, and only a figure that grew is published.
    double published = kRunStartProgress;
    opts.on_stderr_line = [&progress, &published](const std::string& line) {
      if (!progress) return;
      const auto percent = parse_progress_line(line);
      if (!percent) return;
      const double fraction = run_progress(*percent);
      if (fraction <= published) return;
      published = fraction;
      try {
        progress(fraction);
      } catch (const std::exception&) {
        // A figure that cannot be shown must not stop the pipe's reader.
      }
    };
    // Both streams are piped and drained: the transcript it prints on
    // standard output and its notes on standard error stay out of the log,
    // and only their tails are kept, for the error and the debug line. Its
    // progress lines are read above and not kept: a run that fails after
    // them names its own last words, or none.
    opts.keep_stdout = process::kKeptTail;
    opts.keep_stderr = process::kKeptTail;
    opts.unkept_stderr_line = [](std::string_view line) { return parse_progress_line(line).has_value(); };
    std::optional<process::Child> child;
    with_context(fmt::format("running {}", record.program), [&] { child.emplace(process::spawn(opts)); });
    const int code = compute::wait_child(*child);
    process::log_output("quillfen::transcribe::shellout", record.program, *child);
    if (code != 0) throw process::exit_error(fmt::format("{} exited with {}", record.program, code), *child);
    if (progress) progress(kRunEndProgress);

    fs::path json_path = out_base;
    json_path += ".json";
    std::string text = with_context("whisper-cli produced no JSON", [&] { return os::read_file(json_path); });
    cues = parse_whisper_json(text);
    reported = parse_whisper_language(text);
  }
  if (progress) progress(1.0);

  std::optional<langvote::Vote> vote;
  if (!record.language && !is_english_only_model(record.model)) {
    try {
      vote = langvote::vote_language(audio, false);
    } catch (const JobCancelled&) {
      throw;
    } catch (const std::exception&) {
      // The vote only confirms the program's own report.
    }
    if (vote && reported && language_tag_or_none(vote->language) != language_tag_or_none(*reported)) {
      log::warn("quillfen::transcribe::shellout", "whisper's language report disagrees with the episode vote; using the vote",
                {{"reported", *reported}, {"voted", vote->language}});
    }
  }
  std::optional<std::string> voted = vote ? std::optional<std::string>(vote->language) : std::nullopt;
  Transcript t;
  t.cues = std::move(cues);
  t.language = language_for_model(choose_language(record.language, voted, reported), record.model);
  t.audio_duration = duration;
  if (!record.language) {
    t.detected_language = t.language;
    if (vote && normalize_language_tag(vote->language)) t.language_confidence = vote->probability;
  }
  return t;
}

namespace {

// The cue of one element of whisper's "transcription" array; none for a
// segment without text or times.
std::optional<Cue> cue_of_segment(const nlohmann::json& segment) {
  const std::string* seg_text = string_at(segment, "text");
  std::string_view trimmed = ascii::trimmed(seg_text ? std::string_view(*seg_text) : std::string_view());
  if (trimmed.empty()) return std::nullopt;
  const nlohmann::json* stamps = segment.contains("timestamps") ? &segment["timestamps"] : nullptr;
  const std::string* from = stamps ? string_at(*stamps, "from") : nullptr;
  const std::string* to = stamps ? string_at(*stamps, "to") : nullptr;
  if (!from || !to) return std::nullopt;
  const double start = parse_timestamp(*from);
  const double end = parse_timestamp(*to);

  struct RawWord {
    std::string bytes;
    double start, end;
  };
  std::vector<RawWord> words;
  const bool has_tokens = segment.contains("tokens") && segment["tokens"].is_array();
  if (has_tokens) {
    for (const auto& token : segment["tokens"]) {
      const std::string* raw = string_at(token, "text");
      if (!raw || ascii::trimmed(*raw).empty() || is_marker(*raw)) continue;
      if (!token.contains("timestamps") || !token["timestamps"].is_object()) continue;
      const std::string* tf = string_at(token["timestamps"], "from");
      const std::string* tt = string_at(token["timestamps"], "to");
      if (!tf || !tt) continue;
      double t0 = 0, t1 = 0;
      try {
        t0 = parse_timestamp(*tf);
        t1 = parse_timestamp(*tt);
      } catch (const Error&) {
        continue;
      }
      if (words.empty() || raw->front() == ' ') {
        words.push_back({std::string(ascii::trimmed(*raw)), t0, std::max(t0, t1)});
      } else {
        words.back().bytes += *raw;
        words.back().end = std::max(words.back().end, t1);
      }
    }
  }
  Cue cue;
  cue.start = start;
  cue.end = end;
  cue.text = std::string(utf8::trim(utf8::lossy(trimmed)));
  if (!words.empty()) {
    std::vector<Word> out;
    const double hi = std::max(start, end);
    for (auto& w : words) {
      const double ws = std::min(std::max(w.start, start), hi);
      const double we = std::min(std::max(w.end, ws), std::max(ws, end));
      out.push_back(Word{ws, we, utf8::lossy(w.bytes)});
    }
    cue.words = std::move(out);
  }
  return cue;
}

}  // namespace

std::vector<Cue> parse_whisper_json(std::string_view text) {
  // An hour's tokens as one value would take megabytes beside the samples;
  // each segment is read, turned into its cue and let go. A fault of the
  // text still comes before any segment's own, as when it was read whole.
  std::vector<Cue> cues;
  std::exception_ptr failed;
  bool found = false;
  try {
    found = ByteJsonReader(text).each_element_of(
        "transcription",
        [&] {
          cues.clear();
          failed = nullptr;
        },
        [&](const nlohmann::json& segment) {
          if (failed) return;
          try {
            if (auto cue = cue_of_segment(segment)) cues.push_back(std::move(*cue));
          } catch (...) {
            failed = std::current_exception();
          }
        });
  } catch (Error& e) {
    e.push_context("whisper JSON");
    throw;
  }
  if (!found) throw Error("no `transcription` array in whisper output");
  if (failed) std::rethrow_exception(failed);
  return cues;
}

double parse_timestamp(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) throw Error(fmt::format("timestamp {} has no milliseconds", quoted(text)));
  std::string_view hms = text.substr(0, comma);
  std::string_view ms = text.substr(comma + 1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    auto colon = hms.find(':', start);
    parts.push_back(hms.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3) throw Error(fmt::format("timestamp {} is not HH:MM:SS", quoted(text)));
  return parse_number(parts[0]) * 3600 + parse_number(parts[1]) * 60 + parse_number(parts[2]) +
         parse_number(ms) / 1000.0;
}

std::optional<std::string> parse_whisper_language(std::string_view text) {
  try {
    const std::optional<nlohmann::json> result = ByteJsonReader(text).member("result");
    if (!result) return std::nullopt;
    const std::string* lang = string_at(*result, "language");
    if (!lang) return std::nullopt;
    return normalize_language_tag(*lang);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> choose_language(const std::optional<std::string>& fixed,
                                           const std::optional<std::string>& voted,
                                           const std::optional<std::string>& reported) {
  for (const auto* candidate : {&fixed, &voted, &reported}) {
    if (*candidate) {
      if (auto tag = normalize_language_tag(**candidate)) return tag;
    }
  }
  return std::nullopt;
}

std::optional<std::string> language_for_model(const std::optional<std::string>& language, const fs::path& model) {
  if (language) return language;
  if (is_english_only_model(model)) return "en";
  return std::nullopt;
}

bool is_english_only_model(const fs::path& model) {
  fs::path name = model.filename();
  return !name.empty() && name.string().find(".en.") != std::string::npos;
}

}  // namespace quillfen::transcribe::shellout

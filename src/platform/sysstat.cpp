/*
 * Each reading loads a whole system text and hands it to a free parser, which cuts it into lines
 * and blank-separated words. LinuxSysStat holds no state, so every call reads afresh. A file that
 * cannot be read becomes an empty text, which the parsers turn into zeros, an empty result or no
 * value. Processor load needs two cpu_times() readings with a pause between them; cpu_usage()
 * turns their difference into percentages.
 */
#include "platform/sysstat.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <thread>

#include "platform/ascii.h"
#include "platform/os.h"
#include "work_dir.h"

namespace quillfen::sysstat {

namespace {

// /proc files are small; a larger one is not what we expect to read.
constexpr std::size_t kProcLimit = 4 << 20;

// Any exception from the read, whatever its type, becomes nullopt, so an absent or unreadable file
// costs one figure and not the whole sample.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  try {
    return os::read_file(path, kProcLimit);
  } catch (...) {
    return std::nullopt;
  }
}

// The views point into `text`, which must outlive them. A final newline adds no empty last line,
// but blank lines in the middle are kept as empty views.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave i equal to start at the end of the line, and this test keeps them from
    // adding an empty word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole word must be an unsigned decimal number: "12kB", "-1", an empty word and a value past
// 64 bits all give nullopt.
std::optional<std::uint64_t> number(std::string_view word) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
  return v;
}

class LinuxSysStat final : public SysStat {
 public:
  // The temporary text lives until the end of the full expression, which is long enough because
  // the parser returns values and no views into it.
  std::vector<CpuTimes> cpu_times() override { return parse_proc_stat(read_text("/proc/stat").value_or("")); }
  std::string cpu_model() override { return parse_cpu_model(read_text("/proc/cpuinfo").value_or("")); }
  MemoryFigures memory() override { return parse_meminfo(read_text("/proc/meminfo").value_or("")); }
  std::optional<double> load1() override { return parse_loadavg(read_text("/proc/loadavg").value_or("")); }
  std::optional<std::string> os_name() override {
    // The second path is tried only when the first cannot be read, not when it lacks a name.
    if (auto text = read_text("/etc/os-release")) return parse_os_release(*text);
    if (auto text = read_text("/usr/lib/os-release")) return parse_os_release(*text);
    return std::nullopt;
  }
  std::vector<Volume> volumes() override {
    std::vector<Volume> out;
    for (const auto& mount : config::parse_mountinfo(read_text("/proc/self/mountinfo").value_or(""))) {
      struct statvfs st {};
      Volume v;
      v.mount_point = mount.mount_point;
      if (::statvfs(mount.mount_point.c_str(), &st) == 0) {
        // Block counts are in units of f_frsize, and widening before the multiplication keeps the
        // product in 64 bits. When statvfs fails, the volume is still listed, with both sizes 0.
        v.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
        v.available_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
      }
      out.push_back(std::move(v));
    }
    return out;
  }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::unique_ptr<SysStat> make_system_stat() { return std::make_unique<LinuxSysStat>(); }

std::vector<CpuTimes> parse_proc_stat(std::string_view text) {
  std::vector<CpuTimes> out;
  for (auto line : lines_of(text)) {
    auto words = words_of(line);
    // The summary line "cpu" has no number after it and is dropped here; counting it would add a
    // processor that does not exist.
    if (words.empty() || words[0].size() <= 3 || words[0].substr(0, 3) != "cpu") continue;
    if (!number(words[0].substr(3))) continue;
    // user nice system idle iowait irq softirq steal (guest time is already
    // counted in user and nice).
    std::uint64_t fields[8] = {};
    size_t have = 0;
    for (size_t k = 1; k < words.size() && have < 8; ++k) {
      auto v = number(words[k]);
      if (!v) break;
      fields[have++] = *v;
    }
    if (have == 0) continue;
    CpuTimes t;
    for (size_t k = 0; k < 8; ++k) t.total += fields[k];
    // Fields 3 and 4 are idle and iowait. For "cpu0 100 0 50 800 50" the total is 1000 and busy is
    // 1000 - 800 - 50 = 150.
    t.busy = t.total - fields[3] - fields[4];
    out.push_back(t);
  }
  return out;
}

std::vector<float> cpu_usage(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after) {
  std::vector<float> out;
  out.reserve(after.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // Readings are paired by position. A processor absent from the first reading is measured from
    // zero, which gives its average over all the ticks it has counted.
    const CpuTimes b = i < before.size() ? before[i] : CpuTimes{};
    // The counters are unsigned, so one that went backwards has to be caught before subtracting or
    // the difference would wrap to a huge value.
    const std::uint64_t total = after[i].total > b.total ? after[i].total - b.total : 0;
    const std::uint64_t busy = after[i].busy > b.busy ? after[i].busy - b.busy : 0;
    if (total == 0) {
      out.push_back(0.0f);
      continue;
    }
    float pct = static_cast<float>(busy) / static_cast<float>(total) * 100.0f;
    // Busy can grow by more than the total when idle or iowait drops between readings: 60 busy
    // ticks over 50 in total would give 120 percent.
    out.push_back(std::fmin(pct, 100.0f));
  }
  return out;
}

std::string parse_cpu_model(std::string_view text) {
  for (auto line : lines_of(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The key is padded with tabs before the colon, hence the trimming. The split is at the first
    // colon, so later ones stay in the value.
    if (ascii::trimmed(line.substr(0, colon)) == "model name") return std::string(ascii::trimmed(line.substr(colon + 1)));
  }
  return {};
}

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures out;
  for (auto line : lines_of(text)) {
    auto words = words_of(line);
    if (words.size() < 2) continue;
    auto v = number(words[1]);
    if (!v) continue;
    // The kernel's "kB" here means 1024 bytes, so "MemTotal: 16 kB" gives 16384.
    const std::uint64_t scale = (words.size() >= 3 && words[2] == "kB") ? 1024 : 1;
    if (words[0] == "MemTotal:") out.total_bytes = *v * scale;
    if (words[0] == "MemAvailable:") out.available_bytes = *v * scale;
  }
  return out;
}

std::optional<double> parse_loadavg(std::string_view text) {
  auto words = words_of(lines_of(text).empty() ? std::string_view{} : lines_of(text)[0]);
  if (words.empty()) return std::nullopt;
  double v = 0;
  // from_chars ignores the locale, so the decimal point is read the same under every setting.
  auto [p, ec] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), v);
  if (ec != std::errc() || p != words[0].data() + words[0].size()) return std::nullopt;
  return v;
}

std::optional<std::string> parse_os_release(std::string_view text) {
  for (auto line : lines_of(text)) {
    if (line.substr(0, 12) != "PRETTY_NAME=") continue;
    auto value = ascii::trimmed(line.substr(12));
    // A lone quote is both front and back of its value; the size test keeps it from being taken as
    // a pair, where size() - 2 would wrap.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace quillfen::sysstat

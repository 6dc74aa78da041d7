// The host and work-storage samplers, the policy files and the start gate.
#include "stats.h"

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "api.h"
#include "compute.h"
#include "heartbeat.h"
#include "platform/detached.h"
#include "platform/json.h"
#include "platform/sysstat.h"
#include "support/temp_dir.h"
#include "support/test_state.h"
#include "worker_gates.h"

using namespace quillfen;
using namespace std::chrono_literals;

namespace {

// /proc texts and volumes given by the test; the two processor readings are
// taken in turn.
class FakeStat final : public sysstat::SysStat {
 public:
  // Each processor reading takes the front text, and the last one stays, so with {a, b} the first
  // call parses a and later calls parse b.
  std::deque<std::string> stat_texts;
  std::string cpuinfo = "processor\t: 0\nmodel name\t: Test CPU 3000\n";
  std::string meminfo = "MemTotal:       16384 kB\nMemFree:  1 kB\nMemAvailable:    4096 kB\n";
  std::string loadavg = "0.50 0.40 0.30 1/100 42\n";
  std::optional<std::string> os_release = "NAME=Debian\nPRETTY_NAME=\"Test Linux 1\"\n";
  std::vector<sysstat::Volume> vols;

  std::vector<sysstat::CpuTimes> cpu_times() override {
    // Tests that care only about disks leave the texts empty and get no processors instead of a
    // front() on an empty deque.
    if (stat_texts.empty()) return {};
    auto text = stat_texts.front();
    if (stat_texts.size() > 1) stat_texts.pop_front();
    return sysstat::parse_proc_stat(text);
  }
  std::string cpu_model() override { return sysstat::parse_cpu_model(cpuinfo); }
  sysstat::MemoryFigures memory() override { return sysstat::parse_meminfo(meminfo); }
  std::optional<double> load1() override { return sysstat::parse_loadavg(loadavg); }
  std::optional<std::string> os_name() override {
    // An unset os_release stands for a system without that file. A set but useless text still goes
    // through the parser, so both ways of having no name can be tried.
    return os_release ? sysstat::parse_os_release(*os_release) : std::nullopt;
  }
  std::vector<sysstat::Volume> volumes() override { return vols; }
  // Returns at once, so the sampler's wait between its two processor readings costs the tests no
  // time.
  void pause(std::chrono::milliseconds) override {}
};

// `n` processors each `busy` of `total` ticks busy between the readings.
std::pair<std::string, std::string> stat_pair(int n, std::uint64_t busy, std::uint64_t total) {
  // The summary line carries values that fit neither reading's processors. Only the numbered cpu
  // lines hold the figures the tests expect, so counting the summary as a processor would spoil
  // both the core count and the usage.
  std::string a = "cpu  0 0 0 0 0 0 0 0 0 0\n", b = "cpu  1 1 1 1\n";
  for (int i = 0; i < n; ++i) {
    a += fmt::format("cpu{} 100 0 0 1000 0 0 0 0 0 0\n", i);
    // The first column is busy time and the fourth is idle time. With busy 50 and total 100, busy
    // goes from 100 to 150 and idle from 1000 to 1050, so 50 of 100 ticks were busy.
    b += fmt::format("cpu{} {} 0 0 {} 0 0 0 0 0 0\n", i, 100 + busy, 1000 + (total - busy));
  }
  return {a + "intr 1 2 3\n", b + "intr 1 2 3\n"};
}

stats::HostSnapshot sample(FakeStat& stat, const std::filesystem::path& data_dir) {
  // The host name given here is the one the figures test expects back; "auto" is an engine name
  // that does not count as accelerated.
  return stats::sample_host(stat, data_dir, "auto", "box");
}

TEST(HostSample, StartupRecord) {
  auto s = stats::startup_snapshot("box", "apple-speech/x");
  // The whole text is compared, so a field that is unknown at start, such as the model or the
  // load, must be left out and not written as null or zero.
  EXPECT_EQ(json::dump(stats::host_to_json(s)),
            R"({"arch":"x86_64","cpu":{"cores":0,"usagePct":0.0},"disk":{},"gpu":{"accelerated":true},)"
            R"("hostname":"box","memory":{"totalMB":0,"usedMB":0},"os":"linux"})");
  // "apple-speech" alone is too short to count.
  EXPECT_FALSE(stats::startup_snapshot("box", "apple-speec").gpu.accelerated);
  EXPECT_TRUE(stats::startup_snapshot("box", "apple-speech").gpu.accelerated);
}

// 1004 of 10000 ticks is 10.04 %, which rounds down to 10.0, while 1005 is 10.05 %, on the edge
// between two tenths, and has to come out as 10.1. The two end cases pin 0 and 100.
TEST(HostSample, ProcessorUsageRoundsFromThe32BitReadings) {
  test::TempDir dir;
  struct Case {
    std::uint64_t busy, total;
    double pct;
  } cases[] = {{1004, 10000, 10.0}, {1005, 10000, 10.1}, {0, 10000, 0.0}, {10000, 10000, 100.0}};
  for (const auto& c : cases) {
    FakeStat stat;
    // All six processors get the same share, so their average has to equal the share of one, and
    // the core count shows that none was lost.
    auto [a, b] = stat_pair(6, c.busy, c.total);
    stat.stat_texts = {a, b};
    auto s = sample(stat, dir.path());
    EXPECT_EQ(s.cpu.cores, 6u);
    // An exact comparison of doubles: a 32-bit 10.1 merely widened would be about 10.1000004 and
    // fail, so the last rounding step has to be done in double.
    EXPECT_EQ(s.cpu.usage_pct, c.pct) << c.busy << "/" << c.total;
    EXPECT_EQ(s.cpu.model, "Test CPU 3000");
  }
}

TEST(HostSample, FiguresFromTheProcTexts) {
  test::TempDir dir;
  FakeStat stat;
  auto [a, b] = stat_pair(2, 50, 100);
  stat.stat_texts = {a, b};
  auto s = sample(stat, dir.path());
  // Total and used, in MB: 16384 kB is 16, and used is total less MemAvailable, 16384 - 4096 =
  // 12288 kB, so 12. MemFree, at 1 kB, plays no part.
  EXPECT_EQ(s.memory, (stats::MemoryInfo{16, 12}));
  // The first of the three averages in the load text.
  EXPECT_EQ(s.load1, 0.5);
  EXPECT_EQ(s.os, "Test Linux 1");
  EXPECT_EQ(s.hostname, "box");
  EXPECT_EQ(s.cpu.usage_pct, 50.0);
}

// Each case damages several texts at once, and each figure has to fall back by itself: a lost
// processor line must not cost the memory or load figures that can still be read.
TEST(HostSample, BrokenTextsGiveZerosNotErrors) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string stat_before, stat_after, meminfo, loadavg;
    // No file, an empty PRETTY_NAME, an empty text and a text without that key all end in the
    // plain name "linux".
    std::optional<std::string> os_release;
    // A line counts as a processor when it has a number in its name and enough columns: "cpu1 1"
    // is cut off and "cpuX" has no number, so neither is counted.
    std::uint64_t cores;
    // Total and used in MB. Without MemAvailable both are 0, not just the used figure. With more
    // available than total (99999 kB of 1024 kB) used stops at 0 instead of wrapping round, and
    // the order of the two lines does not matter.
    stats::MemoryInfo memory;
    // A single number is enough for a load; an empty text, a word or a negative number gives no
    // load at all instead of 0.
    std::optional<double> load1;
    std::string os;
  } cases[] = {
      {"cut processor line", "cpu0 10 0 0 10\ncpu1 1", "cpu0 20 0 0 20\ncpu1 ", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n",
       "1.5", std::nullopt, 1, {2, 1}, 1.5, "linux"},
      {"no MemAvailable", "cpu0 1 2 3 4\n", "cpu0 1 2 3 4\n", "MemTotal: 2048 kB\n", "", "PRETTY_NAME=", 1, {0, 0},
       std::nullopt, "linux"},
      {"empty texts", "", "", "", "x y", "", 0, {0, 0}, std::nullopt, "linux"},
      {"negative load", "cpuX 1 2\n", "garbage", "MemAvailable: 99999 kB\nMemTotal: 1024 kB\n", "-1 0 0", "ID=x\n", 0,
       {1, 0}, std::nullopt, "linux"},
  };
  for (const auto& c : cases) {
    FakeStat stat;
    stat.stat_texts = {c.stat_before, c.stat_after};
    stat.meminfo = c.meminfo;
    stat.loadavg = c.loadavg;
    stat.os_release = c.os_release;
    auto s = sample(stat, dir.path());
    EXPECT_EQ(s.cpu.cores, c.cores) << c.name;
    EXPECT_EQ(s.memory, c.memory) << c.name;
    EXPECT_EQ(s.load1, c.load1) << c.name;
    EXPECT_EQ(s.os, c.os) << c.name;
    // The second case has two equal readings, so no ticks passed between them, and a plain
    // busy/total division would give 0/0, which is not a number.
    EXPECT_TRUE(std::isfinite(s.cpu.usage_pct)) << c.name;
  }
}

TEST(HostSample, DiskFiguresComeFromTheDeepestMountHoldingTheDataDirectory) {
  test::TempDir dir;
  // The blank matters: "/mnt" is also mounted and is a text prefix of "/mnt point" without being
  // its parent folder, so a match by characters alone could choose the wrong volume.
  const auto data = dir / "mnt point" / "data";
  std::filesystem::create_directories(data);
  const std::uint64_t mb = 1 << 20;
  FakeStat stat;
  // A mount point with a blank, as mountinfo writes it, decoded by the
  // mount-table reader.
  auto mounts = config::parse_mountinfo("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:2 / " + dir.path().string() +
                                        "/mnt\\040point rw - ext4 /dev/sdb1 rw\n3 1 8:3 / " + dir.path().string() +
                                        "/mnt rw - ext4 /dev/sdc rw\n");
  ASSERT_EQ(mounts.size(), 3u);
  // Each volume is its mount point, total bytes and available bytes. The third has more available
  // than total, so choosing it by mistake would show up as 60 free and 0 used.
  stat.vols = {{mounts[0].mount_point, 100 * mb, 40 * mb},
               {mounts[1].mount_point, 10 * mb, 3 * mb},
               {mounts[2].mount_point, 50 * mb, 60 * mb}};
  auto s = sample(stat, data);
  // Free and used MB of the inner mount: 3 available, and 10 - 3 = 7 used. The root volume holds
  // the directory too, but its mount point is less deep.
  EXPECT_EQ(s.disk, (stats::DiskInfo{3, 7}));
  // Outside the inner mount, the system volume; more available than total
  // reads as nothing used.
  s = sample(stat, dir.path());
  // Only "/" holds the temporary directory itself: 40 available, and 100 - 40 = 60 used.
  EXPECT_EQ(s.disk, (stats::DiskInfo{40, 60}));
  stat.vols[0].available_bytes = 200 * mb;
  // 200 MB available on a volume of 100 MB: the free figure is passed on as it is, and used is
  // held at 0, where an unsigned subtraction would wrap.
  EXPECT_EQ(sample(stat, dir.path()).disk, (stats::DiskInfo{200, 0}));
  // No volume holds it: no figures.
  stat.vols = {{"/elsewhere", 1, 1}};
  EXPECT_EQ(json::dump(stats::host_to_json(sample(stat, data))["disk"]), "{}");
}

TEST(HostSample, AnUnwritableDataDirectoryHasNoDiskFigures) {
  test::TempDir dir;
  // A regular file stands where a folder would be needed, so file/data cannot be created even by a
  // user whom permission bits do not stop.
  test::write_file(dir / "file", "x");
  FakeStat stat;
  // The root volume would match the path, so the missing figures come from the state of the
  // directory and not from a lack of volumes.
  stat.vols = {{"/", 100, 50}};
  auto s = sample(stat, dir / "file" / "data");
  EXPECT_EQ(json::dump(stats::host_to_json(s)["disk"]), "{}");
}

// Absent and unusable are told apart: a field that was not set disappears, while a number that is
// NaN or infinite keeps its key with null, as JSON has no way to write it.
TEST(HostSample, JsonLeavesOutAbsentFieldsAndNullsNonFiniteFloats) {
  auto s = stats::startup_snapshot("h", "auto");
  s.cpu.model = "M";
  s.cpu.usage_pct = std::numeric_limits<double>::quiet_NaN();
  s.load1 = std::numeric_limits<double>::infinity();
  // A set false has to be written. Testing the value instead of its presence would drop it just
  // like an unset field.
  s.on_battery = false;
  s.thermal = "nominal";
  // Only one of the disk figures is set, so the disk object has to hold that one key without its
  // partner.
  s.disk.data_dir_free_mb = 5;
  EXPECT_EQ(json::dump(stats::host_to_json(s)),
            R"({"arch":"x86_64","cpu":{"cores":0,"model":"M","usagePct":null},"disk":{"dataDirFreeMB":5},)"
            R"("gpu":{"accelerated":false},"hostname":"h","load1":null,"memory":{"totalMB":0,"usedMB":0},)"
            R"("on_battery":false,"os":"linux","thermal":"nominal"})");
}

config::WorkDirStatus ok_status(const std::string& path) {
  // The 123 free bytes are a mark: seeing them in an answer shows that the stored check was served
  // and not made up on the way.
  return config::WorkDirStatus{path, true, 123, std::nullopt};
}

TEST(WorkStorage, ServesOnlyAFreshCheckOfTheSamePath) {
  auto cell = std::make_shared<stats::StorageCell>();
  // A fixed point in time instead of the real clock lets the cases sit exactly on the age limit,
  // to the nanosecond.
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  cell->check = stats::StorageCheck{t0, ok_status("/w")};
  // A check is served up to and including 15 s of age, and only for the path it was made for. An
  // age below zero, when now lies before the check, counts as fresh.
  struct Case {
    const char* name;
    std::string path;
    std::chrono::steady_clock::time_point now;
    bool served;
  } cases[] = {
      {"just checked", "/w", t0, true},
      {"exactly 15 s old", "/w", t0 + 15s, true},
      {"15 s and 1 ns old", "/w", t0 + 15s + 1ns, false},
      {"another path", "/other", t0, false},
      {"clock behind the check", "/w", t0 - 1s, true},
  };
  for (const auto& c : cases) {
    auto s = stats::work_storage_status(cell, c.path, c.now);
    if (c.served) {
      EXPECT_EQ(s.available, true) << c.name;
      EXPECT_EQ(s.free_bytes, 123u) << c.name;
    } else {
      // A refused check must leave nothing of itself behind: the answer names the path that was
      // asked for, carries no free bytes and gives the fixed reason.
      EXPECT_EQ(s.available, false) << c.name;
      EXPECT_EQ(s.path, c.path) << c.name;
      EXPECT_EQ(s.free_bytes, std::nullopt) << c.name;
      EXPECT_EQ(s.reason, std::string(stats::kNoFreshStorage)) << c.name;
    }
  }
  // A cell that has not had a check yet answers with the same reason as a stale one, so a caller
  // has one case to handle.
  auto empty = std::make_shared<stats::StorageCell>();
  EXPECT_EQ(stats::work_storage_status(empty, "/w").reason, std::string(stats::kNoFreshStorage));
}

TEST(WorkStorage, SamplerStoresChecksAndEndsOnceItsCellIsGone) {
  test::TestState state;
  auto cell = std::make_shared<stats::StorageCell>();
  // Written on the sampler's thread and read on this one, hence atomic.
  std::atomic<int> probes{0};
  stats::StorageSamplerOptions options;
  options.interval = 5ms;
  options.probe = [&](const std::filesystem::path& p) {
    // Counted at the start of a probe. The wait below is for a third start, since a first one
    // would not yet mean that a result was stored.
    ++probes;
    return ok_status(p.string());
  };
  // The thread gets a weak pointer, so this function's shared pointer is the only owner. A strong
  // capture would keep the cell alive, and the join below would not return.
  std::thread sampler([&, weak = std::weak_ptr<stats::StorageCell>(cell)] {
    stats::storage_sampler(state->config, weak, options);
  });
  while (probes < 3) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stats::work_storage_status(cell, state->config->work_dir()).available);
  // Drops the last owner; the sampler can no longer lock its weak pointer, which is its sign to
  // end.
  cell.reset();
  sampler.join();  // returns: the thread ended at its next pass
}

TEST(WorkStorage, TheExitStopsBothSamplersWhileTheStateLives) {
  // The samplers hold the configuration: the exit must see them end before
  // the statics go, even while a state copy keeps their cells alive.
  test::TestState state;
  auto [host, storage] = stats::start_host_sampler(state->config);
  // At least two, not exactly two, because the count covers the whole process and other tests may
  // have left threads that are still running.
  EXPECT_GE(detached::running(), 2u) << "both sampler threads are counted";
  detached::stop_all();
  EXPECT_TRUE(detached::wait_idle(30s));
  // Both cells are still owned here, so the threads ended because of the stop and not because
  // their cells had gone.
  EXPECT_TRUE(host && storage);

  // A sampler run by hand ends at its stop as well.
  std::stop_source stop;
  std::atomic<int> probes{0};
  stats::StorageSamplerOptions options;
  // With an hour between passes, the join can return in reasonable time only if the stop wakes the
  // sleeper.
  options.interval = std::chrono::hours(1);
  options.probe = [&](const std::filesystem::path& p) {
    ++probes;
    return ok_status(p.string());
  };
  std::thread sampler([&, weak = std::weak_ptr<stats::StorageCell>(storage)] {
    stats::storage_sampler(state->config, weak, options, stop.get_token());
  });
  while (probes < 1) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  sampler.join();  // returns: the hour's sleep ended at the stop
  // The stop ends the wait without one more pass; a second probe would mean that the sampler took
  // the wake-up for the end of its interval.
  EXPECT_EQ(probes, 1);
}

TEST(WorkStorage, AHungProbeNeverDelaysTheHostView) {
  test::TestState state;
  // Only this thread sets it, and only after the host view has answered. A view that waited for
  // the probe would therefore hang, not just be slow.
  std::atomic<bool> release{false};
  stats::StorageSamplerOptions options;
  options.probe = [&](const std::filesystem::path& p) {
    while (!release) std::this_thread::sleep_for(1ms);
    return ok_status(p.string());
  };
  // The sampler works on the state's own cell, the one that get_host reads, so a lock held across
  // the probe would be felt here.
  std::thread sampler([&, weak = std::weak_ptr<stats::StorageCell>(state->storage)] {
    stats::storage_sampler(state->config, weak, options);
  });
  std::this_thread::sleep_for(20ms);  // the sampler is inside its probe
  const auto started = std::chrono::steady_clock::now();
  auto res = api::get_host(*state);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto j = nlohmann::json::parse(res.body);
  // No check has been stored yet, so the view reports the work storage as not available and names
  // the configured path instead of waiting for a figure.
  EXPECT_EQ(j["workStorage"]["available"], false);
  EXPECT_EQ(j["workStorage"]["reason"], std::string(stats::kNoFreshStorage));
  EXPECT_EQ(j["workStorage"]["path"], state->config->work_dir().string());
  // Right after start the host record is the start-up one.
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["cpu"]["cores"], 0);
  // The cell has to go before the probe is let out. In the other order the sampler could find it
  // alive, store the check and sleep a whole default interval before the join returned.
  state->storage.reset();
  release = true;
  sampler.join();
}

// The cases pin the order of the gates: missing storage refuses at any hour, quiet hours count
// only in account mode, and the end minute is already open, so 5:59 is refused and 6:00 is
// allowed. The span runs over midnight, so a plain start <= now < end test would not do.
TEST(StartGate, StorageThenQuietHoursInAccountMode) {
  test::TempDir dir;
  // Quiet hours 22:00 to 06:00 in the stored remote configuration.
  test::write_file(dir / "remote_config.json",
                   R"({"revision":1,"config":{"quietHours":{"start":"22:00","end":"06:00","timezone":"UTC"}}})");
  auto at = [](int h, int m) {
    return std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + std::chrono::hours(h) + std::chrono::minutes(m);
  };
  struct Case {
    bool storage, account;
    int h, m;
    bool may;
  } cases[] = {{true, true, 23, 30, false}, {true, true, 5, 59, false}, {true, true, 6, 0, true},
               {true, false, 23, 30, true}, {false, false, 12, 0, false}, {false, true, 12, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(worker::may_start_work(c.storage, c.account, dir.path(), at(c.h, c.m)), c.may)
        << c.storage << c.account << " " << c.h << ":" << c.m;
  }
  // An unreadable remote configuration is no quiet hours.
  test::write_file(dir / "remote_config.json", "{");
  // 23:30 was refused above with the readable file, so the answer here turns on the broken one
  // alone.
  EXPECT_TRUE(worker::may_start_work(true, true, dir.path(), at(23, 30)));
}

TEST(StartGate, AppStateWithoutAStorageCheckMayNotStart) {
  test::TestState state;
  EXPECT_FALSE(worker::may_start_work(*state));
  // Stored straight into the cell, with the current time and the configured path, because a check
  // that is old or for another path would not be served.
  state->storage->check = stats::StorageCheck{std::chrono::steady_clock::now(),
                                              ok_status(state->config->work_dir().string())};
  EXPECT_TRUE(worker::may_start_work(*state));
}

void set_mtime(const std::filesystem::path& p, std::time_t t) {
  struct utimbuf times {t, t};
  // A fatal assertion needs a function that returns nothing, and it leaves only this helper, not
  // the test that called it.
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// Each of the three switches is the opposite of the default, so a policy read from this file
// cannot be mistaken for the fallback.
const std::string kLocalPolicy =
    R"({"overlap":false,"appleFastPass":false,"secondEngine":true,"benchmark":null})";
// Overlap and the second engine are both on here: the local text has overlap off and the default
// has the second engine off, so this pair can come only from the remote section.
const std::string kRemoteWithLanes =
    R"({"revision":2,"config":{"computeLanes":{"overlap":true,"appleFastPass":false,"secondEngine":true}}})";

TEST(LanePolicy, TheNewerFileWinsTiesGoToTheRemoteSection) {
  struct Case {
    const char* name;
    std::optional<std::string> remote;
    std::time_t remote_time, local_time;
    // Exactly one of the two holds in each case. A remote file that is newer but has no
    // computeLanes section does not count, and the local file is used.
    bool expect_local, expect_remote;
  } cases[] = {
      {"equal times", kRemoteWithLanes, 1000, 1000, false, true},
      {"remote newer", kRemoteWithLanes, 2000, 1000, false, true},
      {"local newer", kRemoteWithLanes, 1000, 2000, true, false},
      {"newer remote without the section", R"({"revision":2,"config":{}})", 2000, 1000, true, false},
      {"no remote file", std::nullopt, 0, 1000, true, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "compute-lanes.json", kLocalPolicy);
    // The times are set after the writing, since a write stamps the file with the present; both
    // files would otherwise be about equally new.
    set_mtime(dir / "compute-lanes.json", c.local_time);
    if (c.remote) {
      test::write_file(dir / "remote_config.json", *c.remote);
      set_mtime(dir / "remote_config.json", c.remote_time);
    }
    auto p = compute::load_policy(dir.path());
    EXPECT_EQ(p == json::read<compute::Policy>(kLocalPolicy), c.expect_local) << c.name;
    EXPECT_EQ(p.overlap && p.second_engine, c.expect_remote) << c.name;
  }
}

TEST(LanePolicy, AnyBadDocumentGivesTheDefaultSilently) {
  // Everything a benchmark needs except thermalPassed, and without the closing brace, so the case
  // that uses it fails for the one missing key.
  const std::string ok_gate = R"("evidence":"e","strategy":"two-whisper-gpu","speedup":1.5,"qualityPassed":true)";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"repeated key", R"({"overlap":false,"overlap":false,"appleFastPass":false,"secondEngine":false})"},
      {"unknown key", R"({"overlap":false,"appleFastPass":false,"secondEngine":false,"extra":1})"},
      {"no appleFastPass", R"({"overlap":false,"secondEngine":false})"},
      {"speedup as text", R"({"overlap":false,"appleFastPass":false,"secondEngine":false,"benchmark":{)"
                          R"("evidence":"e","strategy":"two-whisper-gpu","speedup":"1.5","qualityPassed":true,"thermalPassed":true}})"},
      {"benchmark without thermalPassed",
       R"({"overlap":false,"appleFastPass":false,"secondEngine":false,"benchmark":{)" + ok_gate + "}}"},
      {"truncated", R"({"overlap":false,"appleFastPass":fal)"},
      {"10 MB of junk", std::string(10 << 20, '#')},
  };
  // A new directory each time, so a case cannot lean on the file of the one before.
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "compute-lanes.json", c.text);
    EXPECT_EQ(compute::load_policy(dir.path()), compute::default_policy()) << c.name;
  }
  test::TempDir dir;
  // Opening a folder as a file is another way to fail, and it too has to end in the default and
  // not in an exception.
  std::filesystem::create_directory(dir / "compute-lanes.json");
  EXPECT_EQ(compute::load_policy(dir.path()), compute::default_policy()) << "a directory";
  EXPECT_EQ(compute::load_policy(dir / "missing"), compute::default_policy()) << "no data directory";
  // A good file is read (the bad ones above fail for their fault alone).
  test::write_file(dir / "ok" / "compute-lanes.json", kLocalPolicy);
  // The default has overlap on, so off here shows that the file was really read.
  EXPECT_FALSE(compute::load_policy(dir / "ok").overlap);
}

TEST(LanePolicy, DefaultAndMemory) {
  auto p = compute::default_policy();
  EXPECT_TRUE(p.overlap);
  EXPECT_TRUE(p.apple_fast_pass);
  EXPECT_FALSE(p.second_engine);
  EXPECT_FALSE(p.benchmark);
  auto memory = compute::total_memory_bytes();
  ASSERT_TRUE(memory);
  EXPECT_EQ(*memory % 1024, 0u);  // MemTotal is in kB
}

// The sources are tried in the order override, environment, program output, and an empty text
// counts as missing. The override is kept with its blanks, while the program's output is trimmed,
// so "  \n" is empty; bytes that are not valid UTF-8 are passed over as well.
TEST(HostName, FirstNonEmptySourceWins) {
  struct Case {
    std::optional<std::string> over, env, program;
    std::string expect;
  } cases[] = {
      {" spaced ", "env", "prog", " spaced "},
      {"", "env", "prog", "env"},
      {std::nullopt, "", " prog\n", "prog"},
      {std::nullopt, std::nullopt, "  \n", "unknown-host"},
      {std::nullopt, std::nullopt, std::string("\xff\xfe"), "unknown-host"},
      {std::nullopt, std::nullopt, std::nullopt, "unknown-host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeat::hostname_from(c.over, c.env, c.program), c.expect) << c.expect;
  }
  // Here the override goes through the real environment, to show that hostname() feeds it in as
  // the first source.
  test::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"ZADODIZEV_HOSTNAME_OVERRIDE", "from-override"}});
  EXPECT_EQ(heartbeat::hostname(), "from-override");
}

}  // namespace

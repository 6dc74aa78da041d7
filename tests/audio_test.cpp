#include "audio.h"
#include "decode_marks.h"
#include "fingerprint.h"

#include <httplib.h>

#include <atomic>
#include <limits>
#include <memory>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "errors.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "transcribe/shellout.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using test::StandIn;
using test::TempDir;

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Every name in the folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AudioEnclosure, Table) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> code;
    std::string detail;
  };
  const std::string none = "the episode has no enclosure URL (a live item, or one the feed has not published yet)";
  const std::vector<Case> cases = {
      {std::nullopt, "no_enclosure", none},
      {"", "no_enclosure", none},
      {"  \t ", "no_enclosure", none},
      {"episodes/42.mp3", "relative_enclosure", "the enclosure episodes/42.mp3 is not an absolute http(s) URL"},
      {"ftp://host/a.mp3", "relative_enclosure", "the enclosure ftp://host/a.mp3 is not an absolute http(s) URL"},
      {"file:///etc/passwd", "relative_enclosure", "the enclosure file:///etc/passwd is not an absolute http(s) URL"},
      // A login in an unusable URL is never repeated.
      {"ftp://u:secret@host/a", "relative_enclosure", "the enclosure ftp://host/a is not an absolute http(s) URL"},
      {"HTTPS://Example.com/a.mp3", std::nullopt, ""},
      {"  http://example.com/a.mp3 ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)"));
    try {
      audio::check_enclosure(c.url);
      EXPECT_FALSE(c.code);
    } catch (const PermanentFailure& f) {
      ASSERT_TRUE(c.code);
      EXPECT_EQ(f.code(), *c.code);
      EXPECT_EQ(f.detail(), c.detail);
    }
  }
}

TEST(AudioSha256, EmptyAndLeadingZeroWords) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "abc" has no leading zero, but every digest keeps 64 digits.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(crypto::sha256_hex(std::string(static_cast<size_t>(i), 'x')).size(), 64u);
}

TEST(AudioUserAgent, DownloadAndProbe) {
  EXPECT_EQ(audio::DOWNLOAD_USER_AGENT().rfind("QuillfenTavro/", 0), 0u);
  EXPECT_NE(audio::DOWNLOAD_USER_AGENT().find(" (+http"), std::string::npos);
  EXPECT_EQ(audio::DOWNLOAD_USER_AGENT().back(), ')');
  EXPECT_EQ(audio::PROBE_USER_AGENT(), audio::DOWNLOAD_USER_AGENT() + " SelfDiffProbe/1");
}

// A publisher: /ok (body "hello audio"), /empty, /missing (404), /to-file (a
// redirect to file:), /hop/N (N redirects, then /ok), /big (2 MiB), /stall
// (half a body, then silence), /slow (a byte every 50 ms for a minute).
struct Publisher {
  StandIn server;
  std::atomic<bool> quit{false};
  Publisher() {
    server.get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello audio", "audio/mpeg"); });
    server.get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "audio/mpeg"); });
    server.get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "file:///etc/passwd");
    });
    server.get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      res.status = 302;
      res.set_header("Location", n > 1 ? "/hop/" + std::to_string(n - 1) : std::string("/ok"));
    });
    server.get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2u << 20, 'b'), "audio/mpeg");
    });
    server.get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "audio/mpeg", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write(std::string(500, 's').data(), 500);
          return true;
        }
        for (int i = 0; i < 100 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      });
    });
    server.get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("audio/mpeg", [this](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 1200 && !quit; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sink.done();
        return true;
      });
    });
    server.start();
  }
  ~Publisher() { quit = true; }
  std::string url(const std::string& path) const { return server.url() + path; }
};

TEST(AudioDownload, WritesTheFileWithItsDigestAndSendsOnlyTheUserAgent) {
  Publisher pub;
  TempDir dir;
  const fs::path folder = dir / "work/job";
  // A file left by an earlier attempt is replaced, never appended to.
  fs::create_directories(folder);
  test::write_file(folder / "episode.audio", "an older and longer body");
  auto got = audio::download(pub.url("/ok"), folder, "episode.audio", "agent/1");
  EXPECT_EQ(got.path, folder / "episode.audio");
  EXPECT_EQ(got.size, 11u);
  EXPECT_EQ(got.sha256, crypto::sha256_hex("hello audio"));
  EXPECT_EQ(test::read_file(got.path), "hello audio");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"episode.audio"});
  auto reqs = pub.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), "agent/1");
  EXPECT_EQ(reqs[0].header("x-quillfen-client"), "");

  auto empty = audio::download(pub.url("/empty"), folder, "e.audio", "agent/1");
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.sha256, crypto::sha256_hex(""));
  EXPECT_TRUE(fs::exists(folder / "e.audio"));

  // Ten redirects are followed.
  EXPECT_EQ(audio::download(pub.url("/hop/10"), folder, "r.audio", "a").size, 11u);
}

TEST(AudioDownload, FailuresLeaveNothingBehindAndNeverShowTheLogin) {
  Publisher pub;
  TempDir dir;
  const fs::path folder = dir / "job";
  const std::string base = pub.server.url();
  const std::string with_login = "http://u:secret@127.0.0.1:" + std::to_string(pub.server.port());

  struct Case {
    std::string url;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {with_login + "/missing", "http://127.0.0.1:" + std::to_string(pub.server.port()) + "/missing → 404 Not Found"},
      {with_login + "/to-file", "fetching http://127.0.0.1:" + std::to_string(pub.server.port()) + "/to-file: "},
      {base + "/hop/11", "fetching " + base + "/hop/11: "},
      {"http://127.0.0.1:1/closed", "fetching http://127.0.0.1:1/closed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fs::create_directories(folder);
    test::write_file(folder / "episode.audio", "stale");
    const std::string text = error_text([&] { audio::download(c.url, folder, "episode.audio", "a"); });
    EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
  }
  // No network and no folder for an unusable URL.
  const fs::path untouched = dir / "never";
  EXPECT_THROW(audio::download("", untouched, "episode.audio", "a"), PermanentFailure);
  EXPECT_FALSE(fs::exists(untouched));
}

TEST(AudioDownload, CapStallAndCancelLeaveNoPartFile) {
  Publisher pub;
  TempDir dir;
  const fs::path folder = dir / "job";

  audio::DownloadLimits capped;
  capped.max_bytes = 1u << 20;
  std::string text = error_text([&] { audio::download(pub.url("/big"), folder, "episode.audio", "a", capped); });
  EXPECT_NE(text.find("larger than the limit of 1048576 bytes"), std::string::npos) << text;
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});

  audio::DownloadLimits impatient;
  impatient.idle_timeout = std::chrono::milliseconds(700);
  text = error_text([&] { audio::download(pub.url("/stall"), folder, "episode.audio", "a", impatient); });
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});

  audio::DownloadLimits stoppable;
  stoppable.stop = process::make_stop_flag();
  std::thread raiser([flag = stoppable.stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->store(true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(audio::download(pub.url("/slow"), folder, "episode.audio", "a", stoppable), JobCancelled);
  const auto took = std::chrono::steady_clock::now() - t0;
  raiser.join();
  EXPECT_LT(took, std::chrono::milliseconds(300 + 1500));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

TEST(AudioDownload, ProbeWaitsThenUsesItsOwnNameAndAgent) {
  Publisher pub;
  TempDir dir;
  const auto t0 = std::chrono::steady_clock::now();
  auto got = audio::download_probe(pub.url("/ok"), dir.path(), {}, std::chrono::milliseconds(400));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(got.path, dir / "episode2.audio");
  auto reqs = pub.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), audio::PROBE_USER_AGENT());
}

// ---------------------------------------------------------------------------
// WAV reading and decoding

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string samples16(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) {
    auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    s.push_back(static_cast<char>(u & 0xff));
    s.push_back(static_cast<char>(u >> 8));
  }
  return s;
}

std::string chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> size = std::nullopt) {
  std::string c = id + le32(size.value_or(static_cast<std::uint32_t>(body.size()))) + body;
  if (body.size() % 2) c.push_back('\0');
  return c;
}

std::string riff(const std::string& chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

// A ramp over the whole 16-bit range, long enough to span many reads.
std::pair<std::string, std::vector<float>> long_ramp() {
  std::string bytes;
  std::vector<float> values;
  for (int i = 0; i < 100000; ++i) {
    const int v = (i * 7919) % 65536 - 32768;
    bytes += samples16({v});
    values.push_back(static_cast<float>(v) / 32767.0f);
  }
  return {bytes, values};
}

TEST(AudioWav, Table) {
  TempDir dir;
  const std::string fmt_chunk = chunk("fmt ", std::string(16, '\1'));
  const auto [ramp_bytes, ramp] = long_ramp();
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<float> samples;
    std::string error;  // after the path
  };
  const std::vector<Case> cases = {
      {"eleven", std::string("RIFF\0\0\0\0WAV", 11), {}, " is not a WAV"},
      {"rifx", "RIFX" + le32(4) + "WAVE", {}, " is not a WAV"},
      {"no-data", riff(fmt_chunk), {}, ""},
      {"odd-list", riff(fmt_chunk + chunk("LIST", "abc") + chunk("data", samples16({32767, -32768, 0}))),
       {1.0f, static_cast<float>(-32768 / 32767.0), 0.0f}, ""},
      {"empty-data", riff(chunk("data", "")), {}, ""},
      // Declared longer than the file, with an odd trailing byte: read to the end.
      {"cut-data", riff("data" + le32(1000) + samples16({100, -100}) + "\x01"), {100 / 32767.0f, -100 / 32767.0f}, ""},
      // Only the first data chunk counts, however long.
      {"long", riff(fmt_chunk + chunk("data", ramp_bytes) + chunk("data", samples16({1}))), ramp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / (c.name + ".wav");
    test::write_file(p, c.bytes);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text([&] { audio::read_wav_samples(p); }), p.string() + c.error);
    } else if (c.name == "no-data") {
      EXPECT_EQ(error_text([&] { audio::read_wav_samples(p); }), "no `data` chunk in " + p.string());
    } else {
      EXPECT_EQ(audio::read_wav_samples(p), c.samples);
    }
  }
  EXPECT_NEAR(audio::read_wav_samples(dir / "odd-list.wav")[1], -1.000031, 1e-6);
  const std::string missing = error_text([&] { audio::read_wav_samples(dir / "nope.wav"); });
  EXPECT_EQ(missing.rfind("reading " + (dir / "nope.wav").string() + ": ", 0), 0u) << missing;
}

TEST(AudioDecode, StereoToSixteenKilohertzMonoAndLeavesNoWav) {
  TempDir dir;
  const fs::path input = dir / "episode.audio";
  process::Options make;
  make.program = "ffmpeg";
  make.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2",
               "-ac", "2", "-f", "mp3", input.string()};
  ASSERT_TRUE(process::run(make).success());
  auto decoded = audio::decode_to_samples(input);
  EXPECT_EQ(decoded.sample_rate, 16000u);
  // The mp3 encoder pads a little; the length is 2 s give or take a frame.
  EXPECT_NEAR(static_cast<double>(decoded.samples.size()), 32000.0, 1200.0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"episode.audio"});

  // The exact length for a WAV source.
  const fs::path wav = dir / "tone.wav";
  make.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2",
               "-ac", "2", wav.string()};
  ASSERT_TRUE(process::run(make).success());
  EXPECT_EQ(audio::decode_to_samples(wav).samples.size(), 32000u);
}

TEST(AudioDecode, ErrorsNameTheirCause) {
  TempDir dir;
  const fs::path junk = dir / "junk.audio";
  test::write_file(junk, "this is not audio at all");
  // The top line stays; ffmpeg's own last words are its one cause.
  struct Case {
    fs::path input;
    std::string reason;
  } cases[] = {{junk, "Invalid data found when processing input"},
               {dir / "missing.mp3", "No such file or directory"}};
  for (const auto& c : cases) {
    try {
      audio::decode_to_samples(c.input);
      ADD_FAILURE() << c.input << " decoded";
    } catch (const Error& e) {
      ASSERT_EQ(e.chain().size(), 2u) << e.what();
      EXPECT_EQ(e.top(), "ffmpeg exited with exit status: 1");
      EXPECT_NE(e.chain()[1].find(c.input.string()), std::string::npos) << e.chain()[1];
      EXPECT_NE(e.chain()[1].find(c.reason), std::string::npos) << e.chain()[1];
    }
  }

  test::ScopedEnv env({{"PATH", dir.path().string()}});
  const std::string text = error_text([&] { audio::decode_to_samples(junk); });
  EXPECT_EQ(text.rfind("running ffmpeg (brew install ffmpeg): ", 0), 0u) << text;
}

// The samples are taken while ffmpeg writes them, with room foreseen from
// ffprobe's answer when it gives one: whatever that answer (right, too
// small, absurd, none, or no ffprobe at all), they must be exactly those of
// the finished WAV read back.
TEST(AudioDecode, SamplesTakenWhileWrittenMatchTheFinishedWav) {
  TempDir dir;
  // Longer than one block of the reader (2^20 samples), with a level that
  // changes every sample.
  const fs::path input = dir / "long.audio";
  process::Options make;
  make.program = "ffmpeg";
  make.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
               "aevalsrc=0.8*sin(2*PI*(200+400*t)*t):s=22050:d=70", "-ac", "2", "-f", "wav", input.string()};
  ASSERT_TRUE(process::run(make).success());
  const fs::path wav = dir / "reference.wav";
  make.args = {"-nostdin", "-loglevel", "error", "-i", input.string(), "-ac", "1", "-ar", "16000", "-f", "wav",
               wav.string()};
  ASSERT_TRUE(process::run(make).success());
  const std::vector<float> expected = audio::read_wav_samples(wav);
  ASSERT_EQ(expected.size(), 70u * 16000u);
  const auto expected_marks = fingerprint::compute_marks(expected, 16000, fingerprint::kStandardParams);
  ASSERT_GT(expected_marks.size(), 1000u);

  const auto ffmpeg = process::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  struct Case {
    std::string name;
    std::optional<std::string> ffprobe;  // a script's body; none: no ffprobe
  };
  const std::vector<Case> cases = {
      {"real ffprobe", "exec " + process::find_program("ffprobe").value_or("false").string() + " \"$@\""},
      {"too short", "echo 1.5"},
      {"far too long", "echo 99999999999"},
      {"no number", "echo N/A"},
      {"fails", "exit 1"},
      {"no ffprobe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = dir / ("bin-" + std::to_string(&c - cases.data()));
    fs::create_directories(bin);
    fs::create_symlink(*ffmpeg, bin / "ffmpeg");
    if (c.ffprobe) {
      test::write_file(bin / "ffprobe", "#!/bin/sh\n" + *c.ffprobe + "\n");
      fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    }
    test::ScopedEnv env({{"PATH", bin.string()}});
    const auto decoded = audio::decode_to_samples(input);
    EXPECT_EQ(decoded.sample_rate, 16000u);
    EXPECT_TRUE(decoded.samples == expected) << decoded.samples.size() << " samples";
    EXPECT_FALSE(fs::exists(dir / "long.quillfen-decode.wav"));
    // Fingerprinted while they arrive: the same samples, and the marks of
    // the whole.
    auto followed = audio::decode_with_marks(input);
    EXPECT_TRUE(followed.audio.samples == expected) << followed.audio.samples.size() << " samples";
    ASSERT_TRUE(followed.marks.has_value());
    EXPECT_TRUE(*followed.marks == expected_marks) << followed.marks->size() << " marks";
    // Its WAV stays for the engine while the samples hold it.
    ASSERT_TRUE(followed.audio.wav);
    EXPECT_TRUE(fs::exists(dir / "long.quillfen-decode.wav"));
    followed.audio.wav.reset();
    EXPECT_FALSE(fs::exists(dir / "long.quillfen-decode.wav"));
  }
  // The duration told by a probe running elsewhere sizes the room in place
  // of the decode's own: right, too small, none, or never told.
  for (const double told : {70.0, 1.5, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(told);
    auto hint = std::make_shared<std::atomic<double>>(told);
    auto followed = audio::decode_with_marks(input, hint);
    EXPECT_TRUE(followed.audio.samples == expected) << followed.audio.samples.size() << " samples";
    ASSERT_TRUE(followed.marks.has_value());
    EXPECT_TRUE(*followed.marks == expected_marks);
  }
}

// The engine's WAV made from the decode's own: byte for byte the file the
// floats would make, copied from the decode's samples (as a change made to
// them shows), never for samples it does not describe, and never when the
// decode held a sample the floats give back otherwise (-32768 reads as
// -32767).
TEST(AudioDecode, TheKeptWavIsCopiedWhereItsBytesAreTheFloats) {
  TempDir dir;
  const fs::path input = dir / "chirp.audio";
  process::Options make;
  make.program = "ffmpeg";
  make.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
               "aevalsrc=0.9*sin(2*PI*(200+400*t)*t):s=22050:d=5", "-ac", "2", "-f", "wav", input.string()};
  ASSERT_TRUE(process::run(make).success());
  auto got = audio::decode_with_marks(input);
  ASSERT_TRUE(got.audio.wav);
  const fs::path kept = dir / "chirp.quillfen-decode.wav";
  EXPECT_EQ(got.audio.wav->path, kept);
  EXPECT_EQ(got.audio.wav->samples, got.audio.samples.size());

  const DecodedAudio floats{got.audio.samples, 16000};
  transcribe::write_wav(dir / "converted.wav", floats);
  transcribe::write_wav(dir / "copied.wav", got.audio);
  const std::string converted = test::read_file(dir / "converted.wav");
  EXPECT_EQ(converted.size(), 44 + 2 * got.audio.samples.size());
  EXPECT_TRUE(test::read_file(dir / "copied.wav") == converted);
  // The decode's file is already that file, header and all: the engine's
  // WAV is a second name of it, no copy.
  EXPECT_TRUE(fs::equivalent(kept, dir / "copied.wav"));
  {
    // A file whose header is not ours (a chunk before the samples) is
    // copied from, into a file of the engine's own.
    std::string listed = converted.substr(0, 36) + std::string("LIST\x04\0\0\0INFO", 12) + converted.substr(36);
    const fs::path other = dir / "listed.wav";
    test::write_file(other, listed);
    DecodedAudio from_listed = got.audio;
    from_listed.wav = std::make_shared<const SourceWav>(SourceWav{other, 56, got.audio.samples.size()});
    transcribe::write_wav(dir / "from-listed.wav", from_listed);
    EXPECT_TRUE(test::read_file(dir / "from-listed.wav") == converted);
    EXPECT_FALSE(fs::equivalent(other, dir / "from-listed.wav"));
  }
  {
    // The copy's samples are the decode file's.
    std::fstream f(kept, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(got.audio.wav->data_offset + 1000));
    f.put('\x7f');
  }
  transcribe::write_wav(dir / "copied.wav", got.audio);
  const std::string copied = test::read_file(dir / "copied.wav");
  ASSERT_EQ(copied.size(), converted.size());
  EXPECT_NE(copied, converted);
  EXPECT_EQ(copied[44 + 1000], '\x7f');

  // Samples the record does not describe are converted.
  DecodedAudio shorter = got.audio;
  shorter.samples.pop_back();
  transcribe::write_wav(dir / "shorter.wav", shorter);
  shorter.wav.reset();
  transcribe::write_wav(dir / "shorter-converted.wav", shorter);
  EXPECT_TRUE(test::read_file(dir / "shorter.wav") == test::read_file(dir / "shorter-converted.wav"));
  got.audio.wav.reset();
  EXPECT_FALSE(fs::exists(kept));

  // Full scale down: -32768 everywhere, which no float gives back.
  const fs::path low = dir / "low.audio";
  make.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "aevalsrc=-1:s=16000:d=1", "-f", "wav",
               low.string()};
  ASSERT_TRUE(process::run(make).success());
  const auto lowest = audio::decode_with_marks(low);
  EXPECT_EQ(lowest.audio.samples.size(), 16000u);
  EXPECT_FALSE(lowest.audio.wav);
  EXPECT_FALSE(fs::exists(dir / "low.quillfen-decode.wav"));
}

}  // namespace
}  // namespace quillfen

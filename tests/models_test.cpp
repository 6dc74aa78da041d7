/*
 * Tests where models and programs are found, how a Whisper setting becomes a file path, and how
 * downloads are resumed, verified, cancelled and recorded. Most download tests run against local
 * servers and read two results: the exception thrown and the entry the registry keeps. That
 * registry is shared across the process, so tests use their own ids and clear the entries that
 * could disturb others. Replaced global hooks are put back before a test ends.
 */
#include "models.h"

#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "compute.h"
#include "model_registry.h"
#include "platform/crypto.h"
#include "platform/detached.h"
#include "support/raw_peer.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, size_t size = 1) {
  fs::create_directories(p.parent_path());
  test::write_file(p, std::string(size, 'x'));
}

TEST(ModelLocations, InstalledTestAndFilePaths) {
  test::TempDir dir;
  model_registry::ModelEntry one;
  one.id = "ggml-base";
  // One listed file means the model lies directly in the models folder, while two or more files
  // share a subfolder named after the id. The pair of entries here covers both layouts.
  one.files = {{"ggml-base.bin", "r", "v", "", 10}};
  model_registry::ModelEntry two;
  two.id = "multi";
  two.files = {{"a.onnx", "r", "v", "", 3}, {"b.txt", "r", "v", "", 2}};
  model_registry::ModelEntry none;
  none.id = "apple-speech";

  EXPECT_EQ(models::model_file_path(one, dir.path(), one.files[0]), dir / "ggml-base.bin");
  EXPECT_EQ(models::model_file_path(two, dir.path(), two.files[1]), dir / "multi" / "b.txt");
  auto own = one;
  own.local_path = "/elsewhere/mine.bin";
  // A local path wins over the models folder and over the listed file name.
  EXPECT_EQ(models::model_file_path(own, dir.path(), own.files[0]), fs::path("/elsewhere/mine.bin"));

  // An entry without files has nothing that could be missing, so it counts as installed even in an
  // empty folder.
  EXPECT_TRUE(models::counts_as_installed(dir.path(), none));
  EXPECT_FALSE(models::model_installed(dir.path(), one));
  touch(dir / "ggml-base.bin", 9);
  EXPECT_FALSE(models::model_installed(dir.path(), one)) << "one byte short";
  touch(dir / "ggml-base.bin", 10);
  EXPECT_TRUE(models::model_installed(dir.path(), one)) << "exact size, any content";
  touch(dir / "multi" / "a.onnx", 3);
  // Puts a folder where the second file belongs. Its name exists, so a check for existence alone
  // would wrongly accept the model.
  fs::create_directories(dir / "multi" / "b.txt");
  EXPECT_FALSE(models::model_installed(dir.path(), two)) << "a folder is no model file";

  EXPECT_EQ(models::host_platform(), "linux-x86_64");
  EXPECT_TRUE(models::runtime_installed("sherpa-onnx"));
  EXPECT_FALSE(models::runtime_installed("apple"));
  // Runtime names are compared exactly, capitals included.
  EXPECT_FALSE(models::runtime_installed("Whisper.cpp"));
}

TEST(ModelLocations, FindingWhisperCli) {
  test::TempDir dir;
  const fs::path own = dir / "own", on_path = dir / "bin";
  fs::create_directories(own);
  fs::create_directories(on_path);
  // daemon_folder is a replaceable global function. The replacement refers to the local variable
  // own, so it must not stay in place after this test.
  auto saved = models::daemon_folder;
  models::daemon_folder = [&]() -> std::optional<fs::path> { return own; };
  // Puts the hook back from a destructor, so it also happens when the test leaves early. saved is
  // declared before it and therefore still exists at that moment.
  struct Restore {
    decltype(saved)& s;
    ~Restore() { models::daemon_folder = s; }
  } restore{saved};
  // PATH is narrowed to one test folder, so a whisper-cli installed on the machine cannot change
  // the result.
  test::ScopedEnv env({{"PATH", on_path.string()}, {"ZADODIZEV_WHISPER_CLI", std::nullopt}});

  EXPECT_EQ(models::find_whisper_cli(), std::nullopt);
  touch(on_path / "whisper-cli.exe");
  EXPECT_EQ(models::find_whisper_cli(), on_path / "whisper-cli.exe");
  touch(own / "whisper-cli");
  EXPECT_EQ(models::find_whisper_cli(), own / "whisper-cli") << "the daemon's folder comes first";
  touch(own / "quillfen-whisper.exe");
  EXPECT_EQ(models::find_whisper_cli(), own / "whisper-cli") << "no .exe for the daemon's own program";
  // The daemon's own program outranks a whisper-cli in the same folder, which in turn outranked
  // the one on PATH.
  touch(own / "quillfen-whisper");
  EXPECT_EQ(models::find_whisper_cli(), own / "quillfen-whisper");

  env.set("ZADODIZEV_WHISPER_CLI", "   ");
  EXPECT_EQ(models::find_whisper_cli(), own / "quillfen-whisper") << "blanks are ignored";
  env.set("ZADODIZEV_WHISPER_CLI", "custom");
  // A bare name in the variable is looked up on PATH, where the .exe form is accepted too. A value
  // with a folder in it, as in the next step, is taken as that exact path.
  touch(on_path / "custom.exe");
  EXPECT_EQ(models::find_whisper_cli(), on_path / "custom.exe");
  env.set("ZADODIZEV_WHISPER_CLI", (dir / "missing" / "whisper-cli").string());
  EXPECT_EQ(models::find_whisper_cli(), std::nullopt) << "a named path that is missing does not fall back";

  env.set("ZADODIZEV_TRANSCRIBE_CLI", (dir / "nope").string());
  touch(own / "quillfen-transcribe");
  // The helper exists in the daemon's folder, yet the variable names a missing path, and that path
  // decides. Only with the variable unset is the daemon's folder searched.
  EXPECT_EQ(models::find_transcribe_cli(), std::nullopt);
  env.set("ZADODIZEV_TRANSCRIBE_CLI", std::nullopt);
  EXPECT_EQ(models::find_transcribe_cli(), own / "quillfen-transcribe");
}

TEST(WhisperModelFiles, SettingsTable) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_MODEL", std::nullopt}});
  const fs::path m = dir.path();
  // Settings are resolved by name alone; none of these files exist. Capitals are ignored in model
  // names and the "openai/" and "whisper-" prefixes are dropped. A value with a folder that ends
  // in .bin is kept as written, so "sub/my.bin" is not joined to the models folder.
  struct Case {
    std::string setting;
    fs::path want;
  } cases[] = {
      {"Turbo", m / "ggml-large-v3-turbo.bin"},
      {"openai/whisper-large-v3-turbo", m / "ggml-large-v3-turbo.bin"},
      {"whisper-large-v3-turbo", m / "ggml-large-v3-turbo.bin"},
      {"GGML-LARGE-V3-TURBO.BIN", m / "ggml-large-v3-turbo.bin"},
      {"base", m / "ggml-base.bin"},
      {"tiny.en", m / "ggml-tiny.en.bin"},
      {"ggml-large-v3-turbo-q5_0.bin", m / "ggml-large-v3-turbo-q5_0.bin"},
      {"/abs/model.bin", "/abs/model.bin"},
      {"sub/my.bin", "sub/my.bin"},
      {"  default  ", m / "ggml-base.bin"},
      {"", m / "ggml-base.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(models::whisper_model_from_setting(c.setting, m), c.want) << c.setting;
  // Near misses of the accepted values: the q5_0 name is taken with ".bin" and refused without it,
  // and "default" is taken only in small letters.
  for (std::string refused : {"large", "ggml-large-v3-turbo-q5_0", "Default", "abc", "openai/abc"}) {
    try {
      models::whisper_model_from_setting(refused, m);
      // Reached only when the call returned. ADD_FAILURE records the failure without leaving the
      // loop, so the remaining names are still tried.
      ADD_FAILURE() << refused << " was taken";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "\"" + refused +
                    "\" is not a speech model this Tavro can run on this computer. Use a Whisper name such as "
                    "\"large-v3-turbo\" or \"base\", the full path to a ggml .bin file, or leave the model as "
                    "\"default\".");
    }
  }
}

TEST(WhisperModelFiles, OrderDefaultAndBestModel) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_WHISPER_MODEL", std::nullopt}});
  const fs::path m = dir.path();
  touch(m / "ggml-tiny.bin");
  touch(m / "ggml-base.en.bin");
  fs::create_directories(m / "ggml-base.bin");  // a folder is not a model
  // The list runs from the preferred model down, and its first entry is the default path checked
  // next. The folder named ggml-base.bin is left out.
  EXPECT_EQ(models::installed_whisper_models(m), (std::vector<std::string>{"ggml-base.en.bin", "ggml-tiny.bin"}));
  EXPECT_EQ(models::whisper_model_path(m), m / "ggml-base.en.bin");
  // base.en knows only English, and tiny is not offered as a good enough multilingual model, so
  // nothing qualifies yet.
  EXPECT_EQ(models::best_multilingual_whisper_model(m), std::nullopt);

  touch(m / "ggml-large-v3-turbo-q5_0.bin");
  touch(m / "ggml-small.bin");
  // The q5_0 file is not one of the ranked names, so it comes last, even behind tiny.
  EXPECT_EQ(models::installed_whisper_models(m),
            (std::vector<std::string>{"ggml-small.bin", "ggml-base.en.bin", "ggml-tiny.bin",
                                      "ggml-large-v3-turbo-q5_0.bin"}));
  EXPECT_EQ(models::whisper_model_path(m), m / "ggml-small.bin");
  EXPECT_EQ(models::best_multilingual_whisper_model(m), m / "ggml-small.bin");

  env.set("ZADODIZEV_WHISPER_MODEL", "  large-v3 ");
  // The variable is trimmed and joined to the models folder, and that is all: no "ggml-" prefix,
  // no ".bin" and no check that the file exists. The same text in the settings would go through
  // the name table.
  EXPECT_EQ(models::whisper_model_path(m), m / "large-v3") << "no name mapping for the variable";
  env.set("ZADODIZEV_WHISPER_MODEL", "   ");
  EXPECT_EQ(models::whisper_model_path(m), m / "ggml-small.bin");

  test::TempDir only_tiny;
  touch(only_tiny / "ggml-tiny.bin");
  // Tiny is installed, but it is not picked by default: the path names ggml-base.bin although that
  // file is missing. A caller can then report the missing model instead of working with a weak
  // one.
  EXPECT_EQ(models::whisper_model_path(only_tiny.path()), only_tiny / "ggml-base.bin");
  // Tiny and the English-only model are both passed over, so the unranked file at the end is
  // chosen.
  EXPECT_EQ(models::first_multilingual_model({"ggml-tiny.bin", "ggml-small.en.bin", "my-model.bin"}), "my-model.bin");
}

TEST(WhisperModelFiles, CheckMessages) {
  test::TempDir dir;
  const fs::path m = dir.path();
  EXPECT_EQ(models::check_whisper_model(m / "my.bin", m),
            "no Whisper speech model is installed (" + (m / "my.bin").string() +
                " is missing). Fix: open Settings -> Models and download one, or run `quillfen models download "
                "ggml-base`.");
  // When the missing file has a known name, the advice names that model. For "my.bin" above it
  // falls back to ggml-base.
  EXPECT_NE(models::check_whisper_model(m / "ggml-tiny.bin", m).value().find("models download ggml-tiny`"),
            std::string::npos);
  touch(m / "ggml-base.bin");
  EXPECT_EQ(models::check_whisper_model(m / "ggml-base.bin", m), std::nullopt);
  // With another model installed, the advice changes from downloading to choosing that one. It
  // gives the short name for the settings and the full path for the variable.
  EXPECT_EQ(models::check_whisper_model(m / "ggml-large-v3-turbo.bin", m),
            "the speech model " + (m / "ggml-large-v3-turbo.bin").string() + " is not installed, but another model " +
                "ggml-base.bin in " + m.string() +
                ". Fix: set Settings -> Processing -> Transcription (provider local) to the model \"base\", or "
                "leave it as \"default\"; or set ZADODIZEV_WHISPER_MODEL=" +
                (m / "ggml-base.bin").string() + ".");
  touch(m / "ggml-small.bin");
  // Two installed models switch the wording to the plural, and they are listed with the preferred
  // one first.
  EXPECT_NE(models::check_whisper_model(m / "x.bin", m)->find("but other models ggml-small.bin, ggml-base.bin in"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Downloads against a loopback hub

std::string body_of(size_t n) {
  std::string s(n, '\0');
  // The content can be rebuilt from its length alone. The term i / 97 shifts the pattern every 97
  // bytes, so bytes written at a wrong offset are likely to differ: position 97 gives 680 % 26 =
  // 4, an "e", where the unshifted pattern would give a "d".
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  return s;
}

// A server with one route for each way a hub can answer, around a single body and its digest.
// content must be declared before digest, which is computed from it during initialisation.
struct Hub {
  std::string content = body_of(600000);
  std::string digest = crypto::sha256_hex(content);
  test::StandIn peer;
  Hub() {
    // Honours ranges (the library slices a sized provider).
    peer.get("/ranged", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(content.size(), "application/octet-stream",
                               [this](size_t off, size_t len, httplib::DataSink& sink) {
                                 // Writes at most 65536 bytes in a call; the library calls again
                                 // with the advanced offset until the requested length has been
                                 // sent.
                                 sink.write(content.data() + off, std::min<size_t>(len, 65536));
                                 return true;
                               });
    });
    peer.get("/done", [this](const httplib::Request& req, httplib::Response& res) {
      // Refuses a range request whatever it asks for, as a hub does when the partial file already
      // reaches the end. Without a range the whole body is sent.
      if (req.has_header("Range")) {
        res.status = 416;
        return;
      }
      res.set_content(content, "application/octet-stream");
    });
    // Makes a handler that streams a string in chunks, so no length is announced and the client
    // has to count the bytes itself. The handler keeps the pointer, so the string must stay in
    // place while the server runs.
    auto whole = [](const std::string* data) {
      return [data](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [data](size_t off, httplib::DataSink& sink) {
          if (off >= data->size()) {
            sink.done();
            return true;
          }
          sink.write(data->data() + off, std::min<size_t>(data->size() - off, 65536));
          return true;
        });
      };
    };
    peer.get("/whole", whole(&content));
    damaged = content;
    // Flips a single bit. The length stays right, so only the hash can reveal the damage.
    damaged[1000] ^= 1;
    peer.get("/damaged", whole(&damaged));
    longer = content + "trailing bytes the pinned file does not have";
    peer.get("/longer", whole(&longer));
    // Started last, once the routes and the bodies they send are complete.
    peer.start();
  }
  std::string damaged, longer;
  std::string url(const std::string& p) const { return peer.url() + p; }
};

struct Outcome {
  std::string error;
  std::optional<std::string> sentence;
};

// Runs one download and collects both reports of a failure: the exception's text for the caller
// and the registry's sentence for the owner. On success error is empty and sentence is unset,
// because no entry remains.
Outcome fetch(const std::string& id, const models::DownloadItem& item,
              const models::DownloadListener& listener = [](std::optional<double>) {}) {
  Outcome o;
  try {
    models::download_verified_files(id, {item}, listener);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  if (auto st = models::download_status(id)) o.sentence = st->error;
  return o;
}

TEST(ModelDownloads, ResumeCompleteRestartAndFailures) {
  Hub hub;
  test::TempDir dir;
  const fs::path target = dir / "m" / "model.bin";
  const fs::path partial = models::partial_path(target);
  EXPECT_EQ(partial, dir / "m" / "model.bin.partial");
  // The digest and size are those of the intact content whatever the path, so the routes with
  // altered bodies have to fail verification.
  auto item = [&](const std::string& path) { return models::DownloadItem{target, hub.url(path), hub.digest, hub.content.size()}; };
  // Sets the starting point of a case: no finished file, and either no partial file or one holding
  // the first bytes of the given content. Without it the file from the previous case would count
  // as already downloaded.
  auto reset = [&](std::optional<size_t> partial_bytes, const std::string& content) {
    fs::remove(target);
    fs::remove(partial);
    if (partial_bytes) {
      fs::create_directories(partial.parent_path());
      test::write_file(partial, content.substr(0, *partial_bytes));
    }
  };

  // 206: resumes from the partial file's end.
  reset(200000, hub.content);
  std::vector<std::optional<double>> heard;
  auto o = fetch("t-resume", item("/ranged"), [&](std::optional<double> f) { heard.push_back(f); });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(test::read_file(target), hub.content);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(hub.peer.requests().back().header("range"), "bytes=200000-");
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), 1.0);
  // 200000 of 600000 bytes is a third, so the first report must already be above 0.33. A count
  // that began at zero would give less.
  EXPECT_GE(*heard.front(), 0.33) << "the bytes already there count";
  EXPECT_FALSE(models::download_status("t-resume")) << "a finished download leaves no entry";

  // Intact: no request, no entry, no listener call.
  size_t before = hub.peer.requests().size();
  heard.clear();
  EXPECT_EQ(fetch("t-resume", item("/ranged"), [&](std::optional<double> f) { heard.push_back(f); }).error, "");
  // The finished file is still there from the first download and matches its pins, so the hub is
  // not contacted at all.
  EXPECT_EQ(hub.peer.requests().size(), before);
  EXPECT_TRUE(heard.empty());

  // 416: the partial file already holds everything.
  reset(hub.content.size(), hub.content);
  // The partial file holds 600000 bytes, so the request asks for a range that starts at the end
  // and gets 416. The hash then decides whether the partial file becomes the model.
  EXPECT_EQ(fetch("t-416", item("/done")).error, "");
  EXPECT_EQ(test::read_file(target), hub.content);

  // 416 with wrong bytes: damaged, discarded.
  reset(hub.content.size(), hub.damaged);
  o = fetch("t-416-bad", item("/done"));
  EXPECT_NE(o.error.find("SHA-256 mismatch for " + partial.string()), std::string::npos) << o.error;
  EXPECT_EQ(o.sentence, "The download was damaged and was discarded. Try again.");
  // Damaged bytes must go. If they stayed, the next attempt would ask for the same range, get 416
  // again and fail in the same way.
  EXPECT_FALSE(fs::exists(partial));

  // 200 to a range request: rewritten from the first byte. (The server
  // library answers a range with 206 even for a streamed body, so this one
  // is written by hand.)
  reset(200000, std::string(200000, 'z'));
  {
    test::RawPeer plain("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(hub.content.size()) +
                        "\r\nConnection: close\r\n\r\n" + hub.content);
    std::vector<std::optional<double>> told;
    EXPECT_EQ(fetch("t-restart", {target, plain.url() + "/f", hub.digest, hub.content.size()},
                    [&](std::optional<double> f) { told.push_back(f); })
                  .error,
              "");
    // Confirms that the client did ask to resume. Otherwise the plain 200 would be an ordinary
    // first download and the case would prove nothing.
    EXPECT_NE(plain.head().find("Range: bytes=200000-"), std::string::npos);
    // None of the 200000 "z" bytes may survive, neither in front of the new content nor behind it.
    EXPECT_EQ(test::read_file(target), hub.content);
    ASSERT_GE(told.size(), 2u);
    EXPECT_LT(*told.front(), 0.33) << "the old bytes are not counted";
  }

  // 206 that is really the whole body (no Content-Range): runs past the
  // pinned size, so it is cut off as damaged rather than appended.
  reset(200000, hub.content);
  EXPECT_EQ(fetch("t-whole-206", item("/whole")).sentence, "The download was damaged and was discarded. Try again.");

  // Damaged body.
  reset(std::nullopt, "");
  o = fetch("t-damaged", item("/damaged"));
  EXPECT_EQ(o.sentence, "The download was damaged and was discarded. Try again.");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(target));

  // A body running past the pinned size is cut off as damaged.
  o = fetch("t-oversize", item("/longer"));
  EXPECT_EQ(o.sentence, "The download was damaged and was discarded. Try again.");
  EXPECT_FALSE(fs::exists(partial));

  // An error status.
  o = fetch("t-404", item("/nothing-here"));
  EXPECT_NE(o.error.find("downloading " + target.string()), std::string::npos) << o.error;
  ASSERT_TRUE(o.sentence);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the sentence open.
  EXPECT_EQ(o.sentence->rfind("The download did not finish: ", 0), 0u) << *o.sentence;

  // Unreachable.
  int closed_port = 0;
  {
    // The server is started to obtain a port and destroyed at the end of the block, so that
    // nothing listens there any more.
    test::StandIn gone;
    gone.start();
    closed_port = gone.port();
  }
  o = fetch("t-unreachable", {target, "http://127.0.0.1:" + std::to_string(closed_port) + "/x", hub.digest, 1});
  EXPECT_EQ(o.sentence, "Could not reach the download server. Check the internet connection and try again.") << o.error;
}

TEST(ModelDownloads, CancelKeepsThePartialFileForResuming) {
  Hub hub;
  test::TempDir dir;
  const fs::path target = dir / "model.bin";
  models::DownloadItem item{target, hub.url("/whole"), hub.digest, hub.content.size()};

  // Through the registry, from the listener.
  auto o = fetch("t-cancel", item, [](std::optional<double>) { models::cancel_download("t-cancel"); });
  EXPECT_NE(o.error.find("download cancelled"), std::string::npos) << o.error;
  EXPECT_EQ(o.sentence, "Cancelled. Downloading again continues where it stopped.");
  EXPECT_TRUE(fs::exists(models::partial_path(target)));
  EXPECT_FALSE(models::cancel_download("t-cancel")) << "a failed entry takes no cancel";

  // Through the calling thread's stop flag.
  fs::remove(models::partial_path(target));
  auto flag = process::make_stop_flag();
  // Ties the flag to this thread for the rest of the test. The download is never handed the flag;
  // it finds it through the thread it runs on.
  compute::StopScope scope(flag);
  o = fetch("t-stop", item, [&](std::optional<double>) { flag->store(true); });
  EXPECT_EQ(o.sentence, "Cancelled. Downloading again continues where it stopped.") << o.error;
  EXPECT_FALSE(fs::exists(target));
}

TEST(ModelDownloads, RegistryLifecycle) {
  EXPECT_FALSE(models::cancel_download("t-none"));
  models::register_download("t-b", models::DownloadPhase::Downloading, 10);
  models::register_download("t-a", models::DownloadPhase::Installing, std::nullopt);
  models::fail_download("t-c", "sentence");
  // Installing counts as active just as downloading does, while a failed entry is kept for its
  // sentence but left out of this list. The ids come back sorted, not in the order they were
  // registered.
  auto active = models::active_downloads();
  EXPECT_NE(std::find(active.begin(), active.end(), "t-a"), active.end());
  EXPECT_EQ(std::find(active.begin(), active.end(), "t-c"), active.end());
  EXPECT_TRUE(std::is_sorted(active.begin(), active.end()));
  models::add_download_progress("t-b", 4);
  EXPECT_EQ(models::download_status("t-b")->done_bytes, 4u);
  EXPECT_TRUE(models::cancel_download("t-b"));
  // A cancel is a request that the download has to collect. Taking it also clears it, so the
  // second call returns false.
  EXPECT_TRUE(models::take_cancel_request("t-b"));
  EXPECT_FALSE(models::take_cancel_request("t-b"));
  EXPECT_EQ(models::download_status("t-c")->error, "sentence");
  for (auto id : {"t-a", "t-b", "t-c"}) models::finish_download(id);
  EXPECT_FALSE(models::download_status("t-c"));
}

TEST(ModelDownloads, BuiltinModelsComeFromThePinnedHubPaths) {
  Hub hub;
  test::TempDir dir;
  auto saved = models::public_hub_base;
  // The built-in models use this global base address, so it is pointed at the local server for a
  // single call. It is put back before the assertions, since a failing ASSERT would leave the test
  // at once.
  models::public_hub_base = hub.peer.url();
  try {
    models::ensure_whisper_model(dir.path(), "ggml-tiny", [](std::optional<double>) {});
  } catch (const Error&) {
    // The stand-in has no such file; only the request matters here.
  }
  models::public_hub_base = saved;
  ASSERT_FALSE(hub.peer.requests().empty());
  const std::string path = hub.peer.requests().back().path;
  EXPECT_EQ(path.rfind("/ggerganov/whisper.cpp/resolve/", 0), 0u) << path;
  // "/ggml-tiny.bin" has 14 characters. The part between the two checks is the pinned revision,
  // which this test does not fix.
  EXPECT_EQ(path.substr(path.size() - 14), "/ggml-tiny.bin");
  ASSERT_TRUE(models::download_status("ggml-tiny"));
  EXPECT_EQ(models::download_status("ggml-tiny")->error.value_or(""),
            "The download did not finish: downloading " + (dir / "ggml-tiny.bin").string() + ": HTTP status 404 Not Found for url (" +
                hub.peer.url() + path + ")");
  models::finish_download("ggml-tiny");

  // ggml-small is not available through this function. It is refused before anything is
  // registered, so no failed entry appears.
  EXPECT_THROW(models::ensure_whisper_model(dir.path(), "ggml-small", {}), Error);
  EXPECT_FALSE(models::download_status("ggml-small"));
  auto items = models::parakeet_download_items(dir / "pk");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].path, dir / "pk" / "encoder.int8.onnx");
  EXPECT_EQ(items[3].size, 93939u);
}


// A hub serving repository files at "/{repo}/resolve/{revision}/{name}".
struct RepoHub {
  std::map<std::string, std::string> files;  // path -> content
  test::StandIn peer;
  // The handler holds a pointer to this object, so a RepoHub must stay where it was built. Paths
  // that are not in the map get 404, which also shows up a wrongly built URL.
  explicit RepoHub(std::map<std::string, std::string> f) : files(std::move(f)) {
    peer.get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    peer.start();
  }
};

// Names the files f0.bin, f1.bin and so on, under a revision of forty "c" characters; the hub's
// map must use the same path. An empty list gives a model without files.
model_registry::ModelEntry repo_model(const std::string& id, const std::vector<std::string>& contents) {
  model_registry::ModelEntry m;
  m.id = id;
  m.runtime = "whisper.cpp";
  m.status = "available";
  for (size_t i = 0; i < contents.size(); ++i) {
    m.files.push_back({"f" + std::to_string(i) + ".bin", "org/repo", std::string(40, 'c'),
                       crypto::sha256_hex(contents[i]), contents[i].size()});
  }
  return m;
}

// Waits for the background thread to leave the registry in a final state.
std::optional<models::DownloadState> settled(const std::string& id) {
  // Waits up to about 30 seconds. No value afterwards means success, and a failed entry carries
  // its sentence. If time runs out, the entry returned still shows a running phase.
  for (int i = 0; i < 3000 && models::is_downloading(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return models::download_status(id);
}

TEST(CatalogDownloads, ItemsFetchedFromTheEndpointInFileOrder) {
  // The two lengths differ, so files swapped between the two paths would be noticed.
  const std::string a = body_of(5000), b = body_of(7000);
  RepoHub hub({{"/org/repo/resolve/" + std::string(40, 'c') + "/f0.bin", a},
               {"/org/repo/resolve/" + std::string(40, 'c') + "/f1.bin", b}});
  test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", hub.peer.url() + "/"}});
  test::TempDir dir;
  auto two = repo_model("t-two", {a, b});
  auto items = models::file_download_items(dir.path(), two);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].url, hub.peer.url() + "/org/repo/resolve/" + std::string(40, 'c') + "/f0.bin");
  EXPECT_EQ(items[1].path, dir / "t-two" / "f1.bin");
  EXPECT_EQ(items[1].size, b.size());
  EXPECT_EQ(items[1].sha256, two.files[1].sha256);

  auto paths = models::download_catalog_model(dir.path(), two, [](std::optional<double>) {});
  EXPECT_EQ(paths, (std::vector<fs::path>{dir / "t-two" / "f0.bin", dir / "t-two" / "f1.bin"}));
  EXPECT_EQ(test::read_file(paths[1]), b);
  EXPECT_TRUE(models::model_installed(dir.path(), two));
  EXPECT_FALSE(models::download_status("t-two"));

  auto one = repo_model("t-one", {a});
  EXPECT_EQ(models::file_download_items(dir.path(), one)[0].path, dir / "f0.bin") << "a one-file model";
  // No files means no request and an empty list of paths, so the empty listener is not needed
  // either.
  EXPECT_TRUE(models::download_catalog_model(dir.path(), repo_model("t-none", {}), {}).empty());
}

TEST(CatalogDownloads, BackgroundStartRunsOnceAndReportsThroughTheRegistry) {
  const std::string a = body_of(9000);
  RepoHub hub(std::map<std::string, std::string>{{"/org/repo/resolve/" + std::string(40, 'c') + "/f0.bin", a}});
  test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", hub.peer.url()}});
  test::TempDir dir;

  // Already running: nothing new starts.
  auto model = repo_model("t-bg", {a});
  models::register_download("t-bg", models::DownloadPhase::Downloading, std::nullopt);
  // The entry registered by hand makes the model look busy, so the start must return without
  // contacting the hub. The entry still has no total afterwards, which shows that it was not
  // replaced.
  models::start_catalog_download(model, dir.path());
  EXPECT_TRUE(hub.peer.requests().empty());
  EXPECT_FALSE(models::download_status("t-bg")->total_bytes.has_value());
  models::finish_download("t-bg");

  models::start_catalog_download(model, dir.path());
  EXPECT_FALSE(settled("t-bg")) << "success leaves no entry";
  EXPECT_TRUE(models::model_installed(dir.path(), model));
  EXPECT_EQ(hub.peer.requests().size(), 1u);

  // A failure stays in the registry with the owner's sentence.
  auto missing = repo_model("t-bg-missing", {body_of(10)});
  // Only the name changes, to one the hub does not have, so the download fails with a 404 and not
  // with a hash mismatch.
  missing.files[0].name = "absent.bin";
  models::start_catalog_download(missing, dir.path());
  auto st = settled("t-bg-missing");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->phase, models::DownloadPhase::Failed);
  EXPECT_EQ(st->error.value_or("").rfind("The download did not finish: ", 0), 0u) << st->error.value_or("");
  models::finish_download("t-bg-missing");
}

TEST(CatalogDownloads, RefusedConnectionKeepsThePartialFile) {
  int closed_port = 0;
  {
    test::StandIn gone;
    gone.start();
    closed_port = gone.port();
  }
  test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed_port)}});
  test::TempDir dir;
  auto model = repo_model("t-refused", {body_of(4000)});
  const fs::path partial = models::partial_path(dir / "f0.bin");
  // 1000 of 4000 bytes are in place as if an earlier attempt had been cut short. A connection
  // failure says nothing against them, so they must survive, unlike bytes that failed the hash.
  test::write_file(partial, body_of(4000).substr(0, 1000));
  try {
    models::download_catalog_model(dir.path(), model, {});
    ADD_FAILURE() << "no hub, yet downloaded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("downloading " + (dir / "f0.bin").string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(models::download_status("t-refused")->error,
            "Could not reach the download server. Check the internet connection and try again.");
  EXPECT_EQ(fs::file_size(partial), 1000u);
  models::finish_download("t-refused");
}

// Returns 0 while the file does not exist, so the test can poll before the download has created
// it. A missing file and an empty one look the same.
std::uintmax_t part_size(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

TEST(CatalogDownloads, TheExitStopsABackgroundDownload) {
  // A hub that sends the first 1,000 bytes and then a byte now and then,
  // for as long as the client stays.
  const std::string body = body_of(50000);
  std::atomic<bool> released{false};
  test::StandIn hub;
  hub.get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t off, size_t, httplib::DataSink& sink) {
                               // After the first 1000 bytes one byte follows every 50 ms. The
                               // other 49000 would take about 40 minutes, so the download cannot
                               // finish by itself within the test.
                               if (off > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               if (released) return false;
                               sink.write(body.data() + off, off == 0 ? 1000 : 1);
                               return true;
                             });
  });
  hub.start();
  test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", hub.url()}});
  test::TempDir dir;
  auto model = repo_model("t-exit", {body});
  models::start_catalog_download(model, dir.path());
  const fs::path partial = models::partial_path(dir / "f0.bin");
  // The stop must come after the bytes have reached the disk. Any earlier, and the check that the
  // part file is kept would have nothing to look at.
  for (int i = 0; i < 3000 && part_size(partial) < 1000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(part_size(partial), 1000u);
  EXPECT_GE(detached::running(), 1u) << "the download thread is counted";

  // Asks the background threads to stop, and the next line waits for them to end. The download
  // reports this in the same words as an owner's cancel, and keeps its bytes in the same way.
  detached::stop_all();
  EXPECT_TRUE(detached::wait_idle(std::chrono::seconds(60)));
  const auto st = models::download_status("t-exit");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error, "Cancelled. Downloading again continues where it stopped.");
  EXPECT_GE(fs::file_size(partial), 1000u) << "the part file stays for the next start";
  models::finish_download("t-exit");
  // Lets a handler that is still sending give up at its next call, and the server is then stopped
  // while body and released still exist.
  released = true;
  hub.stop();
}

}  // namespace
}  // namespace quillfen

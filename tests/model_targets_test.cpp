// Download targets: what a built-in id means, its background start and the
// removal of its files.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "models.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using models::DownloadTarget;
using Kind = DownloadTarget::Kind;

// Folds both outcomes into one string so that a table row needs a single comparison: a parsed
// target gives its kind and registry id, as in "whisper ggml-base", and a thrown Error gives its
// top message.
std::string parsed(std::string_view id, const fs::path& models) {
  try {
    const auto t = models::parse_download_target(id, models);
    // Indexed by the numeric value of Kind, so these words must stay in the order the enum
    // declares; a kind added there needs its word here, or the lookup reads past the end.
    const char* kinds[] = {"parakeet", "whisper", "local", "apple"};
    return std::string(kinds[static_cast<int>(t.kind)]) + " " + t.registry_id();
  } catch (const Error& e) {
    return e.top();
  }
}

// Polls every 10 ms for at most 3000 rounds, about 30 seconds, and returns silently even if the
// download is still going, so the caller has to look at the status itself.
void settle(const std::string& id) {
  for (int i = 0; i < 3000 && models::is_downloading(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// "running" stands for every phase other than Failed, so a download that did not settle in time
// shows up as a readable mismatch. A failure without a text gives an empty string.
std::string failure_of(const std::string& id) {
  settle(id);
  auto st = models::download_status(id);
  if (!st) return "no entry";
  return st->phase == models::DownloadPhase::Failed ? st->error.value_or("") : "running";
}

TEST(DownloadTargets, IdsAndTheirRegistryIds) {
  test::TempDir dir;
  test::write_file(dir / "ggml-small.bin", "x");
  fs::create_directories(dir / "ggml-folder.bin");
  fs::create_directories(dir / "sub");
  test::write_file(dir / "sub" / "ggml-deep.bin", "x");
  test::ScopedEnv env({{"ZADODIZEV_PARAKEET_MODEL_DIR", std::nullopt}});
  // What is on disk decides several rows: ggml-small is local because its file was written above,
  // while ggml-medium has none and is unknown. ggml-folder.bin is a directory and does not count
  // as a model. Ids with a slash or backslash are refused even though sub/ggml-deep.bin exists.
  // Repeated .bin endings shrink to one, and en_US becomes en-US.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"parakeet", "parakeet parakeet-tdt-0.6b-v3-int8"},
      {"parakeet-tdt-0.6b-v3-int8", "parakeet parakeet-tdt-0.6b-v3-int8"},
      {"Parakeet", "unknown model \"Parakeet\""},
      {"ggml-base", "whisper ggml-base"},
      {"ggml-large-v3-turbo", "whisper ggml-large-v3-turbo"},
      {"ggml-small", "local ggml-small.bin"},
      {"ggml-small.bin.bin", "local ggml-small.bin"},
      {"ggml-medium", "unknown model \"ggml-medium\""},
      {"ggml-folder", "unknown model \"ggml-folder\""},
      {"sub/ggml-deep", "unknown model \"sub/ggml-deep\""},
      {"ggml-x\\..\\ggml-small", "unknown model \"ggml-x\\..\\ggml-small\""},
      {"small", "unknown model \"small\""},
      {"apple-speech:en_US", "apple apple-speech:en-US"},
      {"apple-speech:de-DE", "apple apple-speech:de-DE"},
      {"apple-speech:en", "\"en\" is not a language the Apple speech helper understands (try en-US)"},
      {"apple-speech:ggml-small", "\"ggml-small\" is not a language the Apple speech helper understands (try en-US)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.id, dir.path()), c.want) << c.id;
}

// start_download does not throw for a target it cannot fetch. The refusal is read from the
// registry afterwards, under the registry id: ggml-mine.bin, not the ggml-mine that was parsed.
TEST(DownloadTargets, TargetsThatCannotBeFetchedFailInTheRegistry) {
  test::TempDir dir;
  test::write_file(dir / "ggml-mine.bin", "mine");
  const auto local = models::parse_download_target("ggml-mine", dir.path());
  models::start_download(local, dir.path());
  EXPECT_EQ(failure_of("ggml-mine.bin"), "This model was added by you, so it cannot be downloaded again.");
  EXPECT_TRUE(fs::exists(dir / "ggml-mine.bin"));
  // A failed entry does not block a new start, nor the removal.
  models::start_download(local, dir.path());
  EXPECT_EQ(failure_of("ggml-mine.bin"), "This model was added by you, so it cannot be downloaded again.");
  models::remove_model_files(local, dir.path());
  EXPECT_FALSE(fs::exists(dir / "ggml-mine.bin"));
  EXPECT_FALSE(models::download_status("ggml-mine.bin")) << "the failed entry goes with the files";

  const auto apple = models::parse_download_target("apple-speech:fr_FR", dir.path());
  models::start_download(apple, dir.path());
  // This is the refusal given on a host that is not a Mac, so the test expects to run on one.
  EXPECT_EQ(failure_of("apple-speech:fr-FR"), "Apple Speech is only available on a Mac.");
  try {
    models::remove_model_files(apple, dir.path());
    // ADD_FAILURE records a failure but does not throw, so a removal that returns normally is
    // reported instead of passing unnoticed.
    ADD_FAILURE() << "an Apple pack is not ours to remove";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "Apple language packs are kept by macOS. Remove them in System Settings.");
  }
  // The removal threw, so this entry was not dropped as the local one was; it is ended by hand
  // because the registry outlives the test body.
  models::finish_download("apple-speech:fr-FR");
}

TEST(DownloadTargets, RemovingParakeet) {
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_PARAKEET_MODEL_DIR", std::nullopt}});
  const fs::path folder = dir / "parakeet-tdt-0.6b-v3-int8";
  // Three of the four pinned files: with decoder.int8.onnx absent, the removal further down has to
  // cope with a gap.
  for (const char* name : {"encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) test::write_file(folder / name, "x");
  const auto target = models::parse_download_target("parakeet", dir.path());

  // While its download runs nothing is deleted.
  models::register_download(target.registry_id(), models::DownloadPhase::Downloading, std::nullopt);
  // The entry was registered through the short id and the removal uses the long one. Both parse to
  // the same registry id, so the block holds for either spelling.
  try {
    models::remove_model_files(models::parse_download_target("parakeet-tdt-0.6b-v3-int8", dir.path()), dir.path());
    ADD_FAILURE() << "removed while downloading";
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "This model is downloading right now. Wait for it to finish.");
  }
  EXPECT_TRUE(fs::exists(folder / "encoder.int8.onnx"));
  // Lifts the block; with the entry still Downloading, the next removal would throw the same
  // refusal.
  models::finish_download(target.registry_id());

  // One file already gone: the others go, and the emptied folder with them.
  models::remove_model_files(target, dir.path());
  EXPECT_FALSE(fs::exists(folder));

  // A folder that holds a file of the owner's stays, with that file.
  test::write_file(folder / "tokens.txt", "x");
  test::write_file(folder / "notes.txt", "mine");
  models::remove_model_files(target, dir.path());
  EXPECT_FALSE(fs::exists(folder / "tokens.txt"));
  EXPECT_EQ(test::read_file(folder / "notes.txt"), "mine");
}

TEST(ModelDownloads, VerifiedCacheKeepsTheDigestThatMatched) {
  test::TempDir dir;
  const fs::path file = dir / "ggml-x.bin";
  test::write_file(file, "model");
  const std::string right = crypto::sha256_hex("model"), other = crypto::sha256_hex("other");
  auto verdict = [&](const std::string& digest) {
    try {
      models::verify_file_sha256(file, digest);
      return std::string("ok");
    } catch (const Error& e) {
      return e.top();
    }
  };
  const std::string mismatch = "SHA-256 mismatch for " + file.string();
  EXPECT_EQ(verdict(right), "ok");
  EXPECT_EQ(verdict(right), "ok") << "from the cache";
  EXPECT_EQ(verdict(other), mismatch) << "another digest reads the file";
  EXPECT_EQ(verdict(right), "ok");
  // Forgetting deletes the file as well as the cache entry, so the file has to be written again
  // before the last check; otherwise that check would meet a missing file instead of a mismatch.
  models::forget_verified_file(file);
  EXPECT_FALSE(fs::exists(file));
  test::write_file(file, "model");
  EXPECT_EQ(verdict(other), mismatch) << "a forgotten entry does not vouch";
}

TEST(DownloadTargets, ParakeetPinsAndTheirAddresses) {
  struct Pin {
    std::string name, sha256;
    std::uint64_t size;
  } pins[] = {
      {"encoder.int8.onnx", "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247", 652184281},
      {"decoder.int8.onnx", "179e50c43d1a9de79c8a24149a2f9bac6eb5981823f2a2ed88d655b24248db4e", 11845275},
      {"joiner.int8.onnx", "3164c13fc2821009440d20fcb5fdc78bff28b4db2f8d0f0b329101719c0948b3", 6355277},
      {"tokens.txt", "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d", 93939},
  };
  // Fatal assertions, because the loop below indexes both lists from 0 to 3 and must not run on
  // shorter ones.
  ASSERT_EQ(models::PARAKEET_FILES.size(), 4u);
  ASSERT_EQ(models::parakeet_files.size(), 4u) << "the seam holds the pins unless a test installs its own";
  // Items come in the order of the pins, which lets one index compare both. The folder is only
  // joined into paths, so it need not exist.
  const auto items = models::parakeet_download_items("/m/pk");
  for (size_t i = 0; i < 4; ++i) {
    const auto& row = models::PARAKEET_FILES[i];
    EXPECT_EQ(row.name, pins[i].name);
    EXPECT_EQ(row.sha256, pins[i].sha256) << row.name;
    EXPECT_EQ(row.size, pins[i].size) << row.name;
    EXPECT_EQ(models::parakeet_files[i].sha256, pins[i].sha256) << row.name;
    EXPECT_EQ(items[i].url, "https://huggingface.co/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/resolve/"
                            "2bda32ec70b097a55adaa07d9a7173915b43cc78/" + pins[i].name);
    EXPECT_EQ(items[i].path, fs::path("/m/pk") / pins[i].name);
    EXPECT_EQ(items[i].sha256, pins[i].sha256);
  }
}

}  // namespace
}  // namespace quillfen

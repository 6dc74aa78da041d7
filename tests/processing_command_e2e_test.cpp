// The `processing` command, run from the built binary as the owner would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/temp_dir.h"

using namespace quillfen;

namespace {

// Runs the subcommands of the built binary one after another on one temporary data directory, and
// checks the exit status, both output streams and the files left behind. Each call is a new
// process, so state passes between them through that directory alone: set writes processing.json,
// key adds files under provider-secrets, and get, job and usage report on what is there. The order
// of calls therefore matters, as key accepts just the ids of providers that an earlier set has
// saved.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Through sh so that standard input can be piped in.
Ran quillfen_processing(const std::string& args, const std::filesystem::path& data_dir, const std::string& input = "") {
  process::Options o;
  o.program = "/bin/sh";
  // The input travels in an environment variable and printf adds no newline, so the command reads
  // exactly the given bytes. The arguments are pasted into the shell line unquoted, so paths in
  // them must hold no spaces or shell characters. The status of the pipeline is that of its last
  // command, the binary.
  o.args = {"-c", "printf '%s' \"$KEY_INPUT\" | \"$BIN\" processing " + args};
  // Logging is at trace level, so the checks that the key is never printed cover the most detailed
  // log as well.
  o.env = {{"ZADODIZEV_DATA_DIR", data_dir.string()}, {"BIN", QUILLFEN_BINARY}, {"KEY_INPUT", input},
           {"ZADODIZEV_LOG", "trace"}};
  o.timeout = std::chrono::seconds(30);
  auto r = process::run(o);
  // A run without an exit code gives -1, which no test here expects, so it cannot pass for a
  // success or a refusal.
  return {r.exit_code.value_or(-1), r.out, r.err};
}

// The address is plain http and not on this machine, which the warning checked further down
// depends on.
const char* kValid = R"({"providers": [{"id": "p1", "baseUrl": "http://example.com/v1", "audioInput": true}],
  "transcription": {"provider": "p1", "model": "whisper-1"},
  "classification": {"provider": "local", "model": "heuristics"},
  "diarization": {"provider": "local", "model": "none"}})";

}  // namespace

TEST(ProcessingCommandEndToEnd, GetSetKeyJobUsage) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  // Nothing has been saved yet and the test has not created the directory, so get must show the
  // bundled settings.
  auto get = quillfen_processing("get", data);
  ASSERT_EQ(get.status, 0) << get.err;
  const auto shown = nlohmann::json::parse(get.out);
  EXPECT_EQ(shown["config"]["transcription"]["model"], "default");
  EXPECT_EQ(shown["config"]["diarization"]["model"], "pyannote-titanet-small");
  EXPECT_EQ(shown["config"]["chapterTitles"]["model"], "topic");
  EXPECT_EQ(shown["config"]["classificationPolicy"]["version"], "tavro-segments-16");
  // Searched as text, since parsing would hide the layout: an empty list stays on one line, and
  // keys is the last member, followed by a newline.
  EXPECT_NE(get.out.find("\"sponsorChapterPatterns\": []"), std::string::npos);
  EXPECT_NE(get.out.find("\"keys\": {}\n}\n"), std::string::npos);

  test::write_file(tmp / "valid.json", kValid);
  auto set = quillfen_processing("set " + (tmp / "valid.json").string(), data);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Processing settings saved.\n");
  // Every refused set below has to leave exactly these bytes in place.
  const std::string saved = test::read_file(data / "processing.json");
  EXPECT_FALSE(std::filesystem::exists(data / "processing.json.tmp"));

  // The first document also has the unknown diarization model x, yet the expected error is about
  // the address: providers are checked before the diarization stage. The second has no provider at
  // fault and so reaches the model check, and the third is not JSON at all.
  const std::string bad[] = {
      R"({"providers": [{"id": "p1", "baseUrl": "https://h/?"}], "transcription": {"provider": "local", "model": "a"},
          "classification": {"provider": "local", "model": "a"}, "diarization": {"provider": "local", "model": "x"}})",
      R"({"transcription": {"provider": "local", "model": "a"}, "classification": {"provider": "local", "model": "a"},
          "diarization": {"provider": "local", "model": "x"}})",
      "{broken"};
  const char* errors[] = {"Error: provider base URL must use http(s), without credentials, query or fragment",
                          "Error: diarization runs on this machine: provider local, model none or one of "
                          "[\"pyannote-titanet-small\", \"pyannote-campplus-en\"]",
                          "Error: "};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    test::write_file(tmp / "bad.json", bad[i]);
    auto r = quillfen_processing("set " + (tmp / "bad.json").string(), data);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(errors[i]), std::string::npos) << r.out << r.err;
    EXPECT_EQ(test::read_file(data / "processing.json"), saved);
  }

  auto unknown = quillfen_processing("key p2", data, "sk-test\n");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown provider id"), std::string::npos) << unknown.err;
  // Blanks and a newline count as an empty key.
  auto empty = quillfen_processing("key p1", data, "  \n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("provider key cannot be empty"), std::string::npos) << empty.err;

  auto key = quillfen_processing("key p1", data, "sk-test\n");
  ASSERT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(key.out, "Provider key stored.\n");
  // The mask leaves the permission bits alone: owner only, for the folder as for the key file.
  EXPECT_EQ(test::mode_of(data / "provider-secrets") & 0777, 0700u);
  EXPECT_EQ(test::mode_of(data / "provider-secrets" / "p1") & 0777, 0600u);
  // The newline that came in with the key is not stored by this command.
  EXPECT_EQ(test::read_file(data / "provider-secrets" / "p1"), "sk-test");
  EXPECT_TRUE(std::filesystem::exists(data / "provider-secrets" / "p1.origin"));

  auto after = quillfen_processing("get", data);
  // get reports that a key exists, not what it is.
  EXPECT_EQ(nlohmann::json::parse(after.out)["keys"], nlohmann::json({{"p1", true}}));
  // Saving again warns about the plain-http provider that now has a key,
  // in the log on standard error; standard output holds the result alone.
  auto again = quillfen_processing("set " + (tmp / "valid.json").string(), data);
  EXPECT_NE(again.err.find("provider p1 sends its key over plain http"), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "Processing settings saved.\n");

  // A job nobody has recorded is an empty list and a success, not an error.
  auto job = quillfen_processing("job 42", data);
  EXPECT_EQ(job.status, 0) << job.err;
  EXPECT_EQ(job.out, "[]\n");
  auto usage = quillfen_processing("usage", data);
  EXPECT_EQ(usage.status, 0) << usage.err;
  const auto u = nlohmann::json::parse(usage.out);
  // A configured provider is listed with zeros before it has been used.
  EXPECT_EQ(u["providers"]["p1"]["requests"], 0);
  EXPECT_EQ(u["total"]["requests"], 0);

  // Both streams are searched, as the key could slip out in a result, an error or a log line.
  for (const auto& r : {get, set, key, after, again, job, usage, unknown, empty}) {
    EXPECT_EQ((r.out + r.err).find("sk-test"), std::string::npos);
  }
}

TEST(ProcessingCommandEndToEnd, SetExplainsGetsDocumentAndWarnsOfAKeyForAnotherAddress) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  test::write_file(tmp / "valid.json", kValid);
  ASSERT_EQ(quillfen_processing("set " + (tmp / "valid.json").string(), data).status, 0);
  ASSERT_EQ(quillfen_processing("key p1", data, "sk-test\n").status, 0);
  const auto get = quillfen_processing("get", data);
  ASSERT_EQ(get.status, 0) << get.err;
  const std::string saved = test::read_file(data / "processing.json");

  // What get prints, handed back as it is: the reader's message, then what
  // to do; nothing saved.
  test::write_file(tmp / "got.json", get.out);
  const auto refused = quillfen_processing("set " + (tmp / "got.json").string(), data);
  EXPECT_EQ(refused.status, 1);
  // The text stops before the position, so the check does not depend on how get lays out its
  // lines.
  EXPECT_NE(refused.err.find("Error: missing field `transcription` at line "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("\nthis is the document `quillfen processing get` prints: pass its `config` member"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(test::read_file(data / "processing.json"), saved);
  // Any other broken file gets the reader's message alone.
  test::write_file(tmp / "other.json", R"({"config": {}})");
  // This document has a config member too, so that member alone must not bring up the hint about
  // get.
  const auto other = quillfen_processing("set " + (tmp / "other.json").string(), data);
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err.find("quillfen processing get"), std::string::npos) << other.err;

  // Its config member is the settings: saved, and the key still fits.
  auto config = nlohmann::json::parse(get.out)["config"];
  test::write_file(tmp / "config.json", config.dump());
  const auto same = quillfen_processing("set " + (tmp / "config.json").string(), data);
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "Processing settings saved.\n");
  // The address is unchanged, so there is no advice to store the key again.
  EXPECT_EQ(same.err.find("quillfen processing key"), std::string::npos) << same.err;

  // Moved to another address: saved, with a warning naming the command that
  // stores the key again; standard output stays the result alone.
  config["providers"][0]["baseUrl"] = "http://example.org/v1";
  // A different host is a different origin, even though scheme, port and path stay the same.
  test::write_file(tmp / "moved.json", config.dump());
  const auto moved = quillfen_processing("set " + (tmp / "moved.json").string(), data);
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "Processing settings saved.\n");
  EXPECT_NE(moved.err.find("warning: the key of provider p1 was stored for another address and is sent nowhere; "
                           "store it again with `quillfen processing key p1`"),
            std::string::npos)
      << moved.err;
  // get still shows the key as stored.
  EXPECT_EQ(nlohmann::json::parse(quillfen_processing("get", data).out)["keys"], nlohmann::json({{"p1", true}}));
  for (const auto& r : {get, refused, same, moved}) EXPECT_EQ((r.out + r.err).find("sk-test"), std::string::npos);
}

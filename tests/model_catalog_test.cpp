// The model catalog's reader and its validation rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model_registry.h"
#include "platform/error.h"

using namespace quillfen;
using model_registry::parse_catalog;

namespace {

// Serves as the baseline that passes each rule, so a case can break one thing at a time. The id
// also forms the file name, which is why the error texts below speak of "m.bin". In these brace
// lists a list becomes a JSON object only if each element is a pair starting with a string;
// otherwise it is an array, so "files" needs its extra brace level to be an array holding one
// object.
nlohmann::json valid_model(const std::string& id) {
  return {{"id", id},
          {"title", "T"},
          {"runtime", "whisper.cpp"},
          {"format", "ggml"},
          {"license", "MIT"},
          {"languages", {"*"}},
          {"platforms", {"*"}},
          {"status", "available"},
          {"files",
           {{{"name", id + ".bin"},
             {"repo", "org/repo"},
             {"revision", std::string(40, 'a')},
             {"sha256", std::string(64, 'b')},
             {"size", 10}}}}};
}

// The "*" row must name a model in the list, so renaming the model here means changing the row
// too.
nlohmann::json valid_catalog() {
  return {{"schema", 1}, {"revision", 7}, {"models", {valid_model("m")}}, {"routing", {{"*", {"m"}}}}};
}

// The top message of parse_catalog's refusal, or "ok".
std::string verdict(const nlohmann::json& doc) {
  // Only Error is turned into text. Another exception type leaves the function and fails the test,
  // so a refusal must arrive as Error. The document is dumped first because parse_catalog reads
  // text.
  try {
    parse_catalog(doc.dump());
    return "ok";
  } catch (const Error& e) {
    return e.top();
  }
}

}  // namespace

// Pins the shipped data by position, so reordering, adding or removing a built-in model means
// updating the indices here.
TEST(ModelCatalog, BuiltInCatalog) {
  auto c = model_registry::builtin_catalog();
  EXPECT_EQ(c.schema, 1u);
  EXPECT_EQ(c.revision, 1u);
  EXPECT_EQ(c.issued, "2026-12-08");
  ASSERT_EQ(c.models.size(), 5u);
  EXPECT_EQ(c.models[0].id, "cohere-transcribe-2.0-nano-q8");
  EXPECT_EQ(c.models[0].quality.size(), 9u);
  EXPECT_EQ(c.models[1].quality.size(), 2u);
  // This is 15.5 GiB, above the 32-bit limit of 4294967295, so the field has to hold 64-bit
  // values.
  EXPECT_EQ(c.models[1].min_ram_bytes, 16642998272u);
  EXPECT_EQ(c.models[0].flags, (std::vector<std::string>{"--timestamps", "word"}));
  // An entry may carry no files; the rule table below accepts that for the runtime "apple" and
  // refuses it for "whisper.cpp".
  EXPECT_TRUE(c.models[4].files.empty());
  std::vector<std::string> keys;
  // The expected list is in byte order, where "*" comes before the letters, so this also relies on
  // routing being iterated in key order.
  for (const auto& [k, row] : c.routing) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"*", "de", "en", "es", "fr", "it", "nl", "pl", "pt"}));
  EXPECT_EQ(c.routing["*"], (std::vector<std::string>{"ggml-large-v3-turbo", "apple-speech", "ggml-base"}));
  EXPECT_EQ(c.guards, model_registry::GuardSettings{});
  // No row may route to ggml-tiny; the row's key is printed to show which one does.
  for (const auto& [k, row] : c.routing) {
    for (const auto& id : row) EXPECT_NE(id, "ggml-tiny") << k;
  }
}

TEST(ModelCatalog, DefaultsForOptionalKeys) {
  auto c = parse_catalog(valid_catalog().dump());
  EXPECT_EQ(c.issued, "");
  EXPECT_EQ(c.notes, "");
  EXPECT_EQ(c.guards, model_registry::GuardSettings{});
  EXPECT_EQ(c.models[0].license_url, "");
  EXPECT_EQ(c.models[0].min_ram_bytes, 0u);
  EXPECT_FALSE(c.models[0].local_path.has_value());
  // An empty model list and an empty "*" row are both accepted, as is the unknown key "extra": the
  // row has to exist, not to have content. The arrays are spelled out because empty braces would
  // not give a JSON array.
  auto empty = nlohmann::json{{"schema", 1}, {"revision", 1}, {"models", nlohmann::json::array()},
                              {"routing", {{"*", nlohmann::json::array()}}}, {"extra", {{"x", 1}}}};
  EXPECT_EQ(verdict(empty), "ok");
}

TEST(ModelCatalog, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    // Edits the document in place, so it must take it by reference.
    std::function<void(nlohmann::json&)> change;
    // Compared with the whole message, so rewording an error breaks its case.
    std::string want;
  };
  // The explicit return type matters: without it the lambda would return a copy, and the edits
  // would never reach the document.
  auto m = [](nlohmann::json& d) -> nlohmann::json& { return d["models"][0]; };
  // A missing key, a quoted number and a negative schema share one message with unparsable text.
  // Ids are compared with case, so "m" and "M" can coexist while a second "m" is refused. The "no
  // star row" case also names the unknown model "nope", which shows that the missing row is
  // reported first. Repo parts follow a looser rule than ids: ".x" passes as an owner, but ".."
  // fails as a name.
  const std::vector<Case> cases = {
      {"valid", [](nlohmann::json&) {}, "ok"},
      {"missing platforms", [&](nlohmann::json& d) { m(d).erase("platforms"); }, "the model catalog is not valid JSON"},
      {"schema quoted", [](nlohmann::json& d) { d["schema"] = "1"; }, "the model catalog is not valid JSON"},
      {"schema negative", [](nlohmann::json& d) { d["schema"] = -1; }, "the model catalog is not valid JSON"},
      {"schema 2", [](nlohmann::json& d) { d["schema"] = 2; }, "model catalog schema 2 is not 1"},
      {"unsafe id", [&](nlohmann::json& d) { m(d)["id"] = "café"; }, "model id café is not a safe name"},
      {"hidden id", [&](nlohmann::json& d) { m(d)["id"] = ".hidden"; }, "model id .hidden is not a safe name"},
      {"slash id", [&](nlohmann::json& d) { m(d)["id"] = "a/b"; }, "model id a/b is not a safe name"},
      {"twice",
       [](nlohmann::json& d) { d["models"].push_back(valid_model("m")); }, "model id m appears twice"},
      {"case differs", [](nlohmann::json& d) { d["models"].push_back(valid_model("M")); }, "ok"},
      {"runtime", [&](nlohmann::json& d) { m(d)["runtime"] = "onnx"; }, "model m names an unknown runtime onnx"},
      {"status", [&](nlohmann::json& d) { m(d)["status"] = "gone"; }, "model m has an unknown status gone"},
      {"no files", [&](nlohmann::json& d) { m(d)["files"] = nlohmann::json::array(); }, "model m has no files"},
      {"apple without files",
       [&](nlohmann::json& d) {
         // The runtime has to change along with the list, since the same empty list is refused in
         // the case above.
         m(d)["runtime"] = "apple";
         m(d)["files"] = nlohmann::json::array();
       },
       "ok"},
      {"unverified", [&](nlohmann::json& d) { m(d)["unverified"] = true; },
       "model m is a local model; a catalog cannot carry one"},
      {"local path", [&](nlohmann::json& d) { m(d)["localPath"] = "/x"; },
       "model m is a local model; a catalog cannot carry one"},
      {"repo three parts", [&](nlohmann::json& d) { m(d)["files"][0]["repo"] = "x/y/z"; },
       "model m file m.bin: repo x/y/z is not owner/name"},
      {"repo one part", [&](nlohmann::json& d) { m(d)["files"][0]["repo"] = "x"; },
       "model m file m.bin: repo x is not owner/name"},
      {"repo dotted", [&](nlohmann::json& d) { m(d)["files"][0]["repo"] = ".x/org.name-with_1"; }, "ok"},
      {"repo dots", [&](nlohmann::json& d) { m(d)["files"][0]["repo"] = "a/.."; },
       "model m file m.bin: repo a/.. is not owner/name"},
      {"revision upper", [&](nlohmann::json& d) { m(d)["files"][0]["revision"] = std::string(40, 'A'); },
       "model m file m.bin: revision must be a full commit hash"},
      {"revision short", [&](nlohmann::json& d) { m(d)["files"][0]["revision"] = std::string(39, 'a'); },
       "model m file m.bin: revision must be a full commit hash"},
      {"digest", [&](nlohmann::json& d) { m(d)["files"][0]["sha256"] = std::string(63, 'a'); },
       "model m file m.bin: sha256 must be 64 lowercase hex digits"},
      {"file name", [&](nlohmann::json& d) { m(d)["files"][0]["name"] = "a b"; },
       "model m file name a b is not a safe name"},
      {"size 0", [&](nlohmann::json& d) { m(d)["files"][0]["size"] = 0; }, "model m file m.bin has no size"},
      {"size 0 after a bad repo",
       [&](nlohmann::json& d) {
         // Two faults in one document: the repo message wins, so the repo is checked before the
         // size.
         m(d)["files"][0]["size"] = 0;
         m(d)["files"][0]["repo"] = "x";
       },
       "model m file m.bin: repo x is not owner/name"},
      {"no star row",
       [](nlohmann::json& d) { d["routing"] = {{"xx", {"nope"}}}; }, "model catalog routing has no \"*\" row"},
      {"unknown model in a row", [](nlohmann::json& d) { d["routing"]["xx"] = {"nope"}; },
       "routing for xx names unknown model nope"},
  };
  for (const auto& c : cases) {
    // A fresh document for each case keeps one change from leaking into the next.
    auto doc = valid_catalog();
    c.change(doc);
    EXPECT_EQ(verdict(doc), c.want) << c.name << ": " << doc.dump();
  }
  // Goes around verdict, which takes a parsed document and so cannot supply broken text. It also
  // checks that the parser's detail is kept as a cause beneath the top message.
  try {
    parse_catalog("{");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.top(), "the model catalog is not valid JSON");
    EXPECT_FALSE(e.causes().empty());
  }
}

TEST(ModelCatalog, SafeNames) {
  for (const char* ok : {"Model_1.v2", "a-b", "x"}) EXPECT_TRUE(model_registry::is_safe_name(ok)) << ok;
  // Covers a leading dot, both slashes, a space, a non-ASCII letter and the empty string. A dot
  // inside a name is fine, as in "Model_1.v2". The catalog cases above show the same wording for
  // model ids and file names.
  for (const char* bad : {".hidden", "a/b", "café", "", ".", "..", "a\\b", "a b"}) {
    EXPECT_FALSE(model_registry::is_safe_name(bad)) << bad;
  }
}

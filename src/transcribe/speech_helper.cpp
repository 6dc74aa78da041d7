#include "transcribe/speech_helper.h"

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/process.h"

namespace quillfen::transcribe {

namespace {

ProbeOutput read_probe_output(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text);
  if (!v.is_object()) throw Error("expected struct ProbeOutput");
  ProbeOutput out;
  out.available = v.at("available").get<bool>();
  if (auto it = v.find("status"); it != v.end() && !it->is_null()) out.status = it->get<std::string>();
  if (auto it = v.find("detail"); it != v.end() && !it->is_null()) out.detail = it->get<std::string>();
  return out;
}

}  // namespace

bool probe_speech_locale(const std::filesystem::path& helper, const std::string& locale) {
  process::Options opts;
  opts.program = helper;
  opts.args = {"probe", "--locale", locale};
  auto result = process::run(opts);
  return with_context("the speech helper did not answer with JSON",
                      [&] { return read_probe_output(result.out).available; });
}

}  // namespace quillfen::transcribe

#include "transcribe/speech_helper.h"

#include "platform/error.h"
#include "platform/json.h"
#include "platform/process.h"

template <>
struct quillfen::json::Shape<quillfen::transcribe::ProbeOutput> {
  using P = quillfen::transcribe::ProbeOutput;
  static constexpr std::string_view name = "ProbeOutput";
  static constexpr auto fields = std::tuple{json::required("available", &P::available),
                                            json::optional("status", &P::status),
                                            json::optional("detail", &P::detail)};
};

namespace quillfen::transcribe {

bool probe_speech_locale(const std::filesystem::path& helper, const std::string& locale) {
  process::Options opts;
  opts.program = helper;
  opts.args = {"probe", "--locale", locale};
  auto result = process::run(opts);
  return with_context("the speech helper did not answer with JSON",
                      [&] { return json::read<ProbeOutput>(result.out).available; });
}

}  // namespace quillfen::transcribe

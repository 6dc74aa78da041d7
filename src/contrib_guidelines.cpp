#include "contrib.h"
#include "config_runtime.h"

namespace quillfen::contrib {

std::optional<config::GuidelinesAcceptance> accepted_guidelines(const config::Config& config) {
  try {
    return config::load_settings(config.data_dir).crowd_guidelines;
  } catch (const std::exception&) {
    // Not readable counts as not accepted: nothing is shared on a guess.
    return std::nullopt;
  }
}

}  // namespace quillfen::contrib

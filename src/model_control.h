// Model operations: one table of named operations served alike to the command
// line, the local API and the phone's remote `models` command.
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace quillfen::config {
class Config;
}

namespace quillfen::model_registry {
struct ModelEntry;
}

namespace quillfen::models {
struct ModelInfo;
}

namespace quillfen::model_control {

// One row of the operation table, fixed at build time.
struct OpSpec {
  std::string_view op;
  bool mutates = false;
  std::string_view params;  // for people; empty when the operation takes none
  std::string_view summary;
};

// The operation table, in the order the `ops` listing shows it.
extern const std::array<OpSpec, 22> OPS;

// The failure of an operation. `code` is one of "invalid_params",
// "not_found", "busy", "unsupported", "unavailable", "failed".
class OpError : public Error {
 public:
  OpError(std::string code, std::string message);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// [{"mutates", "op", "params", "summary"}, ...] in table order.
nlohmann::json ops_json();

// Runs the named operation with a JSON object of parameters and answers its
// value, or throws OpError. `live` is the running daemon's configuration, or
// null when the call runs outside a daemon. Names match byte for byte.
nlohmann::json run_model_op(const config::Config* live, bool busy, std::string_view op,
                            const nlohmann::json& params);

// ===========================================================================
// Catalog and own models in the models document

// The entries of the models that run here, in their order.
std::vector<models::ModelInfo> catalog_model_infos(const std::vector<model_registry::ModelEntry>& models,
                                                   std::string_view platform,
                                                   const std::filesystem::path& models_folder);
// A transcribe.cpp model for this platform that is not withdrawn.
bool catalog_model_runs_here(const model_registry::ModelEntry& model, std::string_view platform);
models::ModelInfo catalog_model_info(const model_registry::ModelEntry& model,
                                     const std::filesystem::path& models_folder);

}  // namespace quillfen::model_control

// `quillfen models`: the listing, download and removal of this computer's
// speech models, and the reading of `models op` parameters.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli.h"

namespace quillfen::models {
struct ModelsDocument;
}

namespace quillfen::main {

// The `models op` parameter texts as one object: each split at its first
// "=" into a key (trimmed of white space) and a value that is the JSON it
// reads as, unless that is a string, else the text as typed; a later key
// wins. A text without "=" throws OpError "invalid_params" "{} is not
// key=value".
nlohmann::json parse_op_params(const std::vector<std::string>& texts);

// The text listing of `models`: the host, the engines and, under each, its
// models.
std::string models_listing(const models::ModelsDocument& document);
// The size column of the listing: decimal KB, MB or GB.
std::string model_size_text(std::uint64_t bytes);
// The download listener of `models download`: "  {}%" on standard error
// (through `print`) at each new multiple of five.
std::function<void(std::optional<double>)> percent_listener(std::function<void(const std::string&)> print);

// `models`, `models list`, `models download ID`, `models remove ID`; the
// result goes to standard output, failures are thrown for the top level.
void run_models(const cli::Models& command);

}  // namespace quillfen::main

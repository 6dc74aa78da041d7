/*
 * Carries out the `processing` subcommands and returns the text to print, while warnings go
 * straight to stderr. The parsed command is a variant, and visiting it with Action selects the
 * overload for the subcommand. Settings are read and written in the data directory, and job and
 * usage figures come from the spool there. Failures leave as exceptions, so a returned string
 * means the subcommand finished.
 */
#include "processing_command.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "processing.h"
#include "spool.h"
#include "text_unicode.h"

namespace quillfen::main {

namespace {

std::string printed(const nlohmann::json& v) { return json::dump(v, true) + "\n"; }

std::string utf8_or_throw(std::string text) {
  if (!os::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

// `get` prints the settings inside a document of its own; handed to `set`
// as it is, that document lacks every stage, and the reader's message alone
// does not say why.
bool is_get_document(std::string_view text) {
  // The missing "transcription" member is what tells the printed document from real settings. Text
  // that doesn't parse gives false, which leaves the reader's own error in place.
  try {
    const nlohmann::json v = json::parse(text);
    return v.is_object() && v.contains("config") && v.contains("keys") && !v.contains("transcription");
  } catch (const std::exception&) {
    return false;
  }
}

// The document is examined only after reading has failed. The bare throw passes on the original
// exception with its type; the longer message is used only for the output of `get`.
processing::Processing read_settings(std::string_view text) {
  try {
    return processing::deserialize_processing(text);
  } catch (const std::exception& e) {
    if (!is_get_document(text)) throw;
    throw Error(fmt::format("{}\nthis is the document `quillfen processing get` prints: pass its `config` member, "
                            "the settings alone",
                            e.what()));
  }
}

// Holds references to the arguments of processing_command and must not outlive that call. A new
// subcommand needs its own overload here, or the visit won't compile.
struct Action {
  const std::filesystem::path& data_dir;
  const std::function<std::string()>& read_stdin;

  std::string operator()(const cli::ProcessingCommand::Get&) const {
    const auto settings = processing::load_settings(data_dir);
    nlohmann::json keys = nlohmann::json::object();
    for (const auto& provider : settings.providers) {
      // Records the result of an existence check for each configured provider; the keys themselves
      // are not part of the output.
      keys[provider.id] = processing::provider_key_exists(data_dir, provider.id);
    }
    return printed({{"config", processing::processing_to_json(settings)}, {"keys", keys}});
  }

  std::string operator()(const cli::ProcessingCommand::Set& set) const {
    const std::string text = utf8_or_throw(os::read_file(set.file));
    const auto settings = read_settings(text);
    // Saving validates first, so bad UTF-8, unreadable JSON or a broken limit ends the command
    // with the old settings intact. The warnings follow the save and don't make the command fail.
    processing::save_settings(data_dir, settings);
    processing::warn_plain_http_keys(data_dir, settings);
    for (const auto& id : processing::providers_with_keys_for_other_addresses(data_dir, settings)) {
      std::fputs(fmt::format("warning: the key of provider {0} was stored for another address and is sent nowhere; "
                             "store it again with `quillfen processing key {0}`\n",
                             id)
                     .c_str(),
                 stderr);
    }
    std::fflush(stderr);
    return "Processing settings saved.\n";
  }

  std::string operator()(const cli::ProcessingCommand::Key& key) const {
    const std::string input = utf8_or_throw(read_stdin());
    const auto settings = processing::load_settings(data_dir);
    bool known = false;
    for (const auto& provider : settings.providers) known = known || provider.id == key.id;
    // A key can be stored only for a provider already in the settings, so `set` has to come before
    // `key`.
    if (!known) throw processing::unknown_provider(settings);
    // Trimming drops the newline that piped or typed input usually ends with.
    processing::store_provider_key(data_dir, key.id, text::trim_unicode(input));
    return "Provider key stored.\n";
  }

  std::string operator()(const cli::ProcessingCommand::Job& job) const {
    auto spool = spool::open(spool::spool_path(data_dir));
    // Starting from an array makes a job without stage rows print as an empty list instead of
    // null.
    nlohmann::json rows = nlohmann::json::array();
    for (auto& row : spool::processing_stages(spool, job.id)) rows.push_back(std::move(row));
    return printed(rows);
  }

  std::string operator()(const cli::ProcessingCommand::Usage&) const {
    auto spool = spool::open(spool::spool_path(data_dir));
    const auto settings = processing::load_settings(data_dir);
    nlohmann::json providers = nlohmann::json::object();
    // Only providers in the current settings get a row. The total is a separate query, not the sum
    // of these rows, so the two need not agree once a provider has been removed.
    for (const auto& provider : settings.providers) {
      providers[provider.id] = processing::usage_to_json(spool::usage_rollup(spool, "provider", provider.id));
    }
    return printed({{"providers", providers},
                    {"total", processing::usage_to_json(spool::usage_since(spool, std::nullopt))}});
  }
};

}  // namespace

std::string processing_command(const std::filesystem::path& data_dir, const cli::ProcessingCommand& command,
                               const std::function<std::string()>& read_stdin) {
  return std::visit(Action{data_dir, read_stdin}, command.value);
}

}  // namespace quillfen::main

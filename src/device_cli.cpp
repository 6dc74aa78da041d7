/*
 * Turns one terminal command into a request to the account service, and the JSON reply into text
 * and an exit code. Parameters, query, body and targets are all settled before the command is
 * posted, so input that fails a check there throws with nothing posted. Rendering takes a reply of
 * whatever shape: a missing or mistyped member becomes a mark, a default or no line at all. The
 * functions share no state; data passes between them only as arguments and return values.
 */
#include "device_cli.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>

#include "catalog.h"
#include "cli.h"
#include "config.h"
#include "config_runtime.h"
#include "device.h"
#include "platform/error.h"
#include "platform/os.h"
#include "platform/text_utf8.h"
#include "text_unicode.h"

namespace quillfen::device {

namespace {

constexpr std::string_view kProgram = "quillfen";

// The argument in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted_argument(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass the c < 0x20 test; the
  // bytes of UTF-8 characters are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string require_utf8(std::string bytes) {
  // Text passes only when the lossy conversion leaves it as it was, so bytes it would have to
  // replace are refused rather than silently altered.
  if (utf8::lossy(bytes) != bytes) throw Error("the text is not valid UTF-8");
  return bytes;
}

std::string read_stdin() {
  std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (std::cin.bad()) throw Error("standard input could not be read");
  return require_utf8(std::move(text));
}

// The member's text, or "?" when the element holds no text under it.
std::string text_or_mark(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return "?";
  auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : "?";
}

bool has_text(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return false;
  auto it = element.find(key);
  return it != element.end() && it->is_string();
}

// Pads by characters, so a name with accents keeps its column.
std::string padded(const std::string& text, std::size_t width) {
  std::size_t chars = 0;
  // Counts each byte that does not continue a UTF-8 character (10xxxxxx): "é" is two bytes but
  // adds one. Text already at the width is returned whole, never cut.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

}  // namespace

std::string account_mode_needed() {
  return fmt::format("this needs account mode — this machine is paired to a phone. Pair an account instead: `{} "
                     "pair --account`",
                     kProgram);
}

nlohmann::json parse_key_values(const std::vector<std::string>& args) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& arg : args) {
    auto eq = arg.find('=');
    // The first '=' splits, so a=b=c gives key a with value b=c. An empty key is refused, an empty
    // value is not.
    if (eq == std::string::npos || eq == 0) throw Error(fmt::format("expected key=value, got {}", quoted_argument(arg)));
    std::string key = arg.substr(0, eq);
    std::string value = arg.substr(eq + 1);
    // With false as third argument a parse error gives a discarded value instead of an exception.
    // So n=5 becomes the number 5, while n=05 is not valid JSON and stays the text "05".
    nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
    out[key] = parsed.is_discarded() ? nlohmann::json(value) : std::move(parsed);
  }
  return out;
}

nlohmann::json read_body_arg(std::string_view arg) {
  std::string text;
  if (arg == "-") {
    text = with_context("reading --body from stdin", [] { return read_stdin(); });
  } else if (!arg.empty() && arg.front() == '@') {
    std::string path(arg.substr(1));
    text = with_context(fmt::format("reading --body file {}", path), [&] { return require_utf8(os::read_file(path)); });
  } else {
    text = std::string(arg);
  }
  // The JSON parser skips only space, tab, line feed and carriage return, so other Unicode white
  // space around the body has to go first.
  std::string_view trimmed = text::trim_unicode(text);
  try {
    return nlohmann::json::parse(trimmed);
  } catch (const std::exception& e) {
    throw Error("parsing --body as JSON", e);
  }
}

std::string outcome_text(const nlohmann::json& reply) {
  std::string status = text_or_mark(reply, "status");
  // The "?" alone cannot tell a missing status from one whose text is "?", so has_text decides;
  // only the missing one prints as unknown.
  std::string out = fmt::format("status    {}\n", status == "?" && !has_text(reply, "status") ? "unknown" : status);
  if (!reply.is_object()) return out;
  if (auto it = reply.find("devices"); it != reply.end() && it->is_array()) {
    for (const auto& d : *it) out += fmt::format("device    {} {}\n", padded(text_or_mark(d, "name"), 24), text_or_mark(d, "result"));
  }
  if (auto it = reply.find("question"); it != reply.end() && it->is_string()) {
    out += fmt::format("question  {}\n", it->get<std::string>());
  }
  if (auto it = reply.find("candidates"); it != reply.end() && it->is_array()) {
    for (const auto& c : *it) {
      bool can_apply = false;
      if (c.is_object()) {
        auto a = c.find("canApply");
        can_apply = a != c.end() && a->is_boolean() && a->get<bool>();
      }
      out += fmt::format("candidate {} {}  {} canApply={}\n", padded(text_or_mark(c, "name"), 24),
                         text_or_mark(c, "deviceId"), padded(text_or_mark(c, "connection"), 8), can_apply);
    }
  }
  // A null error counts as none. One that is not an object still prints its line, with code
  // "error" and an empty message.
  if (auto it = reply.find("error"); it != reply.end() && !it->is_null()) {
    std::string code = "error", message;
    if (it->is_object()) {
      if (auto c = it->find("code"); c != it->end() && c->is_string()) code = c->get<std::string>();
      if (auto m = it->find("message"); m != it->end() && m->is_string()) message = m->get<std::string>();
    }
    out += fmt::format("error     {}: {}\n", code, message);
  }
  if (auto it = reply.find("result"); it != reply.end() && !it->is_null()) {
    out += fmt::format("result    {}\n", it->dump(2));
  }
  return out;
}

void print_outcome(const nlohmann::json& reply) {
  std::string text = outcome_text(reply);
  std::cout << text << std::flush;
}

CliOutcome run_cli_command(const config::Config& config, const cli::Run& run) {
  if (config.mode != config::Mode::account) throw Error(account_mode_needed());
  const catalog::CommandSpec* spec = catalog::find_command(run.command_id);
  if (!spec) throw Error(fmt::format("unknown command {} — see `{} commands`", run.command_id, kProgram));
  nlohmann::json params = parse_key_values(run.params);
  // Required names only have to be present; further parameters go into the request as given.
  for (const auto& name : spec->params) {
    if (!params.contains(name)) throw Error(fmt::format("{} needs --param {}=<value>", run.command_id, name));
  }
  nlohmann::json query = parse_key_values(run.query);
  std::optional<nlohmann::json> body;
  if (run.body) body = read_body_arg(*run.body);

  const DeviceClient client = client_for_pairing(config);
  std::optional<nlohmann::json> target;
  // The account's device list is asked for only when the run names devices; otherwise the resolver
  // works from an empty list.
  if (!run.target.devices.empty()) {
    target = cli::resolve_targets(run.target, client.devices());
  } else {
    target = cli::resolve_targets(run.target, std::vector<AccountDevice>{});
  }

  nlohmann::json request = nlohmann::json::object();
  request["command"] = run.command_id;
  request["params"] = std::move(params);
  if (!query.empty()) request["query"] = std::move(query);
  if (body) request["body"] = std::move(*body);
  if (target) request["target"] = std::move(*target);
  const nlohmann::json reply = client.post_command(run.command_id, request);

  CliOutcome outcome;
  outcome.output = run.json ? reply.dump() + "\n" : outcome_text(reply);
  // Stays empty when the reply has no text status, and outcome_class then picks the exit code for
  // that.
  std::string status;
  if (reply.is_object()) {
    auto it = reply.find("status");
    if (it != reply.end() && it->is_string()) status = it->get<std::string>();
  }
  outcome.exit_code = outcome_class(status);
  return outcome;
}

}  // namespace quillfen::device

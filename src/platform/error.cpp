/*
 * Holds a failure as a chain of lines and turns it into text. Each constructor and push_context
 * calls rejoin after changing the chain, so what() can hand out the stored joined line without
 * building anything. error_report works from the chain itself, one entry per cause.
 */
#include "platform/error.h"

#include <cstring>

#include <fmt/format.h>

namespace quillfen {

// The base is initialized first and copies message before the move empties it.
Error::Error(std::string message) : std::runtime_error(message), chain_{std::move(message)} {
  rejoin();
}

Error::Error(std::vector<std::string> chain) : std::runtime_error(""), chain_(std::move(chain)) {
  // top() and causes() need at least one line.
  if (chain_.empty()) chain_.emplace_back();
  rejoin();
}

Error::Error(std::string context, const std::exception& cause)
    : std::runtime_error(context), chain_{std::move(context)} {
  if (auto* e = dynamic_cast<const Error*>(&cause)) {
    // The cause's lines are added one by one: "a" over {b, c} becomes {a, b, c}, not {a, "b: c"}.
    chain_.insert(chain_.end(), e->chain().begin(), e->chain().end());
  } else {
    chain_.emplace_back(cause.what());
  }
  rejoin();
}

void Error::push_context(std::string context) {
  chain_.insert(chain_.begin(), std::move(context));
  rejoin();
}

void Error::rejoin() {
  joined_.clear();
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) joined_ += ": ";
    joined_ += chain_[i];
  }
}

std::string top_message(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->top();
  return e.what();
}

Error os_error(std::string context, int err) {
  return Error(std::vector<std::string>{std::move(context), fmt::format("{} (os error {})", std::strerror(err), err)});
}

namespace {
void append_indented(std::string& out, const std::string& prefix, const std::string& text) {
  const std::string pad(prefix.size(), ' ');
  out += prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  out += '\n';
}
}  // namespace

std::string error_report(const std::vector<std::string>& chain) {
  std::string out = "Error: ";
  out += chain.empty() ? std::string() : chain.front();
  out += '\n';
  if (chain.size() <= 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    append_indented(out, "    ", chain[1]);
    return out;
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    // The first cause is chain[1] but is numbered 0; its prefix, "0" padded to 5 columns and then
    // ": ", is 7 characters wide, so its later lines get 7 spaces.
    append_indented(out, fmt::format("{:>5}: ", i - 1), chain[i]);
  }
  return out;
}

std::string error_report(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return error_report(err->chain());
  return error_report(std::vector<std::string>{e.what()});
}

}  // namespace quillfen

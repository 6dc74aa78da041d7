/*
 * Merges two sources into one command listing: the contract JSON embedded in the build, and the
 * model operations in model_control::OPS, reshaped into the same CommandSpec rows. listing_rows
 * lower-cases the filter once and tests it against each row's id and path; render_commands then
 * turns the remaining rows into text or JSON for print_commands to write out. find_command
 * searches the contract alone, without the operations.
 */
#include "catalog.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "assets.h"
#include "main_app.h"
#include "model_control.h"
#include "platform/error.h"
#include "platform/text_utf8.h"
#include "text_unicode.h"

namespace quillfen::catalog {

namespace {

Catalog parse_contract() {
  try {
    auto text = assets::find("contract/commands.json");
    if (!text) throw Error("contract/commands.json was not compiled in");
    return json::read<Catalog>(*text);
  } catch (const std::exception& e) {
    // A build that embeds a broken contract cannot serve any command.
    std::fprintf(stderr, "contract/commands.json is vendored into this build and must parse: %s\n", e.what());
    std::abort();
  }
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool passes(const CommandSpec& row, const std::optional<std::string>& lowered) {
  // The filter must arrive lower-cased, since only the row's side is lowered here. No filter
  // passes each row, and so does an empty one, because an empty needle is found at position 0.
  if (!lowered) return true;
  return contains(text::to_lower_unicode(row.id), *lowered) || contains(text::to_lower_unicode(row.path), *lowered);
}

// Pads to `width` characters (code points); a longer value stays whole.
void pad(std::string& out, std::string_view value, std::size_t width) {
  out += value;
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" takes
  // one column.
  for (unsigned char c : value) chars += (c & 0xC0) != 0x80;
  if (chars < width) out.append(width - chars, ' ');
}

}  // namespace

const Catalog& command_catalog() {
  // The catalogue lives until the process ends, so the pointers find_command hands out stay valid.
  static const Catalog catalog = parse_contract();
  return catalog;
}

const CommandSpec* find_command(std::string_view id) {
  for (const auto& c : command_catalog().commands) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::vector<std::string> op_param_names(std::string_view params) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The end counts as a separator, so the last piece is read too; start then becomes size + 1 and
  // the loop stops. "id|name?, a b" gives "id" and "name", while "a b" is dropped for its blank.
  while (start <= params.size()) {
    std::size_t end = params.find_first_of("|,", start);
    if (end == std::string_view::npos) end = params.size();
    std::string_view piece = utf8::trim(params.substr(start, end - start));
    while (!piece.empty() && piece.back() == '?') piece.remove_suffix(1);
    if (!piece.empty() && !contains(piece, " ") && !contains(piece, "+")) names.emplace_back(piece);
    start = end + 1;
  }
  return names;
}

CommandSpec op_spec_row(std::string_view op, std::string_view params, bool mutates) {
  return CommandSpec{fmt::format("tavro.{}", op),    "POST",  fmt::format("/api/models/ops/{}", op),
                     op_param_names(params),         "local", mutates ? "write" : "read"};
}

std::vector<CommandSpec> listing_rows(const std::optional<std::string>& filter) {
  std::optional<std::string> lowered;
  if (filter) lowered = text::to_lower_unicode(*filter);
  std::vector<CommandSpec> rows;
  for (const auto& c : command_catalog().commands) {
    if (passes(c, lowered)) rows.push_back(c);
  }
  for (const auto& spec : model_control::OPS) {
    auto row = op_spec_row(spec.op, spec.params, spec.mutates);
    if (passes(row, lowered)) rows.push_back(std::move(row));
  }
  return rows;
}

std::string render_commands(const std::vector<CommandSpec>& rows, bool json) {
  if (json) {
    // Each row through the record writer, so the keys keep the record's order.
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) out += ',';
      out += json::write(rows[i]);
    }
    return out + "]\n";
  }
  std::string out;
  auto line = [&](std::string_view id, std::string_view method, std::string_view path, std::string_view scope,
                  std::string_view kind) {
    // Header and rows share these widths, which keeps the columns aligned. An overlong value
    // shifts the rest of its own row only.
    pad(out, id, 22);
    out += ' ';
    pad(out, method, 6);
    out += ' ';
    pad(out, path, 38);
    out += ' ';
    pad(out, scope, 10);
    out += ' ';
    out += kind;
    out += '\n';
  };
  line("ID", "METHOD", "PATH", "SCOPE", "KIND");
  for (const auto& r : rows) line(r.id, r.method, r.path, r.scope, r.kind);
  return out;
}

void print_commands(const std::optional<std::string>& filter, bool json) {
  main::write_stdout(render_commands(listing_rows(filter), json));
}

}  // namespace quillfen::catalog

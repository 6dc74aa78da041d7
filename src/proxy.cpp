/*
 * Compares two enclosure URLs, first as plain text and then by the parsed parts that decide which
 * file they name.
 */
#include "proxy.h"

#include "platform/ascii.h"
#include "platform/url.h"

namespace quillfen::proxy {

namespace {

bool is_web(const url::Url& u) { return u.scheme == "http" || u.scheme == "https"; }

// A bare "?" counts as no query.
bool has_query(const url::Url& u) { return u.query && !u.query->empty(); }

}  // namespace

bool same_enclosure_url(std::string_view first, std::string_view second) {
  // Equal texts match even when neither would parse.
  if (first == second) return true;
  const auto a = url::try_parse(first);
  const auto b = url::try_parse(second);
  if (!a || !b || !is_web(*a) || !is_web(*b)) return false;
  const auto slash = a->path.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(a->path) : std::string_view(a->path).substr(slash + 1);
  if (last.size() < 2 || last.find('.') == std::string_view::npos) return false;
  if (a->host.has_value() != b->host.has_value()) return false;
  if (a->host && ascii::lowered(*a->host) != ascii::lowered(*b->host)) return false;
  if (a->path != b->path) return false;
  // "/a.mp3?x=1" matches "/a.mp3", because only one side has a query to compare.
  return !(has_query(*a) && has_query(*b)) || *a->query == *b->query;
}

}  // namespace quillfen::proxy

// The dashboard page, the sign-in page, the compiled-in web files, the
// notices, the install QR code and the compression of the asset answers.
#include <qrcodegen.hpp>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "api.h"
#include "assets.h"
#include "build_info.h"
#include "build_trust.h"
#include "main_app.h"
#include "platform/ascii.h"
#include "platform/compress.h"

namespace quillfen {

namespace {

// The trailing slash counts: web_assets cuts exactly this length off a path, so
// "assets/web/app.js" becomes "app.js".
constexpr std::string_view kWebFolder = "assets/web/";
constexpr std::string_view kEarlyAccess = "Early access — a bit rough around the edges";
constexpr std::string_view kNotFound = "not found";
// Counted in bytes of the uncompressed body: 31 goes out plain, 32 may be compressed.
constexpr std::size_t kMinCompressed = 32;

// A missing template throws with its path instead of giving a blank page. The result is only a
// view, so both page builders copy it into a string before they fill it in.
std::string_view template_text(const std::string& path) {
  auto found = assets::find(path);
  if (!found) throw Error(fmt::format("{} was not compiled in", path));
  return *found;
}

// The search goes on behind the inserted text. Otherwise replacing "&" with "&amp;" would find its
// own ampersand again and never end. `from` must not be empty, because an empty text matches at
// every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The year in UTC, not in the machine's own zone. tm_year counts from 1900, so 124 gives "2024".
// gmtime_r writes into the local tm, so requests running at once share no buffer.
std::string current_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return std::to_string(tm.tm_year + 1900);
}

std::string escape_html(std::string_view text) {
  std::string out(text);
  // The ampersand has to go first: done after "<", it would turn the fresh "&lt;" into "&amp;lt;".
  // Single quotes stay as they are, so an attribute that takes this text needs double quotes.
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

// One cache for the whole process, made on the first call.
compress::Cache& cache() {
  static compress::Cache c;
  return c;
}

// Judges the answer by its size, the headers it already has and its content type, so these must be
// set before the call.
bool may_compress(const http::Response& res, std::size_t body_size) {
  if (body_size < kMinCompressed) return false;
  // A body that is already encoded must not be encoded twice, and a Content-Range counts the bytes
  // of the body as it stands.
  if (res.header("Content-Encoding") || res.header("Content-Range")) return false;
  std::string type = res.content_type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  // The longer prefix is tested too, because "application/grpc-web" also starts with
  // "application/grpc" and may be compressed.
  if (type.starts_with("application/grpc") && !type.starts_with("application/grpc-web")) return false;
  // Raster formats gain little from a second compression; SVG is text and shrinks well.
  if (type.starts_with("image/") && !type.starts_with("image/svg+xml")) return false;
  // Compression could hold events back in its buffer instead of passing each one on.
  if (type.starts_with("text/event-stream")) return false;
  return true;
}

std::string qr_svg_text() {
  const std::string link = build::kHomepage;
  const std::vector<std::uint8_t> bytes(link.begin(), link.end());
  // The link goes in as raw bytes. Any version from 1 to 40 may be used, -1 lets the library pick
  // the mask, and the last argument raises the error correction when that needs no larger version.
  const auto qr = qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)},
                                                    qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, true);
  const int size = qr.getSize();
  // Four empty modules on each side form the quiet zone that scanners need. A code of 29 modules
  // gives 37, and the view box starts at -4, so the modules themselves count from 0.
  const int n = size + 8;
  std::string path;
  // Each dark module adds a unit square to one shared path: column 3 in row 2 becomes
  // "M3,2h1v1h-1z".
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (qr.getModule(x, y)) path += fmt::format("M{},{}h1v1h-1z", x, y);
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="-4 -4 {0} {0}" role="img" aria-label="{1} QR code">)"
      R"(<rect x="-4" y="-4" width="{0}" height="{0}" fill="white"/><path d="{2}" fill="#0e1b2b"/></svg>)",
      n, escape_html(main::home_host()), path);
}

}  // namespace

namespace api {

// Built once, on the first call, and sorted by name because find_web_asset does a binary search in
// it.
const std::vector<WebAsset>& web_assets() {
  static const std::vector<WebAsset> table = [] {
    std::vector<WebAsset> out;
    for (const auto& [path, bytes] : assets::all()) {
      if (!path.starts_with(kWebFolder)) continue;
      std::string_view name = std::string_view(path).substr(kWebFolder.size());
      // Only files directly in the folder count: "assets/web/img/a.png" leaves "img/a.png" and is
      // skipped.
      if (name.empty() || name.find('/') != std::string_view::npos) continue;
      out.push_back({name, bytes});
    }
    std::sort(out.begin(), out.end(), [](const WebAsset& a, const WebAsset& b) { return a.name < b.name; });
    return out;
  }();
  return table;
}

std::optional<WebAsset> find_web_asset(std::string_view name) {
  const auto& table = web_assets();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const WebAsset& a, std::string_view key) { return a.name < key; });
  // lower_bound gives the first name not below the key, which may be a different one: with
  // "app.css" and "app.js" in the table, "app.d" lands on "app.js" and must count as not found.
  if (it == table.end() || it->name != name) return std::nullopt;
  return *it;
}

std::string content_type_for(std::string_view name) {
  if (name.ends_with(".webmanifest")) return "application/manifest+json";
  if (name.ends_with(".mjs")) return "text/javascript";
  if (name.ends_with(".ico")) return "image/x-icon";
  // Only the part behind the last slash is searched for a dot, so "v1.2/readme" has no extension
  // and gets the general binary type.
  std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // In lower case, so that "PHOTO.PNG" finds the "png" row.
  std::string ext(last.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css"},          {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"html", "text/html"},
      {"htm", "text/html"},         {"png", "image/png"},        {"svg", "image/svg+xml"},
      {"json", "application/json"}, {"txt", "text/plain"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},        {"webp", "image/webp"},
      {"woff2", "font/woff2"},      {"wasm", "application/wasm"}};
  for (auto [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

namespace {

// The asset's answer; compressed for `req` when one is given.
http::Response asset_answer(std::string_view name, const http::Request* req) {
  std::string key(name);
  // Both separators end up the same. The table holds no name with a slash, so a path with either
  // one answers 404.
  std::replace(key.begin(), key.end(), '\\', '/');
  auto asset = find_web_asset(key);
  if (!asset) return http::text(404, std::string(kNotFound));
  http::Response res;
  res.content_type = content_type_for(name);  // the name as requested
  // The content type has to be set by now, since compress_answer decides by it.
  if (req) {
    compress_answer(*req, res, asset->bytes);
  } else {
    res.body.assign(asset->bytes);
  }
  return res;
}

}  // namespace

// Without a request there is no Accept-Encoding to go by, so the body goes out uncompressed.
http::Response serve_asset(std::string_view name) { return asset_answer(name, nullptr); }

void compress_answer(const http::Request& req, http::Response& res, std::string_view constant_body) {
  if (may_compress(res, constant_body.size())) {
    // Set even when this client gets the plain body: a shared cache must know that another client
    // may receive different bytes under the same address.
    res.set_header("Vary", "Accept-Encoding");
    auto accept = req.header("Accept-Encoding");
    // A missing header and a header with no usable coding both end in the plain body below.
    if (auto coding = accept ? compress::choose(*accept) : std::nullopt) {
      res.body = cache().get(constant_body, *coding);
      res.set_header("Content-Encoding", std::string(compress::coding_name(*coding)));
      // The library writes the Content-Length of what is sent.
      std::erase_if(res.headers, [](const auto& h) { return ascii::iequals(h.first, "Content-Length"); });
      return;
    }
  }
  res.body.assign(constant_body);
}

http::Response assets_handler(const http::Request& req) { return asset_answer(req.capture("path"), &req); }

http::Response icon_handler(std::string_view name) { return serve_asset(name); }

http::Response dashboard_page(const AppState& state) {
  http::Response res;
  res.content_type = "text/html; charset=utf-8";
  // The page carries the token that csrf_guard expects back in its header on each write request.
  // The pointer is followed unchecked, so the state must hold a token.
  res.body = brand::dashboard_html(*state.csrf_token);
  return res;
}

http::Response third_party_notices(const http::Request& req) {
  http::Response res;
  res.content_type = std::string(http::kTextPlain);
  compress_answer(req, res, main::licence_notices());
  return res;
}

http::Response install_qr_svg() {
  // Drawn on the first request and copied into each answer. If drawing throws, the static stays
  // unset and the next request tries again.
  static const std::string svg = qr_svg_text();
  http::Response res;
  res.content_type = "image/svg+xml";
  res.body = svg;
  return res;
}

std::string render_sign_in_page(std::string_view csrf_token, const std::optional<std::string>& error) {
  std::string block;
  // The message is escaped before it enters the markup. Without an error the block stays empty and
  // its placeholder simply vanishes.
  if (error) block = R"(<p id="unlock-error" class="unlock-error">)" + escape_html(*error) + "</p>";
  std::string html(template_text("assets/pages/sign-in.html"));
  replace_all(html, "{{APP_NAME}}", "Quillfen");
  replace_all(html, "{{PRODUCT_NAME}}", "Tavro by Quillfen");
  replace_all(html, "{{VERSION}}", build::version());
  replace_all(html, "{{HOMEPAGE}}", build::kHomepage);
  replace_all(html, "{{CSRF_TOKEN}}", csrf_token);
  replace_all(html, "{{YEAR}}", current_year());
  // Filled in last, so a placeholder that happens to stand in the error text stays plain text and
  // is not replaced.
  replace_all(html, "{{ERROR_BLOCK}}", block);
  return html;
}

}  // namespace api

namespace brand {

std::string dashboard_html(std::string_view csrf_token) {
  // Works on a copy, so the compiled-in template keeps its placeholders for the next request. Each
  // later replacement also scans the values put in before it.
  std::string html(template_text("assets/pages/dashboard.html"));
  replace_all(html, "{{APP_NAME}}", "Quillfen");
  replace_all(html, "{{PRODUCT_NAME}}", "Tavro by Quillfen");
  replace_all(html, "{{VERSION}}", build::version());
  replace_all(html, "{{EARLY_ACCESS}}", kEarlyAccess);
  replace_all(html, "{{HOMEPAGE}}", build::kHomepage);
  replace_all(html, "{{CSRF_TOKEN}}", csrf_token);
  replace_all(html, "{{YEAR}}", current_year());
  return html;
}

}  // namespace brand

}  // namespace quillfen

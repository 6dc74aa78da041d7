// The dashboard page, the compiled-in web files, their compression and the
// install QR code, through the whole router.
#include <gtest/gtest.h>
#include <httplib.h>
#include <qrcodegen.hpp>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "api.h"
#include "build_info.h"
#include "build_trust.h"
#include "main_app.h"
#include "support/decode.h"
#include "support/test_state.h"

using namespace quillfen;
using http::Method;
using http::Request;
using http::Response;

namespace {

// Hands a request straight to the router, with no socket involved, so the response shows only what
// the router and its handlers set. The target goes in as written, so a test can pass
// percent-escapes or dot segments that a client library might tidy up first.
Response call(const http::Router& router, Method m, const std::string& target,
              std::vector<Request::Header> headers = {}) {
  Request req(m, target, std::move(headers));
  // No connection supplies a peer here, so a loopback one is set by hand.
  req.set_remote("127.0.0.1", 40000);
  return router.handle(req);
}

// An unknown name gives an empty string instead of failing. The table test checks that the listed
// files are not empty, so an empty result never passes for a real asset.
std::string asset(std::string_view name) {
  auto a = api::find_web_asset(name);
  return a ? std::string(a->bytes) : std::string();
}

// Width and height from a PNG's IHDR chunk.
std::pair<int, int> png_size(const std::string& png) {
  // The 24 bytes are the signature (8), the chunk length (4), the type (4), the width (4) and the
  // height (4), which is as far as be(20) reads. Anything else gives 0 by 0, which equals none of
  // the expected sizes.
  if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR") return {0, 0};
  // PNG numbers are big-endian: the bytes 00 00 00 C0 give 192. The casts matter because a plain
  // char may be signed, and C0 would then spread its sign bit over the higher bytes.
  auto be = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {static_cast<int>(be(16)), static_cast<int>(be(20))};
}

}  // namespace

// Adding, removing or renaming a web file means changing this list too, at its place in byte
// order. For example, icon-512-maskable.png comes before icon-512.png because '-' is 0x2D and '.'
// is 0x2E.
TEST(WebAssets, TheTableHoldsTheWebFilesSortedAndNothingElse) {
  const std::vector<std::string> expected = {
      "account.mjs",   "acknowledgements.html", "acknowledgements.mjs", "app.css",       "app.js",
      "apple-touch-icon.png", "compute-i18n.mjs", "compute-lanes.html",  "config-settings.mjs", "daemon.mjs", "episodes.mjs", "favicon.ico",
      "favicon.svg",   "icon-192.png",  "icon-512-maskable.png", "icon-512.png",         "jobs.mjs",
      "licenses.css",  "licenses.html", "live-dom.mjs",          "oss-i18n.mjs",         "reasons.mjs",          "settings.mjs",
      "setup.html",    "site.webmanifest", "unlock.js"};
  // Names are gathered in table order, so the comparison below checks the sorting as well as the
  // contents.
  std::vector<std::string> names;
  for (const auto& a : api::web_assets()) {
    names.emplace_back(a.name);
    EXPECT_FALSE(a.bytes.empty()) << a.name;
  }
  EXPECT_EQ(names, expected);
  // The page templates are compiled in but are not web files.
  EXPECT_FALSE(api::find_web_asset("dashboard.html"));
  EXPECT_FALSE(api::find_web_asset("pages/sign-in.html"));
  // The empty name sorts before the first entry and "zzz" after the last. With the real first and
  // last names looked up below, both ends of the table are covered.
  EXPECT_FALSE(api::find_web_asset(""));
  EXPECT_FALSE(api::find_web_asset("zzz"));
  EXPECT_TRUE(api::find_web_asset("account.mjs"));
  EXPECT_TRUE(api::find_web_asset("unlock.js"));

  // The icons are square, so one number serves for width and height.
  for (auto [name, w] : {std::pair{"icon-192.png", 192}, {"icon-512.png", 512}, {"icon-512-maskable.png", 512},
                         {"apple-touch-icon.png", 180}})
    EXPECT_EQ(png_size(asset(name)), std::make_pair(w, w)) << name;
  const std::string ico = asset("favicon.ico");
  ASSERT_GE(ico.size(), 6u);
  // The length must be given: the literal starts with a zero byte, and without the 4 the string
  // would end there and be empty.
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_TRUE(nlohmann::json::accept(asset("site.webmanifest")));
}

// The suffix after the last dot decides, whatever its case. A dot in a folder name does not count,
// so "dir.js/file" has no suffix, and neither a missing, an empty nor an unknown one is an error:
// they get the generic binary type.
TEST(WebAssets, ContentTypesFollowTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.js", "text/javascript"},
      {"account.mjs", "text/javascript"},
      {"X.MJS", "text/javascript"},
      {"app.css", "text/css"},
      {"A.CsS", "text/css"},
      {"licenses.html", "text/html"},
      {"icon-192.png", "image/png"},
      {"favicon.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"site.webmanifest", "application/manifest+json"},
      {"noext", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"archive.xyz", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(api::content_type_for(name), type) << name;
}

TEST(DashboardPages, EveryPagePathGetsTheSamePage) {
  test::TestState ts;
  const auto router = api::build_router(*ts, "127.0.0.1");
  // The token belongs to this state, so the page served by a router built on it must carry exactly
  // this value.
  const std::string csrf = *ts->csrf_token;
  const std::regex script_tag("<script\\b[^>]*>");
  for (const char* path : {"/", "/overview", "/activity", "/jobs", "/episodes", "/host", "/sharing", "/settings",
                           "/episodes/x", "/episodes/some%20id"}) {
    SCOPED_TRACE(path);
    auto r = call(router, Method::Get, path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<html lang=\"en\" data-csrf=\"" + csrf + "\">"), std::string::npos);
    EXPECT_NE(r.body.find("<title>Overview · Tavro by Quillfen</title>"), std::string::npos);
    // A "{{" left in the body would be a template placeholder that nobody filled in.
    EXPECT_EQ(r.body.find("{{"), std::string::npos);
    EXPECT_NE(r.body.find("Early access — a bit rough around the edges"), std::string::npos);
    EXPECT_NE(r.body.find(build::kHomepage), std::string::npos);
    EXPECT_NE(r.body.find("Tavro by Quillfen " + std::string(build::version())), std::string::npos);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    for (const char* link : {"/site.webmanifest", "/favicon.svg", "/favicon.ico", "/apple-touch-icon.png",
                             "/icon-192.png", "/icon-512.png", "/assets/app.css"})
      EXPECT_NE(r.body.find(std::string("href=\"") + link + "\""), std::string::npos) << link;
    int scripts = 0;
    // Walks over the opening script tags. Each must load from /assets/ and there must be exactly
    // one, which rules out inline script. With the two style checks below, the page stays usable
    // under a content policy that forbids inline code.
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), script_tag); it != std::sregex_iterator(); ++it) {
      ++scripts;
      EXPECT_NE(it->str().find(" src=\"/assets/"), std::string::npos) << it->str();
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(r.body.find("<style"), std::string::npos);
    EXPECT_EQ(r.body.find(" style="), std::string::npos);
  }
  // The server does not vary the page by path: both bodies come from the same state and token, so
  // they must match byte for byte.
  EXPECT_EQ(call(router, Method::Get, "/").body, call(router, Method::Get, "/settings").body);
  // An episode path takes exactly one non-empty segment, page names are case-sensitive, and a
  // trailing slash is not forgiven.
  for (const char* path : {"/episodes/x/y", "/episodes/", "/Overview", "/overview/"})
    EXPECT_EQ(call(router, Method::Get, path).status, 404) << path;
  // The year is this year, in UTC.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // tm_year counts from 1900, so 125 means 2025. The page is built directly here, as the year does
  // not depend on the router, and the token can be any text.
  EXPECT_NE(brand::dashboard_html("t").find("© " + std::to_string(tm.tm_year + 1900)), std::string::npos);
}

TEST(DashboardPages, AssetsIconsAndTheirRefusals) {
  test::TestState ts;
  const auto router = api::build_router(*ts, "127.0.0.1");
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;  // the asset's name, or the exact body of a refusal
  };
  // The path is percent-decoded before the lookup: %61 is 'a', so that row finds app.css, while
  // %5C becomes a backslash and matches no asset. Names are case-sensitive. A miss under /assets/
  // answers with a short text, but the misspelt icon path at the end gets an empty body and no
  // content type.
  const Case cases[] = {
      {"/assets/app.js", 200, "text/javascript", "app.js"},
      {"/assets/account.mjs", 200, "text/javascript", "account.mjs"},
      {"/assets/live-dom.mjs", 200, "text/javascript", "live-dom.mjs"},
      {"/assets/app.css", 200, "text/css", "app.css"},
      {"/assets/unlock.js", 200, "text/javascript", "unlock.js"},
      {"/assets/setup.html", 200, "text/html", "setup.html"},
      {"/assets/%61pp.css", 200, "text/css", "app.css"},
      {"/site.webmanifest", 200, "application/manifest+json", "site.webmanifest"},
      {"/favicon.ico", 200, "image/x-icon", "favicon.ico"},
      {"/favicon.svg", 200, "image/svg+xml", "favicon.svg"},
      {"/icon-192.png", 200, "image/png", "icon-192.png"},
      {"/icon-512.png", 200, "image/png", "icon-512.png"},
      {"/icon-512-maskable.png", 200, "image/png", "icon-512-maskable.png"},
      {"/apple-touch-icon.png", 200, "image/png", "apple-touch-icon.png"},
      {"/assets/App.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/sub%5Capp.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/app.js/", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/../app.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/icon-192.PNG", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call(router, Method::Get, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    // For a 200 the field names the asset to compare with; for a refusal it is the literal text.
    EXPECT_EQ(r.body, c.status == 200 ? asset(c.body) : c.body);
    // Refusals under /assets/ carry the same one-hour lifetime as the files, so a client may
    // remember a miss for that long too.
    if (c.status == 200 || c.target.starts_with("/assets/")) {
      EXPECT_EQ(r.header("cache-control"), "public, max-age=3600");
    }
    // No validators are sent, so a client cannot ask whether its copy is still current; once the
    // lifetime is over it fetches the whole file again.
    EXPECT_FALSE(r.header("ETag"));
    EXPECT_FALSE(r.header("Last-Modified"));
  }
  auto head = call(router, Method::Head, "/assets/app.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, "text/css");

  auto notices = call(router, Method::Get, "/third-party-notices.txt");
  EXPECT_EQ(notices.status, 200);
  EXPECT_EQ(notices.content_type, "text/plain; charset=utf-8");
  // The two searches below keep this comparison from passing on an empty or cut-down text, since
  // both sides come from the same source.
  EXPECT_EQ(notices.body, main::licence_notices());
  EXPECT_NE(notices.body.find("Zstandard"), std::string::npos);
  EXPECT_NE(notices.body.find("Brotli"), std::string::npos);
  EXPECT_EQ(notices.header("cache-control"), "no-store");
}

TEST(DashboardPages, CompressionOfAssetsAndNoticesOnly) {
  test::TestState ts;
  const auto router = api::build_router(*ts, "127.0.0.1");
  struct Case {
    std::string target;
    std::string accept;  // "-": no Accept-Encoding
    std::string coding;  // "": sent as is
    bool vary;
  };
  // The highest weight wins: zstd at 1 beats gzip at 0.5. At equal weight gzip is taken before br,
  // and q=0 forbids a coding. Vary follows whether the answer could have been compressed, not
  // whether it was, so "gzip;q=0" still gets it; otherwise a shared cache could hand one client's
  // form to another.
  const Case cases[] = {
      {"/assets/app.js", "gzip", "gzip", true},
      {"/assets/app.js", "zstd;q=1, gzip;q=0.5", "zstd", true},
      {"/assets/app.js", "br", "br", true},
      {"/assets/app.js", "deflate", "deflate", true},
      {"/assets/app.js", "gzip;q=0", "", true},
      {"/assets/app.js", "-", "", true},
      {"/assets/app.css", "gzip, br", "gzip", true},
      {"/assets/favicon.svg", "gzip", "gzip", true},   // SVG is text
      {"/assets/icon-192.png", "gzip", "", false},     // other images are not
      {"/assets/App.js", "gzip", "", false},           // a short refusal
      {"/third-party-notices.txt", "br", "br", true},
      {"/favicon.svg", "gzip", "", false},             // icon routes never
      {"/site.webmanifest", "gzip", "", false},
      {"/", "gzip", "", false},
      {"/api/install-qr", "gzip", "", false},
      {"/api/host", "gzip", "", false},
      {"/api/metrics/history", "gzip", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " accepting " + c.accept);
    std::vector<Request::Header> headers;
    if (c.accept != "-") headers.emplace_back("Accept-Encoding", c.accept);
    // Fetched without Accept-Encoding, this is the reference that the coded body must decode back
    // to.
    auto plain = call(router, Method::Get, c.target);
    auto r = call(router, Method::Get, c.target, headers);
    EXPECT_EQ(r.header("Content-Encoding").value_or(""), c.coding);
    EXPECT_EQ(r.header("Vary").value_or(""), c.vary ? "Accept-Encoding" : "");
    // The router leaves the length to the server, which counts the bytes it really sends.
    EXPECT_FALSE(r.header("Content-Length"));
    if (!c.coding.empty()) {
      EXPECT_LT(r.body.size(), plain.body.size());
      EXPECT_EQ(test::decode(c.coding, r.body), plain.body);
    } else if (c.target != "/") {  // the page differs only in nothing; assets are constant
      EXPECT_EQ(r.body, plain.body);
    }
  }
  // The event stream is never compressed.
  auto events = call(router, Method::Get, "/api/events", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(events.content_type, "text/event-stream");
  EXPECT_FALSE(events.header("Content-Encoding"));
  EXPECT_FALSE(events.header("Vary"));
}

// Repeats the compression check over a real connection, because the HTTP library could add a
// coding of its own that calls to the router alone would never show.
TEST(DashboardPages, OverTheWireOnlyOurLayerCompresses) {
  test::TestState ts;
  http::Server server(http::Router{});
  // Port 0 lets the system choose, so the host that the router is built for is known only after
  // bind. Hence the order: bind, build and set the router, then start.
  server.bind("127.0.0.1:0");
  server.set_router(api::build_router(*ts, server.bound_host()));
  server.start();
  httplib::Client c("127.0.0.1", server.port());
  // Keeps the client from unpacking the body, so that the checks below see the bytes as sent.
  c.set_decompress(false);
  auto r = c.Get("/assets/app.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  // A second header would mean that two layers had each applied a coding.
  EXPECT_EQ(r->get_header_value_count("Content-Encoding"), 1u);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
  EXPECT_EQ(test::decode("gzip", r->body), asset("app.js"));
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
  // The router leaves these answers plain even when every coding is offered, so a Content-Encoding
  // here would come from the layer below.
  for (const char* path : {"/api/host", "/api/metrics/history", "/favicon.svg", "/"}) {
    r = c.Get(path, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_FALSE(r->has_header("Content-Encoding")) << path;
  }
  server.stop();
}

TEST(DashboardPages, InstallQrIsTheHomePagesSymbol) {
  test::TestState ts;
  const auto router = api::build_router(*ts, "127.0.0.1");
  auto r = call(router, Method::Get, "/api/install-qr");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/svg+xml");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
  EXPECT_EQ(r.body, call(router, Method::Get, "/api/install-qr").body);

  const std::string link = build::kHomepage;
  // Encoded as bytes on purpose: another segment mode or error correction level can give a
  // different symbol for the same link, and the module comparison below would fail.
  const auto qr = qrcodegen::QrCode::encodeBinary(std::vector<std::uint8_t>(link.begin(), link.end()),
                                                  qrcodegen::QrCode::Ecc::MEDIUM);
  // A quiet zone of four modules on each side adds 8: a 25-module symbol gets a viewBox of "-4 -4
  // 33 33".
  const int size = qr.getSize(), n = size + 8;
  std::smatch m;
  // Groups 1 and 2 are the viewBox size, 3 the label, 4 and 5 the background size, and 6 the path
  // that draws the modules.
  const std::regex shape("^<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-4 -4 (\\d+) (\\d+)\" role=\"img\" "
                         "aria-label=\"([^\"]*)\"><rect x=\"-4\" y=\"-4\" width=\"(\\d+)\" height=\"(\\d+)\" "
                         "fill=\"white\"/><path d=\"([^\"]*)\" fill=\"#0e1b2b\"/></svg>$");
  ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body.substr(0, 300);
  for (int i : {1, 2, 4, 5}) EXPECT_EQ(m[i].str(), std::to_string(n));
  EXPECT_EQ(m[3].str(), main::home_host() + " QR code");

  std::set<std::pair<int, int>> drawn;
  const std::string d = m[6].str();
  const std::regex module("M(\\d+),(\\d+)h1v1h-1z");
  // The iterator silently skips text that does not match, so the matched lengths are added up and
  // compared with the whole path. "M0,0h1v1h-1z", for instance, accounts for 12 characters.
  std::size_t covered = 0;
  for (auto it = std::sregex_iterator(d.begin(), d.end(), module); it != std::sregex_iterator(); ++it) {
    drawn.emplace(std::stoi((*it)[1]), std::stoi((*it)[2]));
    covered += it->length();
  }
  EXPECT_EQ(covered, d.size());  // nothing between the segments
  std::set<std::pair<int, int>> dark;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (qr.getModule(x, y)) dark.emplace(x, y);
  // Sets are compared, so the order in which modules are drawn does not matter.
  EXPECT_EQ(drawn, dark);
}

TEST(DashboardPages, WhatTheCompressionStepLeavesAlone) {
  static const std::string big(4096, 'z');  // program data stands in as a static
  static const std::string small(31, 'z');
  struct Case {
    std::string type;
    std::vector<Request::Header> preset;
    const std::string* body;
    bool vary, encoded;
  };
  // Type matching ignores case and is no bare prefix test: application/grpc and
  // application/grpc+proto stay plain, yet application/grpc-web is compressed. The 31-byte body is
  // too short to be coded and gets no Vary either. A Content-Encoding or Content-Range already set
  // stops the step, since coding again would make that header untrue.
  const Case cases[] = {
      {"text/javascript", {}, &big, true, true},
      {"text/plain; charset=utf-8", {}, &big, true, true},
      {"image/svg+xml", {}, &big, true, true},
      {"image/png", {}, &big, false, false},
      {"IMAGE/PNG", {}, &big, false, false},
      {"application/grpc", {}, &big, false, false},
      {"application/grpc+proto", {}, &big, false, false},
      {"application/grpc-web", {}, &big, true, true},
      {"text/event-stream", {}, &big, false, false},
      {"text/javascript", {}, &small, false, false},
      {"text/javascript", {{"Content-Encoding", "identity"}}, &big, false, false},
      {"text/javascript", {{"Content-Range", "bytes 0-9/4096"}}, &big, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.preset.empty() ? "" : " with " + c.preset[0].first));
    Request req(Method::Get, "/assets/x", {{"Accept-Encoding", "br"}});
    Response res;
    res.content_type = c.type;
    for (const auto& [k, v] : c.preset) res.set_header(k, v);
    api::compress_answer(req, res, *c.body);
    EXPECT_EQ(res.header("Vary").has_value(), c.vary);
    // Compared with "br" instead of checked for presence, because the identity row keeps the
    // header it came with.
    EXPECT_EQ(res.header("Content-Encoding") == std::optional<std::string>("br"), c.encoded);
    // The step must fill in the body even when it compresses nothing, so the plain rows check it
    // too.
    EXPECT_EQ(c.encoded ? test::decode("br", res.body) : res.body, *c.body);
  }
}

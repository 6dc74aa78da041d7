/*
 * Checks how the hub address is chosen and file URLs are built, how one probe turns response
 * headers into a pinned revision, hash and size, and how catalog downloads run in the background.
 * Local HTTP servers answer for the hub, and ZADODIZEV_HF_ENDPOINT leads the code to them, so it
 * must be set before the call under test. Background downloads report through a registry keyed by
 * model id. That registry is shared by the tests of the process, which is why the models here have
 * distinct ids.
 */
#include "model_registry.h"
#include "models.h"
#include "models_hub.h"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/crypto.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// Takes pairs of file name and body and derives the size and SHA-256 from the body. A server that
// sends the same body therefore passes verification, and one that sends anything else does not.
model_registry::ModelEntry hub_model(std::string id, std::vector<std::pair<std::string, std::string>> files) {
  model_registry::ModelEntry m;
  m.id = std::move(id);
  m.title = "Hub model";
  m.runtime = "transcribe.cpp";
  for (auto& [name, body] : files) {
    m.files.push_back(model_registry::FileEntry{name, "owner/repo", "rev1", crypto::sha256_hex(body), body.size()});
  }
  return m;
}

// Waits, within a generous bound, until the background download of `id`
// is no longer running.
void wait_until_settled(const std::string& id) {
  // At most 3000 rounds of 10 ms, about 30 seconds. Running out of rounds raises no error here;
  // the caller's own checks then fail on the unfinished state.
  for (int i = 0; i < 3000 && models::is_downloading(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(HubEndpoint, OwnersChoiceOrThePublicHub) {
  const std::string hub = "https://huggingface.co";
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // White space around the value and slashes at its end are dropped. Plain http is taken for
  // loopback hosts only, and the host is compared whole, so "localhostile.example" is refused. A
  // refused value falls back to the public hub without an error.
  const Case cases[] = {
      {std::nullopt, hub},
      {"https://mirror.example///", "https://mirror.example"},
      {" \thttps://mirror.example/models/ ", "https://mirror.example/models"},
      {"\u00a0https://mirror.example\u2003", "https://mirror.example"},  // Unicode white space
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost/mirror", "http://localhost/mirror"},
      {"http://localhost", "http://localhost"},
      {"http://localhostile.example", hub},
      {"http://10.0.0.1:8080", hub},
      {"HTTPS://mirror.example", hub},
      {"https://", hub},
      {" / // ", hub},
      {"ftp://mirror.example", hub},
      {"https://mirror.example/\xff", hub},  // not text
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("ZADODIZEV_HF_ENDPOINT", c.value);
    EXPECT_EQ(models::hf_endpoint(), c.want) << c.value.value_or("(unset)");
  }
  test::ScopedEnv env;
  env.set("ZADODIZEV_HF_ENDPOINT", "https://mirror.example/");
  // The revision is one path segment, so its slashes become %2F, while the slashes in a file name
  // stay as separators. Segments made of dots are written as %2E, so that they are not resolved on
  // the way and the URL stays below the repository.
  struct Url {
    std::string repo, revision, file, want;
  } urls[] = {
      {"org/name", "main", "dir/file name.bin", "https://mirror.example/org/name/resolve/main/dir/file%20name.bin"},
      {"o/r", "refs/pr/1", "a#b?c=d.gguf", "https://mirror.example/o/r/resolve/refs%2Fpr%2F1/a%23b%3Fc%3Dd.gguf"},
      {"o/r", "main", "../../x/y/resolve/main/z", "https://mirror.example/o/r/resolve/main/%2E%2E/%2E%2E/x/y/resolve/main/z"},
      {"o/r", "..", "./f", "https://mirror.example/o/r/resolve/%2E%2E/%2E/f"},
  };
  for (const auto& u : urls) EXPECT_EQ(models::hf_file_url(u.repo, u.revision, u.file), u.want) << u.file;
}

// The hub's answer to one probe: its status and the three pinning headers.
struct HubAnswer {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string want;  // "revision sha256 size", or the error
};

TEST(HubProbe, PinsTheFileFromTheAnswersHeaders) {
  const std::string commit(40, 'c'), digest(64, 'd');
  // The quotes and the plus sign are deliberate: the probe has to strip them, giving the bare
  // commit, the bare digest and 123.
  const std::vector<std::pair<std::string, std::string>> pins = {
      {"x-repo-commit", "\"" + commit + "\""}, {"x-linked-etag", "\"" + digest + "\""}, {"x-linked-size", "+123"}};
  // Replaces the value of a header that is already in pins. A name that is not there changes
  // nothing, so a misspelt name would quietly test the unmodified answer.
  auto with = [&](const std::string& name, const std::string& value) {
    auto h = pins;
    for (auto& [n, v] : h) {
      if (n == name) v = value;
    }
    return h;
  };
  auto without = [&](const std::string& name) {
    auto h = pins;
    std::erase_if(h, [&](const auto& p) { return p.first == name; });
    return h;
  };
  const std::string pinned = commit + " " + digest + " 123";
  // Both 200 and 302 can carry pins, while 404 fails although its pins are good. The digest is
  // accepted in capitals and lowered, but needs 64 hex digits. 18446744073709551616 is 2 to the
  // power of 64, one more than a 64-bit size can hold.
  const HubAnswer answers[] = {
      {"302 with quoted pins", 302, pins, pinned},
      {"200 with pins", 200, with("x-linked-size", "77"), commit + " " + digest + " 77"},
      {"200 without etag", 200, without("x-linked-etag"),
       "m.gguf is not stored with a SHA-256 on Hugging Face (not an LFS file)"},
      {"404", 404, pins, "Hugging Face answered 404 Not Found for o/r/m.gguf"},
      {"commit of 39", 200, with("x-repo-commit", std::string(39, 'c')), "no commit for o/r@main"},
      {"no commit", 302, without("x-repo-commit"), "no commit for o/r@main"},
      {"non-ASCII commit", 200, with("x-repo-commit", std::string(39, 'c') + "\xc3\xa9"), "no commit for o/r@main"},
      {"etag of 63", 200, with("x-linked-etag", digest.substr(1)),
       "m.gguf is not stored with a SHA-256 on Hugging Face (not an LFS file)"},
      {"etag in capitals", 200, with("x-linked-etag", "\"" + std::string(64, 'D') + "\""), pinned},
      {"etag of 64 that is not hex", 200, with("x-linked-etag", std::string(63, 'd') + "g"),
       "m.gguf is not stored with a SHA-256 on Hugging Face (not an LFS file)"},
      {"size 12a", 200, with("x-linked-size", "12a"), "no size for m.gguf"},
      {"lone +", 200, with("x-linked-size", "+"), "no size for m.gguf"},
      {"size overflow", 200, with("x-linked-size", "18446744073709551616"), "no size for m.gguf"},
      {"no size", 200, without("x-linked-size"), "no size for m.gguf"},
  };
  for (const auto& a : answers) {
    // A new server for each answer. Its handler refers to the loop variable, so it must not
    // outlive the iteration.
    test::StandIn hub;
    hub.get("/o/r/resolve/main/m.gguf", [&](const httplib::Request&, httplib::Response& res) {
      res.status = a.status;
      if (a.status == 302) res.set_header("Location", "https://storage.example/blob");
      for (const auto& [n, v] : a.headers) res.set_header(n, v);
    });
    hub.start();
    test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", hub.url()}, {"ZADODIZEV_HF_TOKEN", std::nullopt}});
    std::string got;
    // A result and an exception are both turned into one string, so a single comparison covers the
    // rows that succeed and the rows that fail.
    try {
      auto p = models::probe_hf_file("o/r", "m.gguf", "main");
      got = fmt::format("{} {} {}", p.revision, p.sha256, p.size);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, a.want) << a.name;
  }
}

TEST(HubProbe, OneHeadWithTheTokenAtTheEncodedPath) {
  test::StandIn hub;
  hub.get("/o/r/resolve/main/.*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
    res.set_header("x-repo-commit", std::string(40, 'a'));
    res.set_header("x-linked-etag", std::string(64, 'b'));
    res.set_header("x-linked-size", "5");
  });
  // A redirect that was followed would succeed here and show up as a second request, instead of
  // failing for some other reason.
  hub.get("/elsewhere", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  hub.start();
  for (std::optional<std::string> token : {std::optional<std::string>("tk"), std::optional<std::string>()}) {
    test::ScopedEnv env({{"ZADODIZEV_HF_ENDPOINT", hub.url()}, {"ZADODIZEV_HF_TOKEN", token}});
    // The server keeps the requests of both rounds, so the count is taken relative to the start of
    // this one.
    const size_t before = hub.requests().size();
    EXPECT_EQ(models::probe_hf_file("o/r", "a b#.gguf", "main").size, 5u);
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), before + 1) << "one request, the redirect not followed";
    EXPECT_EQ(requests.back().method, "HEAD");
    // The target is compared in its encoded form. A bare "#" would start a fragment and cut the
    // name short, so it has to arrive as %23.
    EXPECT_EQ(requests.back().target, "/o/r/resolve/main/a%20b%23.gguf");
    EXPECT_EQ(requests.back().header("authorization"), token ? "Bearer tk" : "");
    EXPECT_EQ(requests.back().header("user-agent"), "") << "a plain client";
  }
}

TEST(CatalogDownloads, ItemsUseTheHubEndpointAndTheModelsFolder) {
  test::ScopedEnv env;
  env.set("ZADODIZEV_HF_ENDPOINT", " http://127.0.0.1:9/ ");
  // Only the list of items is built here; nothing is fetched, so the address needs no listener.
  // With two files the model gets a subfolder named after its id.
  auto items = models::file_download_items("/m", hub_model("two-files", {{"a.bin", "A"}, {"b.bin", "BB"}}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].url, "http://127.0.0.1:9/owner/repo/resolve/rev1/a.bin");
  EXPECT_EQ(items[0].path, fs::path("/m/two-files/a.bin"));
  EXPECT_EQ(items[1].path, fs::path("/m/two-files/b.bin"));
  EXPECT_EQ(items[1].size, 2u);
  EXPECT_EQ(items[1].sha256, crypto::sha256_hex("BB"));
}

TEST(CatalogDownloads, BackgroundDownloadRunsOnceAndFinishes) {
  test::TempDir dir;
  test::StandIn hub;
  hub.get("/owner/repo/resolve/rev1/one.bin", [](const httplib::Request&, httplib::Response& res) {
    // Slow enough that the second start finds the first still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content("model bytes", "application/octet-stream");
  });
  hub.start();
  test::ScopedEnv env;
  env.set("ZADODIZEV_HF_ENDPOINT", hub.url());
  auto model = hub_model("bg-one", {{"one.bin", "model bytes"}});

  models::start_catalog_download(model, dir.path());
  // The second start must find the first still running and do nothing. The request count at the
  // end proves it: two downloads would have made two requests.
  models::start_catalog_download(model, dir.path());
  wait_until_settled(model.id);
  // Success removes the registry entry, so an empty status together with the file on disk means
  // finished. After a failure the entry would still be there.
  EXPECT_FALSE(models::download_status(model.id));
  EXPECT_EQ(test::read_file(dir / "one.bin"), "model bytes");
  EXPECT_EQ(hub.requests().size(), 1u);
}

TEST(CatalogDownloads, RefusedHubLeavesAFailedEntry) {
  test::TempDir dir;
  test::ScopedEnv env;
  // Nothing listens on this port, so the connection is refused before any byte arrives.
  env.set("ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(test::free_port()));
  auto model = hub_model("bg-refused", {{"gone.bin", "never"}});
  models::start_catalog_download(model, dir.path());
  wait_until_settled(model.id);
  auto status = models::download_status(model.id);
  // The entry is dereferenced below, so the test stops here if the failure left none.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, models::DownloadPhase::Failed);
  EXPECT_TRUE(status->error && !status->error->empty());
  EXPECT_FALSE(fs::exists(dir / "gone.bin"));
}

}  // namespace
}  // namespace quillfen

#include "model_registry.h"
#include "models.h"
#include "models_hub.h"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/crypto.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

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
  for (int i = 0; i < 3000 && models::is_downloading(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(HubEndpoint, OwnersChoiceOrThePublicHub) {
  const std::string hub = "https://huggingface.co";
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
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
  EXPECT_EQ(models::hf_file_url("org/name", "main", "dir/file name.bin"),
            "https://mirror.example/org/name/resolve/main/dir/file name.bin");
}

TEST(CatalogDownloads, ItemsUseTheHubEndpointAndTheModelsFolder) {
  test::ScopedEnv env;
  env.set("ZADODIZEV_HF_ENDPOINT", " http://127.0.0.1:9/ ");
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
  models::start_catalog_download(model, dir.path());
  wait_until_settled(model.id);
  EXPECT_FALSE(models::download_status(model.id));
  EXPECT_EQ(test::read_file(dir / "one.bin"), "model bytes");
  EXPECT_EQ(hub.requests().size(), 1u);
}

TEST(CatalogDownloads, RefusedHubLeavesAFailedEntry) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("ZADODIZEV_HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(test::free_port()));
  auto model = hub_model("bg-refused", {{"gone.bin", "never"}});
  models::start_catalog_download(model, dir.path());
  wait_until_settled(model.id);
  auto status = models::download_status(model.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, models::DownloadPhase::Failed);
  EXPECT_TRUE(status->error && !status->error->empty());
  EXPECT_FALSE(fs::exists(dir / "gone.bin"));
}

}  // namespace
}  // namespace quillfen

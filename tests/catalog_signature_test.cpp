// The signed catalog: verification, the effective catalog of a models
// folder, and the refresh from a stand-in release server.
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "compute.h"
#include "model_registry.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "support/log_capture.h"
#include "support/raw_peer.h"
#include "support/signing.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using model_registry::CatalogTrust;
using model_registry::RefreshOutcome;
using model_registry::Signature;

// A key pair made for the run; the trust names its public half.
class RunKey {
 public:
  const CatalogTrust& trust() const { return trust_; }
  // Gives the signature as bare bytes, so a test can sign a message of its own choosing and encode
  // it itself.
  std::string sign_raw(std::string_view message) const { return key_.sign_raw(message); }
  // Signs the message derived from the catalog, not the catalog text, and pairs the result with
  // the key id that verification looks at first.
  Signature sign(std::string_view catalog) const {
    return {trust_.key_id, key_.sign(model_registry::catalog_signed_message(catalog))};
  }

 private:
  // Must be declared before trust_, whose initializer calls it; members are initialized in
  // declaration order.
  test::SigningKey key_;
  CatalogTrust trust_ = key_.trust();
};

// The built-in catalog's text at another revision.
std::string catalog_text(std::uint64_t revision) {
  std::string text(model_registry::BUILTIN_CATALOG_JSON);
  // The spacing must match the built-in text exactly. If it is not found, replace() gets npos and
  // throws std::out_of_range, so a changed layout fails the test instead of yielding an unaltered
  // catalog.
  const std::string from = "\"revision\": 1,";
  text.replace(text.find(from), from.size(), fmt::format("\"revision\": {},", revision));
  return text;
}

// Replaces each occurrence and resumes the search after the inserted text. That matters when `to`
// contains `from`: turning "\n" into "\r\n" would otherwise find the same line end forever. Text
// without a match comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Lays out the pair of files that load_catalog() looks for, creating the folder first if needed.
void store(const fs::path& models, const std::string& catalog, const std::string& sig) {
  fs::create_directories(models);
  test::write_file(models / "catalog.json", catalog);
  test::write_file(models / "catalog.json.sig", sig);
}

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Turns the outcome into text, "ok" or the error's top message, so a table can compare both in one
// column. Exceptions of other types pass through and fail the test.
std::string verdict(std::string_view catalog, const Signature& sig, const CatalogTrust& trust) {
  try {
    model_registry::verify_catalog_signature(catalog, sig, trust);
    return "ok";
  } catch (const Error& e) {
    return e.top();
  }
}

// The cases fix the order of the checks: key id, then the public key, then the signature's
// encoding, then the signature itself. Where two things are wrong, the expected message tells
// which check ran first.
TEST(CatalogSignature, MessageAndVerificationOrder) {
  RunKey key;
  const std::string catalog = catalog_text(2);
  const std::string message = model_registry::catalog_signed_message(catalog);
  // A SHA-256 in hex is 64 characters and the two line ends add 2, which leaves 31 for the context
  // line: 31 + 1 + 64 + 1 = 97.
  ASSERT_EQ(message.size(), 97u);
  EXPECT_EQ(message, fmt::format("{}\n{}\n", model_registry::CATALOG_SIGNING_CONTEXT, crypto::sha256_hex(catalog)));
  EXPECT_EQ(model_registry::CATALOG_KEY_ID.size(), 13u);
  // Base64 writes each started group of 3 bytes as 4 characters, so 32 bytes take 11 groups, or 44
  // characters including padding.
  EXPECT_EQ(model_registry::CATALOG_PUBLIC_KEY.size(), 44u);
  EXPECT_EQ(crypto::base64_decode_strict(model_registry::CATALOG_PUBLIC_KEY)->size(), 32u);

  const Signature good = key.sign(catalog);
  std::string upper_kid = good.kid;
  // Changes just the first letter's case, since key ids must match exactly.
  upper_kid[0] = 'Q';
  CatalogTrust broken = key.trust();
  // Without its last character the key can no longer be used, while the key id beside it still
  // matches.
  broken.public_key.pop_back();
  // A signature of the bare hash, without the context line, signs something
  // else and must not pass.
  const Signature no_context{good.kid, crypto::base64_encode(key.sign_raw(crypto::sha256_hex(catalog)))};
  // 63 bytes encode to 84 valid base64 characters, so this one passes the decoding step and is
  // refused by verification.
  const std::string short_sig = crypto::base64_encode(std::string(63, 'x'));
  struct Case {
    const char* name;
    Signature sig;
    CatalogTrust trust;
    std::string expected;
  } cases[] = {
      {"signed", good, key.trust(), "ok"},
      {"kid in other case", {upper_kid, good.sig}, key.trust(), "the model catalog is signed with an unknown key"},
      {"kid checked before the key", {upper_kid, good.sig}, broken, "the model catalog is signed with an unknown key"},
      {"broken key", good, broken, "invalid catalog verification key"},
      {"sig outside the alphabet", {good.kid, "*" + good.sig.substr(1)}, key.trust(),
       "invalid catalog signature encoding"},
      {"sig of 63 bytes", {good.kid, short_sig}, key.trust(), "model catalog signature verification failed"},
      {"no context line", no_context, key.trust(), "model catalog signature verification failed"},
      {"the compiled key", good, CatalogTrust{}, "model catalog signature verification failed"},
  };
  // In the case with the compiled key the message is a failed verification, not an unknown key.
  // The run's key therefore carries the same id as the default trust, and only the key material
  // differs.
  for (const auto& c : cases) EXPECT_EQ(verdict(catalog, c.sig, c.trust), c.expected) << c.name;
  // One trailing space changes the hash, so the signature covers the exact bytes and not the JSON
  // they stand for.
  EXPECT_EQ(verdict(catalog + " ", good, key.trust()), "model catalog signature verification failed");
}

// Each case stores a catalog with a signature that may belong to another text. A pair that fails a
// check must leave the built-in catalog in effect, log one event with the reason and stay on disk.
TEST(CatalogLoad, StoredPairsAndTheirFallbacks) {
  RunKey key;
  const std::string rev2 = catalog_text(2);
  // Properly signed below, so the refusal has to come from the content check that follows
  // verification.
  const std::string zero = replaced(rev2, "\"size\": 527797280", "\"size\": 0");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the space after it cannot continue
  // one, so the text is invalid. The space also ends the hex escape in the literal.
  const std::string latin1 = replaced(rev2, "\"notes\": \"", "\"notes\": \"caf\xe9 ");
  struct Case {
    const char* name;
    std::string stored;  // written to catalog.json
    // The text the signature is made over; it differs from `stored` in the cases that imitate
    // damage after signing.
    std::string signed_text;
    std::string error;  // "" when the stored catalog is in effect
  } cases[] = {
      {"revision 2, signed", rev2, rev2, ""},
      {"a byte changed", rev2 + " ", rev2, "model catalog signature verification failed"},
      {"line ends converted", replaced(rev2, "\n", "\r\n"), rev2, "model catalog signature verification failed"},
      {"signed, revision 1", catalog_text(1), catalog_text(1), "model catalog revision 1 is not newer than 1"},
      {"signed, a file of size 0", zero, zero,
       "model cohere-transcribe-2.0-nano-q8 file cohere-transcribe-2.0-nano-Q8_0.gguf has no size"},
      {"signed, a Latin-1 byte", latin1, latin1, "the model catalog is not UTF-8"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string sig = json::write(key.sign(c.signed_text));
    store(dir.path(), c.stored, sig);
    // Opened anew for each case, so the counts below cover one load.
    test::LogCapture log("quillfen::model_registry=debug");
    const auto effective = model_registry::load_catalog(dir.path(), key.trust());
    if (c.error.empty()) {
      EXPECT_EQ(effective.revision, 2u) << c.name;
      EXPECT_EQ(count(log.text(), "ignoring the cached model catalog"), 0u) << c.name << log.text();
    } else {
      EXPECT_EQ(effective.revision, 1u) << c.name;
      // The revision alone would not show a mix of the two catalogs, so the models are compared as
      // well.
      EXPECT_EQ(effective.models, model_registry::builtin_catalog().models) << c.name;
      EXPECT_EQ(count(log.text(), "ignoring the cached model catalog"), 1u) << c.name << log.text();
      EXPECT_NE(log.text().find("error=" + c.error), std::string::npos) << c.name << log.text();
    }
    EXPECT_EQ(test::read_file(dir / "catalog.json"), c.stored) << c.name << ": the files stay";
    EXPECT_EQ(test::read_file(dir / "catalog.json.sig"), sig) << c.name;
  }
}

// A folder without catalog.json is the normal state and stays silent. Once catalog.json exists, a
// missing or unusable signature is a logged failure, and the built-in catalog is used.
TEST(CatalogLoad, MissingFilesAndAFifo) {
  RunKey key;
  {
    test::TempDir dir;
    test::LogCapture log("quillfen::model_registry=debug");
    EXPECT_EQ(model_registry::load_catalog(dir.path(), key.trust()).revision, 1u);
    EXPECT_EQ(model_registry::load_catalog(dir / "absent", key.trust()).revision, 1u);
    EXPECT_EQ(log.text(), "") << "no catalog.json, no event";
  }
  {
    test::TempDir dir;
    test::write_file(dir / "catalog.json", catalog_text(2));
    test::LogCapture log("quillfen::model_registry=debug");
    EXPECT_EQ(model_registry::load_catalog(dir.path(), key.trust()).revision, 1u);
    // The catalog is present here, so the system's message is about the signature file.
    EXPECT_NE(log.text().find("No such file or directory"), std::string::npos) << log.text();
  }
  {
    // A FIFO in place of the signature is refused at once, never waited on.
    test::TempDir dir;
    test::write_file(dir / "catalog.json", catalog_text(2));
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here;
    // a loader that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo((dir / "catalog.json.sig").c_str(), 0600), 0);
    test::LogCapture log("quillfen::model_registry=debug");
    EXPECT_EQ(model_registry::load_catalog(dir.path(), key.trust()).revision, 1u);
    EXPECT_NE(log.text().find("is not a regular file"), std::string::npos) << log.text();
  }
}

// A release server at a stand-in: the catalog and signature it serves now.
struct ReleaseServer {
  test::StandIn server;
  // Handlers run on the server's threads while the test swaps the texts, so both sides take this
  // lock.
  std::mutex mutex;
  std::string catalog;
  std::string sig;
  // Lets a test fail the signature request while the catalog request still succeeds.
  int sig_status = 200;

  // Both routes are in place before start(), so the first request already finds them. The handlers
  // read the members on each request, and a later serve() takes effect without a restart.
  ReleaseServer() {
    server.get("/tavro/models/catalog.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(catalog, "application/json");
    });
    server.get("/tavro/models/catalog.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = sig_status;
      res.set_content(sig, "application/json");
    });
    server.start();
  }
  // Replaces both texts under one lock. A refresh makes two requests, so tests call this between
  // refreshes to keep the pair consistent.
  void serve(const std::string& text, const Signature& signature) {
    std::lock_guard lock(mutex);
    catalog = text;
    // Served pretty, stored compact.
    sig = json::write_pretty(signature) + "\n";
  }
  std::string url() const { return server.url() + "/tavro/models/catalog.json"; }
};

// Gives "ok" for each refresh that does not throw, whether it stored something or not; tests that
// care which call refresh_catalog() directly. It catches std::exception, so transport failures and
// catalog errors both come back as text.
std::string refresh_error(const http::Client& client, const fs::path& models, const CatalogTrust& trust) {
  try {
    model_registry::refresh_catalog(client, models, trust);
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// First stores revision 2, then offers one candidate after another that must not replace it,
// checking the files after each.
TEST(CatalogRefresh, StoresANewerCatalogOnly) {
  RunKey key;
  ReleaseServer release;
  test::TempDir dir;
  const fs::path models = dir / "models";
  test::ScopedEnv env({{"ZADODIZEV_CATALOG_URL", release.url()}});
  // Stops the test before a request is made if the variable is not honoured, as it would otherwise
  // go to a different server.
  ASSERT_EQ(model_registry::catalog_url(), release.url());
  const auto client = model_registry::catalog_client();

  const std::string rev2 = catalog_text(2);
  release.serve(rev2, key.sign(rev2));
  EXPECT_EQ(model_registry::refresh_catalog(client, models, key.trust()), RefreshOutcome::updated(2));
  EXPECT_EQ(test::read_file(models / "catalog.json"), rev2);
  // Equality with the compact form shows that the signature is parsed and written again, not
  // copied from the response with its line ends.
  EXPECT_EQ(test::read_file(models / "catalog.json.sig"), json::write(key.sign(rev2)));
  EXPECT_EQ(test::read_file(models / "catalog.json.sig").find_first_of(" \n"), std::string::npos);
  // Leftover temporary files would mean that a write was not completed by its rename.
  EXPECT_FALSE(fs::exists(models / "catalog.json.tmp"));
  EXPECT_FALSE(fs::exists(models / "catalog.json.sig.tmp"));
  EXPECT_EQ(model_registry::load_catalog(models, key.trust()).revision, 2u);
  // The server still offers revision 2, which is no newer than what is stored.
  EXPECT_EQ(model_registry::refresh_catalog(client, models, key.trust()), RefreshOutcome::unchanged());

  // Neither an older catalog still above the built-in one, nor one that
  // fails its checks, nor a missing signature touches the stored pair.
  const auto stored_time = fs::last_write_time(models / "catalog.json");
  // Revision 5 is newer than the stored 2, so the zero size is what gets it refused.
  const std::string zero = replaced(catalog_text(5), "\"size\": 527797280", "\"size\": 0");
  struct Case {
    const char* name;
    std::string text;
    Signature sig;
    int sig_status;
    std::string outcome;
  } cases[] = {
      {"older", catalog_text(2), key.sign(catalog_text(2)), 200, "unchanged"},
      {"size 0", zero, key.sign(zero), 200,
       "model cohere-transcribe-2.0-nano-q8 file cohere-transcribe-2.0-nano-Q8_0.gguf has no size"},
      {"signed by another key", catalog_text(5), RunKey().sign(catalog_text(5)), 200,
       "model catalog signature verification failed"},
      {"404 on the signature", catalog_text(5), key.sign(catalog_text(5)), 404,
       "HTTP status 404 Not Found for url (" + release.url() + ".sig)"},
  };
  for (const auto& c : cases) {
    release.serve(c.text, c.sig);
    release.sig_status = c.sig_status;
    // An unchanged catalog is a normal result, not an exception, and refresh_error() would report
    // it as "ok".
    if (c.outcome == "unchanged") {
      EXPECT_EQ(model_registry::refresh_catalog(client, models, key.trust()), RefreshOutcome::unchanged()) << c.name;
    } else {
      EXPECT_EQ(refresh_error(client, models, key.trust()), c.outcome) << c.name;
    }
    EXPECT_EQ(test::read_file(models / "catalog.json"), rev2) << c.name;
    EXPECT_EQ(fs::last_write_time(models / "catalog.json"), stored_time) << c.name;
    EXPECT_FALSE(fs::exists(models / "catalog.json.tmp")) << c.name;
  }
}

// Three failures of the first request, with one shared check at the end that the models folder was
// never created.
TEST(CatalogRefresh, NothingWrittenWhenTheFirstFetchFails) {
  RunKey key;
  test::TempDir dir;
  const fs::path models = dir / "models";
  {
    // 404 on the catalog itself.
    test::StandIn empty;
    // Started without routes, so each path answers 404.
    empty.start();
    test::ScopedEnv env({{"ZADODIZEV_CATALOG_URL", empty.url() + "/tavro/models/catalog.json"}});
    EXPECT_NE(refresh_error(model_registry::catalog_client(), models, key.trust()).find("HTTP status 404"),
              std::string::npos);
  }
  {
    // A head and then silence: the read time-out ends it.
    test::RawPeer stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", true);
    test::ScopedEnv env({{"ZADODIZEV_CATALOG_URL", stall.url() + "/tavro/models/catalog.json"}});
    // A 300 ms limit keeps the test short; the peer promises 100 bytes and sends one.
    auto quick = http::ClientBuilder().read_timeout(std::chrono::milliseconds(300)).build();
    EXPECT_NE(refresh_error(quick, models, key.trust()).find("no data moved"), std::string::npos);
  }
  {
    // The same stall ends when the caller's stop flag is raised.
    test::RawPeer stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", true);
    test::ScopedEnv env({{"ZADODIZEV_CATALOG_URL", stall.url() + "/tavro/models/catalog.json"}});
    auto flag = process::make_stop_flag();
    // Raised before the request starts, so the test does not depend on timing.
    flag->store(true);
    // The flag reaches the request through this scope, as refresh_catalog() has no parameter for
    // it.
    compute::StopScope scope(flag);
    EXPECT_EQ(refresh_error(model_registry::catalog_client(), models, key.trust()), "the request was stopped");
  }
  EXPECT_FALSE(fs::exists(models));
}

// Eight threads refresh one folder four times each, half of them asking for revision 2 and half
// for 3. Whatever the interleaving, revision 3 must remain, with its own signature.
TEST(CatalogRefresh, ConcurrentRefreshesKeepTheHighestRevision) {
  RunKey key;
  test::StandIn server;
  // Each refreshing thread asks for one revision through a header of its
  // client, so every catalog it gets matches the signature it gets.
  std::map<std::string, std::pair<std::string, std::string>> served;
  for (int r : {2, 3}) {
    const std::string text = catalog_text(static_cast<std::uint64_t>(r));
    served[std::to_string(r)] = {text, json::write(key.sign(text))};
  }
  // The optional group lets one handler serve both the catalog and its signature; the path's
  // ending decides which half of the pair is sent.
  server.get("/tavro/models/catalog.json(\\.sig)?", [&](const httplib::Request& req, httplib::Response& res) {
    // at() leaves the map unmodified, so handlers can read it in parallel without a lock; it is
    // filled before the server starts.
    const auto& pair = served.at(req.get_header_value("x-revision"));
    res.set_content(req.path.ends_with(".sig") ? pair.second : pair.first, "application/json");
  });
  server.start();
  test::TempDir dir;
  test::ScopedEnv env({{"ZADODIZEV_CATALOG_URL", server.url() + "/tavro/models/catalog.json"}});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it; what is captured by
    // reference outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto client = http::ClientBuilder().default_header("x-revision", i % 2 ? "3" : "2").build();
      for (int round = 0; round < 4; ++round) {
        try {
          // A thread that comes too late with revision 2 gets a normal result, so losing the race
          // is not counted as a failure.
          model_registry::refresh_catalog(client, dir.path(), key.trust());
        } catch (const std::exception&) {
          // An exception leaving a thread's function would end the whole process, so it is counted
          // and checked after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string stored = test::read_file(dir / "catalog.json");
  EXPECT_EQ(stored, served["3"].first);
  EXPECT_EQ(test::read_file(dir / "catalog.json.sig"), served["3"].second);
  // Loading verifies the pair again, which would expose a catalog stored beside the other
  // revision's signature.
  EXPECT_EQ(model_registry::load_catalog(dir.path(), key.trust()).revision, 3u);
}

}  // namespace
}  // namespace quillfen

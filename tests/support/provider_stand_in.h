// An OpenAI-compatible provider on loopback: answers each attempt from a
// script (the last entry repeats), or from a function of the request, and
// keeps every request it received with its multipart fields in the order
// they came, so tests can check field order and bytes.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/stand_in.h"

namespace quillfen::test {

struct ScriptedReply {
  ScriptedReply(int status = 200, std::string body = "{}", std::string content_type = "application/json")
      : status(status), body(std::move(body)), content_type(std::move(content_type)) {}
  int status;
  std::string body;
  std::string content_type;
  std::optional<std::string> location;  // a Location header
  std::chrono::milliseconds delay{0};   // before answering
};

struct MultipartField {
  std::string name;
  std::string filename;      // "" when none was given
  std::string content_type;  // "" when none was given
  std::string content;
};

struct ProviderRequest {
  std::string path;
  std::string authorization;
  std::string user_agent;
  std::string content_type;
  std::string body;                    // a body that is not multipart
  std::vector<MultipartField> fields;  // a multipart body, in order
  std::chrono::steady_clock::time_point at;
};

class ProviderStandIn {
 public:
  // Called under the stand-in's lock, one request at a time.
  using Responder = std::function<ScriptedReply(const ProviderRequest&)>;

  explicit ProviderStandIn(std::vector<ScriptedReply> script);
  explicit ProviderStandIn(Responder respond);
  ~ProviderStandIn();
  std::string url() const { return server_.url(); }
  std::vector<ProviderRequest> requests() const;

 private:
  StandIn server_;
  mutable std::mutex mutex_;
  Responder respond_;                       // guarded by mutex_
  std::vector<ProviderRequest> received_;   // guarded by mutex_
};


}  // namespace quillfen::test

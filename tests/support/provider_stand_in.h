// An OpenAI-compatible provider on loopback: answers each attempt from a
// script (the last entry repeats) and keeps every request it received with
// its raw multipart body, so tests can check field order and bytes.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/stand_in.h"

namespace quillfen::test {

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::optional<std::string> location;           // a Location header
  std::chrono::milliseconds delay{0};            // before answering
};

struct ProviderRequest {
  std::string path;
  std::string authorization;
  std::string user_agent;
  std::string content_type;
  std::string body;  // raw, multipart included
  std::chrono::steady_clock::time_point at;
};

class ProviderStandIn {
 public:
  explicit ProviderStandIn(std::vector<ScriptedReply> script);
  ~ProviderStandIn();
  std::string url() const { return server_.url(); }
  std::vector<ProviderRequest> requests() const;

 private:
  StandIn server_;
  mutable std::mutex mutex_;
  std::vector<ScriptedReply> script_;       // guarded by mutex_
  std::vector<ProviderRequest> received_;   // guarded by mutex_
};

// A multipart body's fields in order: name, filename (when given),
// content type (when given) and the content.
struct MultipartField {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string content;
};
std::vector<MultipartField> multipart_fields(const std::string& content_type_header, const std::string& body);

}  // namespace quillfen::test

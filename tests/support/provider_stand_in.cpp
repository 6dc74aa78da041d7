#include "support/provider_stand_in.h"

#include <httplib.h>

#include <thread>

namespace quillfen::test {

ProviderStandIn::ProviderStandIn(std::vector<ScriptedReply> script) : script_(std::move(script)) {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& read) {
    std::string body;
    read([&](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
    ScriptedReply reply;
    {
      std::lock_guard l(mutex_);
      received_.push_back({req.path, req.get_header_value("Authorization"), req.get_header_value("User-Agent"),
                           req.get_header_value("Content-Type"), std::move(body), std::chrono::steady_clock::now()});
      reply = script_[std::min(received_.size(), script_.size()) - 1];
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    if (reply.location) res.set_header("Location", *reply.location);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  server_.server().Post(".*", handler);
  server_.start();
}

ProviderStandIn::~ProviderStandIn() { server_.stop(); }

std::vector<ProviderRequest> ProviderStandIn::requests() const {
  std::lock_guard l(mutex_);
  return received_;
}

std::vector<MultipartField> multipart_fields(const std::string& content_type_header, const std::string& body) {
  std::vector<MultipartField> out;
  const auto b = content_type_header.find("boundary=");
  if (b == std::string::npos) return out;
  const std::string delimiter = "--" + content_type_header.substr(b + 9);
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(at, head_end - at);
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    MultipartField f;
    f.content = body.substr(head_end + 4, next - head_end - 4);
    const auto quoted = [&](const std::string& key) -> std::optional<std::string> {
      const auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::nullopt;
      const auto s = k + key.size() + 2;
      return head.substr(s, head.find('"', s) - s);
    };
    f.name = quoted("name").value_or("");
    f.filename = quoted("filename");
    if (const auto ct = head.find("Content-Type: "); ct != std::string::npos) {
      const auto s = ct + 14;
      f.content_type = head.substr(s, head.find("\r\n", s) - s);
    }
    out.push_back(std::move(f));
    at = next + 2;
  }
  return out;
}

}  // namespace quillfen::test

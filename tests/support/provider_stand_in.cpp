/*
 * Answers POST requests on any path and records each one before its reply is chosen. A script is
 * wrapped as a responder, so both constructors share one handler. The mutex covers the record and
 * the responder, as requests may arrive on several server threads.
 */
#include "support/provider_stand_in.h"

#include <httplib.h>

#include <algorithm>
#include <thread>

namespace quillfen::test {

ProviderStandIn::ProviderStandIn(std::vector<ScriptedReply> script)
    : ProviderStandIn([script = std::move(script), n = std::size_t{0}](const ProviderRequest&) mutable {
        // With two entries the index runs 0, 1, 1 and so on. The script must hold at least one
        // entry.
        return script[std::min(++n, script.size()) - 1];
      }) {}

ProviderStandIn::ProviderStandIn(Responder respond) : respond_(std::move(respond)) {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& read) {
    std::string body;
    std::vector<MultipartField> fields;
    if (req.is_multipart_form_data()) {
      read(
          [&](const httplib::MultipartFormData& part) {
            fields.push_back({part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            // A part's header callback comes before its data, which may arrive in several pieces,
            // so the last field is the one being filled.
            fields.back().content.append(data, n);
            return true;
          });
    } else {
      read([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
    }
    ScriptedReply reply;
    {
      std::lock_guard l(mutex_);
      received_.push_back({req.path, req.get_header_value("Authorization"), req.get_header_value("User-Agent"),
                           req.get_header_value("Content-Type"), std::move(body), std::move(fields),
                           std::chrono::steady_clock::now()});
      // Runs with mutex_ held, so a responder must not call requests(), which takes the same lock.
      reply = respond_(received_.back());
    }
    // Sleeps after the lock is released, so a slow reply does not hold up other requests.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    if (reply.location) res.set_header("Location", *reply.location);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  server_.server().Post(".*", handler);
  server_.start();
}

// Stops the server while the members its handler uses still exist.
ProviderStandIn::~ProviderStandIn() { server_.stop(); }

std::vector<ProviderRequest> ProviderStandIn::requests() const {
  std::lock_guard l(mutex_);
  return received_;
}

}  // namespace quillfen::test

// Requests straight into the dashboard router of a state, the way a
// same-origin page sends them: a loopback Host and the test state's CSRF
// token, with a body's content type when one is given.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "api.h"

namespace quillfen::test {

struct RouterClient {
  http::Router router;
  explicit RouterClient(AppState state) : router(api::build_router(std::move(state), "127.0.0.1")) {}
  http::Response call(http::Method m, const std::string& target, std::optional<std::string> body = std::nullopt,
                      std::string type = "application/json") {
    std::vector<http::Request::Header> headers{{"Host", "127.0.0.1:7788"},
                                               {std::string(api::kCsrfHeader), std::string(64, 'c')}};
    if (body) headers.emplace_back("Content-Type", std::move(type));
    http::Request req(m, target, std::move(headers), body.value_or(""));
    return router.handle(req);
  }
};

}  // namespace quillfen::test

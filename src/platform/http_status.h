// The standard reason phrases of HTTP status codes, for messages that name a
// status the way people read it ("429 Too Many Requests").
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::http {

// "Too Many Requests" for 429; nullopt for a code without a standard phrase.
std::optional<std::string_view> reason_phrase(int status);

// "{status} {phrase}", with "<unknown status code>" as the phrase of a code
// that has none.
std::string status_text(int status);

// The error text of an answer refused for its status, as a client reports
// it: "HTTP status 404 Not Found for url (https://...)". The standard phrase
// stands in when the answer carried none.
std::string status_error_text(int status, std::string_view reason, std::string_view url);

}  // namespace quillfen::http

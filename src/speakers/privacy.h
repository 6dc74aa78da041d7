// The guard that keeps voiceprints and speaker embeddings on this computer:
// every JSON payload bound for the account service, the phone or the crowd
// service is scanned first and not sent when it holds a member whose key
// names biometric data or a numeric array shaped like an embedding.
//
// Pure functions over the caller's value; the only side effect is the one
// error line of a refusal.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace quillfen::speakers::privacy {

// A refused payload: the top line is "{label} was not sent", the cause the
// finding. Callers send nothing and may catch this type to report it.
class BiometricPayloadRefused : public Error {
 public:
  using Error::Error;
};

// Only the ASCII letters and digits of `text`, in order.
std::string keep_alphanumeric(std::string_view text);

// The first finding below `value`, depth first, object members in key order;
// `path` is where `value` sits ("$" for the top) and comes back unchanged.
std::optional<std::string> scan_payload(const nlohmann::json& value, std::string& path);

// scan_payload from "$"; logs nothing.
std::optional<std::string> check_payload(const nlohmann::json& payload);

// Returns when the payload is clean; otherwise logs one error line and throws
// BiometricPayloadRefused.
void refuse_biometric_payload(std::string_view label, const nlohmann::json& payload);

}  // namespace quillfen::speakers::privacy

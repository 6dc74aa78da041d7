// Crowd sharing: what the owner allows to leave the machine.
#pragma once
#include <optional>

#include "config.h"
#include "config_runtime.h"

namespace quillfen::contrib {

// ---- The stored guidelines acceptance

// settings.json's crowd_guidelines, read afresh on every call. Never fails:
// a missing, unreadable or malformed settings.json gives none, which every
// caller takes as guidelines not accepted.
std::optional<config::GuidelinesAcceptance> accepted_guidelines(const config::Config& config);

}  // namespace quillfen::contrib

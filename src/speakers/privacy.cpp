/*
 * Walks a JSON value recursively and stops at the first member key or number array that looks like
 * voice biometrics. refuse_biometric_payload goes through check_payload, which starts scan_payload
 * at "$"; a finding comes back up as text, and only the refusing function logs it and throws. The
 * whole recursion shares one path string, lengthened before each descent and cut back after it.
 */
#include "speakers/privacy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace quillfen::speakers::privacy {

namespace {

// Entries must be lower-case letters and digits, since keys are folded to that form first; one
// longer than 17 needs a larger kLongest.
constexpr std::array<std::string_view, 17> kBiometricKeys = {
    "embedding", "embeddings", "voiceembedding", "speakerembedding", "speakerembeddings", "speakervector",
    "voiceprint", "voiceprints", "centroid", "centroids", "xvector", "xvectors", "dvector", "dvectors",
    "ivector", "biometric", "biometrics"};

// Compared as lower-case letters and digits; built on the stack, as every
// key of a large payload passes here.
bool is_biometric_key(std::string_view key) {
  constexpr std::size_t kLongest = 17;  // "speakerembeddings"
  char k[kLongest];
  std::size_t n = 0;
  for (char c : key) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) continue;
    // An 18th letter or digit rules out every entry and would overrun k. "Speaker_Embeddings"
    // folds to exactly 17 and matches.
    if (n == kLongest) return false;
    k[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::find(kBiometricKeys.begin(), kBiometricKeys.end(), std::string_view(k, n)) != kBiometricKeys.end();
}

// At least 64 numbers, all finite and within ±16, nine tenths of them not
// whole. Stops at the first element that rules the shape out.
bool embedding_shaped(const nlohmann::json& array) {
  const std::size_t n = array.size();
  if (n < 64) return false;
  std::size_t fractional = 0;
  for (const auto& e : array) {
    if (!e.is_number()) return false;
    if (e.is_number_float()) {
      const double v = e.get<double>();
      // NaN compares false with 16.0, so it needs the separate finite test.
      if (!std::isfinite(v) || std::fabs(v) > 16.0) return false;
      if (v != std::trunc(v)) ++fractional;
    } else {
      // Integers are whole; only their magnitude can rule the shape out.
      const double v = e.get<double>();
      if (std::fabs(v) > 16.0) return false;
    }
  }
  // The ratio in whole numbers: of 64 elements, 58 fractional ones pass (580 >= 576) and 57 do not
  // (570).
  return 10 * fractional >= 9 * n;
}

}  // namespace

std::string keep_alphanumeric(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
  }
  return out;
}

std::optional<std::string> scan_payload(const nlohmann::json& value, std::string& path) {
  const std::size_t mark = path.size();
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The key alone decides, even over a null value: {"a":[{"centroid":null}]} is reported at
      // $.a[0].centroid.
      if (is_biometric_key(it.key())) {
        return fmt::format("outbound payload carries a biometric field at {}.{}", path, it.key());
      }
      path += '.';
      path += it.key();
      auto finding = scan_payload(it.value(), path);
      // Restored before the return, so the caller's path is unchanged on a finding too.
      path.resize(mark);
      if (finding) return finding;
    }
  } else if (value.is_array()) {
    // An array that fails as a whole is still descended into, so each row of a matrix gets its own
    // test.
    if (embedding_shaped(value)) return fmt::format("outbound payload carries an embedding-shaped array at {}", path);
    for (std::size_t i = 0; i < value.size(); ++i) {
      char index[24];
      index[0] = '[';
      // The limit keeps one byte for the closing bracket; to_chars writes no terminator, hence the
      // append by range.
      char* end = std::to_chars(index + 1, index + sizeof index - 1, i).ptr;
      *end++ = ']';
      path.append(index, end);
      auto finding = scan_payload(value[i], path);
      path.resize(mark);
      if (finding) return finding;
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_payload(const nlohmann::json& payload) {
  std::string path = "$";
  return scan_payload(payload, path);
}

void refuse_biometric_payload(std::string_view label, const nlohmann::json& payload) {
  auto finding = check_payload(payload);
  if (!finding) return;
  log::error("quillfen::speakers::privacy", "refusing to send: biometric data in an outbound payload",
             {{"payload", label}, {"err", *finding}});
  throw BiometricPayloadRefused(std::vector<std::string>{fmt::format("{} was not sent", label), std::move(*finding)});
}

}  // namespace quillfen::speakers::privacy

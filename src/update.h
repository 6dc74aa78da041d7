// Self-update.
#pragma once
#include <string>
#include <tuple>

#include "platform/json.h"

namespace quillfen::update {

// ===========================================================================
// Records: release artifact signatures

// The signature of one release artifact, shown in value form under
// `signature` in the update view.
struct ArtifactSignature {
  std::string kid;  // the signing key id
  std::string sig;
  bool operator==(const ArtifactSignature&) const = default;
};

}  // namespace quillfen::update

namespace quillfen::json {

template <>
struct Shape<update::ArtifactSignature> {
  using T = update::ArtifactSignature;
  static constexpr std::string_view name = "ArtifactSignature";
  static constexpr auto fields = std::tuple{json::required("kid", &T::kid), json::required("sig", &T::sig)};
};

}  // namespace quillfen::json

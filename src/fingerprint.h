// Fingerprint index records: one fingerprinted episode and its landmark marks.
#pragma once
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quillfen {

struct IndexEntry {
  std::string episode_id;
  double duration = 0;  // seconds of audio
  // (hash, frame index) pairs, written as two-element arrays.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> marks;
  bool operator==(const IndexEntry&) const = default;
};

}  // namespace quillfen

namespace quillfen::json {

template <>
struct Shape<IndexEntry> {
  static constexpr std::string_view name = "IndexEntry";
  static constexpr auto fields = std::tuple{
      required("episode_id", &IndexEntry::episode_id),
      required("duration", &IndexEntry::duration),
      required("marks", &IndexEntry::marks),
  };
};

}  // namespace quillfen::json

namespace quillfen::fingerprint {

// One entry as compact JSON text; index files hold compact arrays of them.
void serialize_index_entry(json::Writer& w, const IndexEntry& e);

}  // namespace quillfen::fingerprint

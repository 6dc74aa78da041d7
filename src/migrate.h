// One-time migrations of the daemon's own configuration.
#pragma once
#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json.h"

// ---------------------------------------------------------------------------
// Records

namespace quillfen::migrate {

// A one-time change of a configured value (kept in settings.json under
// `engine_migration`), and whether the owner dismissed the notice about it.
struct Record {
  std::string id;    // names the change, e.g. "whisper-to-routed-0.7.4"
  std::string from;  // the value before
  std::string to;    // the value after
  std::int64_t ran_at = 0;  // Unix seconds when the change ran
  bool notice_dismissed = false;
  bool operator==(const Record&) const = default;
};

}  // namespace quillfen::migrate

namespace quillfen::json {

template <>
struct Shape<migrate::Record> {
  static constexpr std::string_view name = "Record";
  static constexpr auto fields = std::tuple{
      required("id", &migrate::Record::id),
      required("from", &migrate::Record::from),
      required("to", &migrate::Record::to),
      required("ranAt", &migrate::Record::ran_at),
      defaulted("noticeDismissed", &migrate::Record::notice_dismissed),
  };
};

}  // namespace quillfen::json

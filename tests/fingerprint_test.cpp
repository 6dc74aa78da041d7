#include <gtest/gtest.h>

#include "support/read_error.h"
#include "fingerprint.h"

using namespace quillfen;

namespace {

std::string entry_text(const IndexEntry& e) {
  std::string out;
  json::Writer w(out);
  fingerprint::serialize_index_entry(w, e);
  return out;
}

std::string read_error(std::string_view text) { return test::read_error<IndexEntry>(text); }

}  // namespace

TEST(IndexEntry, WrittenCompactAndReadBack) {
  const IndexEntry empty{"ep1", 3600, {}};
  EXPECT_EQ(entry_text(empty), R"({"episode_id":"ep1","duration":3600.0,"marks":[]})");
  EXPECT_EQ(json::read<IndexEntry>(entry_text(empty)), empty);
  const IndexEntry full{"ep2", 12.5, {{4294967295u, 18446744073709551615u}, {0, 7}}};
  EXPECT_EQ(entry_text(full),
            R"({"episode_id":"ep2","duration":12.5,"marks":[[4294967295,18446744073709551615],[0,7]]})");
  EXPECT_EQ(json::read<IndexEntry>(entry_text(full)), full);
  EXPECT_EQ(json::write(std::vector<IndexEntry>{empty, empty}),
            R"([{"episode_id":"ep1","duration":3600.0,"marks":[]},{"episode_id":"ep1","duration":3600.0,"marks":[]}])");
}

TEST(IndexEntry, Refusals) {
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1,"marks":[[4294967296,0]]})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 51");
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1,"marks":[[1,-2]]})"),
            "invalid value: integer `-2`, expected u64 at line 1 column 45");
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1,"marks":[[1]]})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 43");
  EXPECT_EQ(read_error(R"({"episode_id":"e","duration":1})"), "missing field `marks` at line 1 column 31");
  EXPECT_EQ(read_error(R"(["e",1])"), "invalid length 2, expected struct IndexEntry with 3 elements at line 1 column 7");
}

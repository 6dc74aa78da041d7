#include "fingerprint.h"

namespace quillfen::fingerprint {

void serialize_index_entry(json::Writer& w, const IndexEntry& e) { w.value(e); }

}  // namespace quillfen::fingerprint

#include "device.h"

namespace quillfen::device {

// ===========================================================================
// Records

std::string serialize_account_device(const AccountDevice& d) { return json::write(d); }

}  // namespace quillfen::device

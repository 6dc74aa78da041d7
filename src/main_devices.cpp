// The `devices` command's JSON output.
#include "device.h"
#include "main_app.h"

namespace quillfen::main {

std::string devices_to_json(const std::vector<device::AccountDevice>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ',';
    out += device::serialize_account_device(devices[i]);
  }
  out += ']';
  return out;
}

}  // namespace quillfen::main

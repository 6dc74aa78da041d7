// The `devices` command's JSON output.
#include "device.h"
#include "main_app.h"

namespace quillfen::main {

std::string devices_to_json(const std::vector<device::AccountDevice>& devices) { return json::write(devices); }

}  // namespace quillfen::main

#include "support/daemon.h"

#include <thread>

#include <httplib.h>

#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen::test {

namespace {

process::Options serve_options(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                               std::map<std::string, std::string> env, int port) {
  std::filesystem::create_directories(data_dir);
  if (!std::filesystem::exists(data_dir / "update-settings.json"))
    write_file(data_dir / "update-settings.json", R"({"autoCheck":false})");
  process::Options o;
  o.program = program;
  o.args = {"--device", "http://127.0.0.1:9", "--listen", "127.0.0.1:" + std::to_string(port), "serve"};
  o.env = {{"ZADODIZEV_DATA_DIR", data_dir.string()},
           {"ZADODIZEV_WORK_DIR", (data_dir.parent_path() / (data_dir.filename().string() + "-work")).string()},
           {"QUILLFEN_DEVICE_TOKEN", "t"},
           {"ZADODIZEV_LOG", "off"}};
  for (auto& [k, v] : env) o.env[k] = v;
  return o;
}

}  // namespace

ServedDaemon::ServedDaemon(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                           std::map<std::string, std::string> env)
    : port_(free_port()),
      child_(process::spawn(serve_options(program, data_dir, std::move(env), port_))),
      client_(std::make_unique<httplib::Client>("127.0.0.1", port_)) {
  for (int i = 0; i < 300 && running(); ++i) {
    if (client_->Get("/api/update/status")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

ServedDaemon::~ServedDaemon() { stop(); }

bool ServedDaemon::running() { return !child_.try_wait(); }

void ServedDaemon::stop() {
  if (!running()) return;
  child_.kill();
  child_.wait();
}

}  // namespace quillfen::test

// A daemon served from a built program, for tests that talk to it over
// loopback HTTP as the dashboard would.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/process.h"

namespace httplib {
class Client;
}

namespace quillfen::test {

// `program --device http://127.0.0.1:9 --listen 127.0.0.1:PORT serve` in
// phone mode over `data_dir` (work directory beside it, logging off).
// Every served daemon gets update-settings.json {"autoCheck":false} unless
// the test wrote its own, so that no daemon asks a release service on its
// own. The constructor returns once the listener answers (at most 30 s, or
// the daemon ended: see running()); the destructor kills the daemon.
class ServedDaemon {
 public:
  ServedDaemon(const std::filesystem::path& program, const std::filesystem::path& data_dir,
               std::map<std::string, std::string> env = {});
  ~ServedDaemon();
  ServedDaemon(const ServedDaemon&) = delete;
  ServedDaemon& operator=(const ServedDaemon&) = delete;

  bool running();
  int port() const { return port_; }
  // A client of the listener (one per daemon, used by one thread).
  httplib::Client& client() { return *client_; }
  // Standard output and error once the daemon has ended (after stop()).
  void stop();
  const process::Child& child() const { return child_; }

 private:
  int port_;
  process::Child child_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace quillfen::test

// A stand-in for a peer that is not on this machine (the account service,
// the phone, a model host, a provider): a real HTTP server on 127.0.0.1 with
// a free port, answering from handlers the test installs and recording every
// request it received.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quillfen::test {

// A loopback port nothing listens on right now.
int free_port();

struct Recorded {
  std::string method;
  std::string path;  // without the query, percent-decoded
  std::string target;  // as sent, query included
  std::string query; // raw, without "?"
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;
};

// A certificate and its key in PEM files, made for one test run.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// A self-signed certificate for 127.0.0.1 made by the openssl program in
// `folder`; throws when it cannot be made.
TlsFiles make_loopback_certificate(const std::string& folder);

class StandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  StandIn();
  // Serves https with this certificate; url() then starts with "https://".
  explicit StandIn(const TlsFiles& tls);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Routes are regular expressions over the path, as httplib takes them.
  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  void put(const std::string& pattern, Handler h);
  void del(const std::string& pattern, Handler h);
  // Starts listening; call after the routes are installed.
  void start();
  void stop();

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT", or https
  std::vector<Recorded> requests() const;
  httplib::Server& server() { return *server_; }

 private:
  StandIn(std::unique_ptr<httplib::Server> server, bool tls);
  Handler recording(Handler h);
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mutex_;
  std::vector<Recorded> requests_;  // guarded by mutex_
};

// A value that a stand-in's handlers read while the test may still change
// it (a reply set once the stand-in's address is known): every read and
// write holds its lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The account's stored result copies: GET /v1/companions/results/<id>
// answers results[id], or 404 for an id it lacks. `results` is read under
// `mutex`, so a test may change it while the stand-in serves.
void serve_account_results(StandIn& account, std::mutex& mutex, const std::map<std::string, nlohmann::json>& results);

}  // namespace quillfen::test

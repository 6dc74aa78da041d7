#include "support/stand_in.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace quillfen::test {

namespace {

// Whether `port` (0: any) can be bound on loopback now; the port bound.
int bind_probe(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  int bound = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
  }
  ::close(fd);
  return bound;
}

// The first port the kernel hands out to outgoing connections.
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low ? low : 0;
}

}  // namespace

int free_port() {
  // A port the kernel gives out by itself is also one it gives the next
  // outgoing connection of any test running beside, which then holds it
  // when the port's user binds. Below the range it hands out, only
  // another test's pick can take it, and picks are spread at random.
  static const int low = ephemeral_low();
  if (low > 12'000) {
    static std::mutex mu;
    static std::mt19937 pick{std::random_device{}()};
    std::lock_guard lock(mu);
    std::uniform_int_distribution<int> in_range(10'000, low - 1);
    for (int i = 0; i < 100; ++i)
      if (const int port = bind_probe(in_range(pick)); port > 0) return port;
  }
  return bind_probe(0);
}

std::string Recorded::header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = headers.find(lower);
  return it == headers.end() ? std::string() : it->second;
}

namespace {
Recorded record_of(const httplib::Request& req) {
  Recorded r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (auto& [k, v] : req.headers) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers.emplace(lower, v);
  }
  r.body = req.body;
  return r;
}
// Whether a route took the request on this server thread; a route that
// answers 404 itself is already recorded.
thread_local bool routed = false;
}  // namespace

TlsFiles make_loopback_certificate(const std::string& folder) {
  TlsFiles out{folder + "/stand-in-cert.pem", folder + "/stand-in-key.pem"};
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                              out.key + "' -out '" + out.certificate + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
  return out;
}

StandIn::StandIn(const TlsFiles& tls)
    : StandIn(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str()), true) {
  if (!server_->is_valid()) throw std::runtime_error("stand-in could not load its certificate");
}

StandIn::StandIn() : StandIn(std::make_unique<httplib::Server>(), false) {}

StandIn::StandIn(std::unique_ptr<httplib::Server> server, bool tls) : server_(std::move(server)), tls_(tls) {
  server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    routed = false;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Requests no route answers are recorded too (as the library's 404).
  server_->set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 404 || routed) return;
    std::lock_guard l(mutex_);
    requests_.push_back(record_of(req));
  });
}

StandIn::Handler StandIn::recording(Handler h) {
  // Recorded before the handler answers, so a test that got its answer
  // always finds the request already recorded.
  return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    routed = true;
    {
      std::lock_guard l(mutex_);
      requests_.push_back(record_of(req));
    }
    h(req, res);
  };
}

StandIn::~StandIn() { stop(); }

void StandIn::get(const std::string& p, Handler h) { server_->Get(p, recording(std::move(h))); }
void StandIn::post(const std::string& p, Handler h) { server_->Post(p, recording(std::move(h))); }
void StandIn::put(const std::string& p, Handler h) { server_->Put(p, recording(std::move(h))); }
void StandIn::del(const std::string& p, Handler h) { server_->Delete(p, recording(std::move(h))); }

void StandIn::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void StandIn::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string StandIn::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<Recorded> StandIn::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

void serve_account_results(StandIn& account, std::mutex& mutex, const std::map<std::string, nlohmann::json>& results) {
  account.get("/v1/companions/results/(.*)", [&mutex, &results](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    auto it = results.find(req.matches[1]);
    if (it == results.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second.dump(), "application/json");
  });
}

}  // namespace quillfen::test

#include "platform/admission.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace quillfen::http::transport {

Admission::Limits Admission::limits_for(std::size_t descriptors, bool strangers_apart) {
  Limits l;
  l.total = std::clamp(descriptors / 2, kMinConnections, kMaxConnections);
  l.per_peer = std::max<std::size_t>(16, l.total / 4);
  l.strangers = l.total * 3 / 4;
  l.strangers_apart = strangers_apart;
  return l;
}

Admission::Admission() : limits_(Limits{}) {}
Admission::Admission(Limits limits) : limits_(limits) {}

void Admission::set_limits(Limits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

Admission::Limits Admission::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

std::optional<Admission::Serial> Admission::victim_of(const std::string& peer, Clock::time_point now) const {
  const auto p = peers_.find(peer);
  if (p == peers_.end()) return std::nullopt;
  std::optional<Serial> best;
  std::tuple<std::size_t, std::size_t, Clock::time_point, Serial> best_key{};
  for (const Serial s : p->second.members) {
    const Record& r = records_.at(s);
    if (!r.replaceable || (limits_.strangers_apart && r.owner) || now - r.opened < limits_.min_head_time) continue;
    const auto key = std::make_tuple(r.served, r.progress, r.opened, s);
    if (!best || key < best_key) {
      best = s;
      best_key = key;
    }
  }
  return best;
}

std::optional<Admission::Serial> Admission::victim_at_total(Clock::time_point now, bool strangers_only) const {
  // The peers holding the most first; the first of them with a connection
  // that qualifies gives it.
  std::vector<std::pair<std::size_t, const std::string*>> order;
  order.reserve(peers_.size());
  for (const auto& [peer, p] : peers_) {
    std::size_t n = 0;
    for (const Serial s : p.members)
      if (!strangers_only || stranger(records_.at(s))) ++n;
    if (n > 0) order.emplace_back(n, &peer);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : *a.second < *b.second; });
  for (const auto& [n, peer] : order)
    if (auto v = victim_of(*peer, now)) return v;
  return std::nullopt;
}

void Admission::drop(Serial serial) {
  const auto it = records_.find(serial);
  if (it == records_.end()) return;
  const Record& r = it->second;
  if (stranger(r)) --strangers_;
  if (r.probation && probation_ > 0) --probation_;
  if (const auto p = peers_.find(r.peer); p != peers_.end()) {
    if (counts_for_share(r) && p->second.counted > 0) --p->second.counted;
    p->second.members.erase(serial);
    if (p->second.members.empty()) peers_.erase(p);
  }
  records_.erase(it);
}

Admission::Verdict Admission::open(Serial serial, const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Verdict v;
  const auto p = peers_.find(peer);
  const std::size_t of_peer = p == peers_.end() ? 0 : p->second.counted;
  bool at_bound = true;
  if (of_peer >= limits_.per_peer) {
    v.replaces = victim_of(peer, now);
  } else if (limits_.strangers_apart && strangers_ >= limits_.strangers) {
    v.replaces = victim_at_total(now, true);
  } else if (records_.size() >= limits_.total) {
    v.replaces = victim_at_total(now, false);
  } else {
    at_bound = false;
  }
  if (at_bound && !v.replaces) {
    if (probation_ >= kProbationSlots) return v;
    v.probation = true;
  }
  if (v.replaces) {
    drop(*v.replaces);
    replaced_.insert(*v.replaces);
  }
  Record r;
  r.peer = peer;
  r.opened = now;
  r.probation = v.probation;
  if (v.probation) ++probation_;
  if (limits_.strangers_apart) ++strangers_;
  Peer& mine = peers_[peer];
  ++mine.counted;
  mine.members.insert(serial);
  records_.emplace(serial, std::move(r));
  v.admitted = true;
  return v;
}

void Admission::closed(Serial serial) noexcept {
  std::lock_guard lock(mu_);
  replaced_.erase(serial);
  drop(serial);
}

void Admission::waiting_for_head(Serial serial, std::size_t progress) {
  std::lock_guard lock(mu_);
  if (const auto it = records_.find(serial); it != records_.end()) {
    it->second.replaceable = true;
    it->second.progress = progress;
  }
}

void Admission::progressed(Serial serial, std::size_t progress) {
  std::lock_guard lock(mu_);
  if (const auto it = records_.find(serial); it != records_.end()) it->second.progress = progress;
}

bool Admission::busy(Serial serial) {
  std::lock_guard lock(mu_);
  if (replaced_.contains(serial)) return false;
  if (const auto it = records_.find(serial); it != records_.end()) it->second.replaceable = false;
  return true;
}

void Admission::set_owner(Record& r, Serial serial, bool owner) {
  if (r.owner == owner || !limits_.strangers_apart) return;
  Peer& p = peers_[r.peer];
  p.members.insert(serial);
  if (owner) {
    --strangers_;
    if (p.counted > 0) --p.counted;
  } else {
    ++strangers_;
    ++p.counted;
  }
  r.owner = owner;
}

void Admission::served(Serial serial, std::optional<bool> shown_token) {
  std::lock_guard lock(mu_);
  const auto it = records_.find(serial);
  if (it == records_.end()) return;
  ++it->second.served;
  if (shown_token) set_owner(it->second, serial, *shown_token);
}

std::size_t Admission::open_count() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::size_t Admission::strangers_count() const {
  std::lock_guard lock(mu_);
  return strangers_;
}

std::size_t Admission::of_peer(const std::string& peer) const {
  std::lock_guard lock(mu_);
  const auto p = peers_.find(peer);
  return p == peers_.end() ? 0 : p->second.counted;
}

}  // namespace quillfen::http::transport

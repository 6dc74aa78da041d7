#include "platform/admission.h"

#include <algorithm>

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
  // Who counts where follows the limits (strangers_apart).
  for (auto& [serial, r] : records_) leave(r, serial);
  limits_ = limits;
  for (auto& [serial, r] : records_) join(r, serial);
}

Admission::Limits Admission::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

std::optional<Admission::Serial> Admission::victim_of(const Peer& p, Clock::time_point now, bool any_age) const {
  auto it = p.candidates.begin();
  while (it != p.candidates.end()) {
    const auto& [served, progress, opened, serial] = *it;
    if (any_age || now - opened >= limits_.min_head_time) return serial;
    // Of those alike in requests and head bytes the oldest comes first:
    // when it is too young, so are the others.
    it = p.candidates.upper_bound({served, progress, Clock::time_point::max(), ~Serial{0}});
  }
  return std::nullopt;
}

std::optional<Admission::Serial> Admission::victim_at_total(Clock::time_point now, bool strangers_only,
                                                            bool any_age) const {
  // The first of the peers holding the most with a connection that
  // qualifies gives it.
  for (const auto& [n, peer] : strangers_only ? by_counted_ : by_members_)
    if (auto v = victim_of(peers_.at(peer), now, any_age)) return v;
  return std::nullopt;
}

Admission::Bound Admission::at_bound(const std::string& peer, bool counted, Clock::time_point now,
                                     bool any_age) const {
  // A newcomer already counted meets a bound it has passed by one.
  const std::size_t self = counted ? 1 : 0;
  const auto p = peers_.find(peer);
  Bound b{true, std::nullopt};
  if (p != peers_.end() && p->second.counted >= limits_.per_peer + self) {
    b.victim = victim_of(p->second, now, any_age);
  } else if (limits_.strangers_apart && strangers_ >= limits_.strangers + self) {
    b.victim = victim_at_total(now, true, any_age);
  } else if (records_.size() >= limits_.total + self) {
    b.victim = victim_at_total(now, false, any_age);
  } else {
    b.met = false;
  }
  return b;
}

void Admission::rank(const std::string& peer, const Peer& p, bool in) {
  if (in) {
    if (p.members > 0) by_members_.emplace(p.members, peer);
    if (p.counted > 0) by_counted_.emplace(p.counted, peer);
  } else {
    by_members_.erase({p.members, peer});
    by_counted_.erase({p.counted, peer});
  }
}

void Admission::join(Record& r, Serial serial) {
  Peer& p = peers_[r.peer];
  rank(r.peer, p, false);
  ++p.members;
  if (counts_for_share(r)) ++p.counted;
  if (stranger(r)) ++strangers_;
  if (may_be_replaced(r)) {
    p.candidates.insert(r.candidate(serial));
    r.listed = true;
  }
  rank(r.peer, p, true);
}

void Admission::leave(Record& r, Serial serial) {
  Peer& p = peers_.at(r.peer);
  rank(r.peer, p, false);
  --p.members;
  if (counts_for_share(r)) --p.counted;
  if (stranger(r)) --strangers_;
  if (r.listed) {
    p.candidates.erase(r.candidate(serial));
    r.listed = false;
  }
  rank(r.peer, p, true);
}

template <class Change>
void Admission::update(Serial serial, Change&& change) {
  const auto it = records_.find(serial);
  if (it == records_.end()) return;
  leave(it->second, serial);
  change(it->second);
  join(it->second, serial);
}

void Admission::drop(Serial serial) {
  const auto it = records_.find(serial);
  if (it == records_.end()) return;
  Record& r = it->second;
  leave(r, serial);
  if (r.over) --over_;
  if (const auto p = peers_.find(r.peer); p != peers_.end() && p->second.members == 0) peers_.erase(p);
  records_.erase(it);
}

void Admission::replace(Serial victim) {
  drop(victim);
  replaced_.insert(victim);
}

Admission::Verdict Admission::open(Serial serial, const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Verdict v;
  const Bound b = at_bound(peer, false, now, false);
  v.replaces = b.victim;
  v.probation = b.met && !b.victim;
  if (v.replaces) replace(*v.replaces);
  Record r;
  r.peer = peer;
  r.opened = now;
  r.probation = v.probation;
  join(records_.emplace(serial, std::move(r)).first->second, serial);
  return v;
}

Admission::Kept Admission::fit(Record& r, Clock::time_point now) {
  const Bound b = at_bound(r.peer, true, now, true);
  if (b.victim) {
    replace(*b.victim);
    return {true, b.victim};
  }
  return {!b.met, std::nullopt};
}

Admission::Kept Admission::whole_head(Serial serial, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = records_.find(serial);
  if (it == records_.end()) return {};
  Record& r = it->second;
  if (!r.probation) return {true, std::nullopt};
  Kept k = fit(r, now);
  if (!k.kept && over_ < kProbationSlots) {
    r.over = true;
    ++over_;
    k.kept = true;
  }
  if (k.kept) r.probation = false;
  return k;
}

void Admission::closed(Serial serial) noexcept {
  std::lock_guard lock(mu_);
  replaced_.erase(serial);
  drop(serial);
}

void Admission::waiting_for_head(Serial serial, std::size_t progress) {
  std::lock_guard lock(mu_);
  update(serial, [&](Record& r) {
    r.replaceable = true;
    r.progress = progress;
  });
}

void Admission::progressed(Serial serial, std::size_t progress) {
  std::lock_guard lock(mu_);
  update(serial, [&](Record& r) { r.progress = progress; });
}

bool Admission::busy(Serial serial) {
  std::lock_guard lock(mu_);
  if (replaced_.contains(serial)) return false;
  update(serial, [](Record& r) { r.replaceable = false; });
  return true;
}

Admission::Kept Admission::served(Serial serial, std::optional<bool> shown_token, Clock::time_point now) {
  std::lock_guard lock(mu_);
  update(serial, [&](Record& r) {
    ++r.served;
    // The owner is told apart only off loopback.
    if (shown_token && limits_.strangers_apart) r.owner = *shown_token;
  });
  const auto it = records_.find(serial);
  if (it == records_.end()) return {};
  Record& r = it->second;
  if (!r.over) return {true, std::nullopt};
  // Judged now (the owner's counts against no share), it may fit.
  const Kept k = fit(r, now);
  if (k.kept) {
    r.over = false;
    --over_;
  }
  return k;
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

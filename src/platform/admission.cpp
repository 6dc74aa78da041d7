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
  for (auto& [serial, r] : records_)
    if (within(r)) leave(r, serial);
  limits_ = limits;
  for (auto& [serial, r] : records_)
    if (within(r)) join(r, serial);
}

Admission::Limits Admission::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

int Admission::loss_of(Where w) {
  switch (w) {
    case Where::Draining: return 0;
    case Where::Body: return 1;
    case Where::Head: return 2;
    case Where::Other: return 3;
    case Where::Accepted:
    case Where::Answering: break;
  }
  return 9;
}

bool Admission::may_be_replaced(const Record& r) const {
  return within(r) && loss_of(r.where) < 9 && !(limits_.strangers_apart && r.owner);
}

std::optional<Admission::Serial> Admission::first_of(const std::set<Candidate>& set, bool blind,
                                                     Clock::time_point now) const {
  if (!blind) {
    if (set.empty()) return std::nullopt;
    return std::get<4>(*set.begin());
  }
  // A newcomer whose head has not shown replaces only what is done with
  // (an answered connection lingering) or a head given its time.
  auto it = set.begin();
  while (it != set.end()) {
    const auto& [loss, served, progress, opened, serial] = *it;
    if (loss == 0) return serial;
    if (loss == 1) {
      it = set.lower_bound({2, 0, 0, Clock::time_point::min(), 0});
      continue;
    }
    if (loss > 2) break;
    if (now - opened >= limits_.min_head_time) return serial;
    // Of those alike in requests and head bytes the oldest comes first:
    // when it is too young, so are the others.
    it = set.upper_bound({2, served, progress, Clock::time_point::max(), ~Serial{0}});
  }
  return std::nullopt;
}

std::optional<Admission::Serial> Admission::of_most(const Ranking& ranking, bool blind,
                                                    Clock::time_point now) const {
  // The peers holding the most, a few of them: a peer whose every
  // connection is being answered has none to give.
  std::size_t looked = 0;
  for (const auto& [n, peer] : ranking) {
    if (auto v = first_of(peers_.at(peer).candidates, blind, now)) return v;
    if (++looked == 8) break;
  }
  return std::nullopt;
}

Admission::Bound Admission::at_bound(const std::string& peer, bool blind, Clock::time_point now) const {
  const auto p = peers_.find(peer);
  if (p != peers_.end() && p->second.counted >= limits_.per_peer)
    return {true, first_of(p->second.candidates, blind, now)};
  if (limits_.strangers_apart && strangers_ >= limits_.strangers) return {true, of_most(by_counted_, blind, now)};
  if (within_ >= limits_.total)
    return {true, of_most(limits_.strangers_apart ? by_counted_ : by_members_, blind, now)};
  return {};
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
  Peer& p = peers_.at(r.peer);
  rank(r.peer, p, false);
  ++p.members;
  ++within_;
  if (counts_for_share(r)) ++p.counted;
  if (stranger(r)) ++strangers_;
  if (may_be_replaced(r)) {
    const Candidate c = candidate(r, serial);
    p.candidates.insert(c);
    if (stranger(r)) strangers_candidates_.insert(c);
    r.listed = true;
  }
  rank(r.peer, p, true);
}

void Admission::leave(Record& r, Serial serial) {
  Peer& p = peers_.at(r.peer);
  rank(r.peer, p, false);
  --p.members;
  --within_;
  if (counts_for_share(r)) --p.counted;
  if (stranger(r)) --strangers_;
  if (r.listed) {
    const Candidate c = candidate(r, serial);
    p.candidates.erase(c);
    strangers_candidates_.erase(c);
    r.listed = false;
  }
  rank(r.peer, p, true);
}

template <class Change>
void Admission::update(Serial serial, Record& r, Change&& change) {
  if (!within(r)) return change(r);
  const Candidate before = candidate(r, serial);
  const bool owner = r.owner;
  Peer& p = peers_.at(r.peer);
  if (r.listed) {
    p.candidates.erase(before);
    strangers_candidates_.erase(before);
    r.listed = false;
  }
  change(r);
  if (r.owner != owner) {
    // Its counts change: taken out as it was, put back as it is.
    const bool now = r.owner;
    r.owner = owner;
    leave(r, serial);
    r.owner = now;
    join(r, serial);
    return;
  }
  // Only its place among the candidates moves (the counts and rankings
  // stay), which is every phase change: kept cheap.
  if (may_be_replaced(r)) {
    const Candidate c = candidate(r, serial);
    p.candidates.insert(c);
    if (stranger(r)) strangers_candidates_.insert(c);
    r.listed = true;
  }
}

Admission::Peer& Admission::peer_of(const std::string& key, Clock::time_point now) {
  auto [it, fresh] = peers_.try_emplace(key);
  if (fresh) {
    it->second.bucket.at = now;
    if (const auto r = resting_.find(key); r != resting_.end()) {
      it->second.bucket = r->second;
      resting_.erase(r);
    }
  }
  return it->second;
}

void Admission::rest(const std::string& key, const Peer& p) {
  // A bucket that has refilled by the next look need not be kept; one
  // that has not is, so that closing its connections does not reset a
  // key's rate.
  if (p.bucket.tokens >= kConnectBurst - 1) return;
  Bucket& b = resting_[key];
  b = p.bucket;
  b.rested = ++rests_;
  resting_order_.emplace_back(key, b.rested);
  // An entry of a key that came back since is stale: it takes no room
  // from the one the key holds now.
  while (resting_order_.size() > kRestingKeys) {
    const auto& [old, rested] = resting_order_.front();
    if (const auto r = resting_.find(old); r != resting_.end() && r->second.rested == rested) resting_.erase(r);
    resting_order_.pop_front();
  }
}

bool Admission::take_token(Peer& p, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - p.bucket.at).count();
  if (seconds > 0) {
    p.bucket.tokens = std::min(kConnectBurst, p.bucket.tokens + seconds * kConnectRate);
    p.bucket.at = now;
  }
  if (p.bucket.tokens < 1) return false;
  p.bucket.tokens -= 1;
  return true;
}

void Admission::replace(Serial victim) {
  Record& v = records_.at(victim);
  if (v.slot == Slot::Look) {
    looks_.erase({v.opened, victim});  // it holds its place over the bounds already
  } else {
    leave(v, victim);
    ++band_;
  }
  v.doomed = true;
}

void Admission::drop(Serial serial) {
  const auto it = records_.find(serial);
  if (it == records_.end()) return;
  Record& r = it->second;
  if (within(r))
    leave(r, serial);
  else
    --band_;
  if (r.slot == Slot::Look && !r.doomed) looks_.erase({r.opened, serial});
  const auto p = peers_.find(r.peer);
  if (p != peers_.end() && --p->second.records == 0) {
    rest(p->first, p->second);
    peers_.erase(p);
  }
  records_.erase(it);
  band_free_.notify_all();
}

Admission::Decision Admission::on_accept(Serial serial, std::string_view key, Clock::time_point now) {
  Record r;
  r.peer = std::string(key);
  r.opened = now;
  Peer& p = peer_of(r.peer, now);
  ++p.records;
  Decision d;
  if (!take_token(p, now)) {
    d.kind = Decision::Kind::Look;
  } else {
    const Bound b = at_bound(r.peer, true, now);
    if (b.victim) {
      replace(*b.victim);
      d.replaces = b.victim;
    } else if (b.met) {
      d.kind = Decision::Kind::Look;
    }
  }
  if (d.kind == Decision::Kind::Look && band_ >= kLookSlots && !looks_.empty()) {
    // Every place over the bounds is taken: the oldest being looked at
    // has had its look.
    const Serial oldest = looks_.begin()->second;
    replace(oldest);
    d.replaces = oldest;
  }
  Record& in = records_.emplace(serial, std::move(r)).first->second;
  if (d.kind == Decision::Kind::Look) {
    in.slot = Slot::Look;
    ++band_;
    looks_.emplace(in.opened, serial);
  } else {
    join(in, serial);
  }
  return d;
}

Admission::Decision Admission::fit(Serial serial, Record& r, Clock::time_point now) {
  Bound b;
  if (limits_.strangers_apart && r.owner) {
    // The owner counts against the total only, and takes a stranger's
    // place in any phase.
    if (within_ >= limits_.total) {
      b.met = true;
      if (!strangers_candidates_.empty()) b.victim = std::get<4>(*strangers_candidates_.begin());
    }
  } else {
    b = at_bound(r.peer, false, now);
  }
  Decision d;
  if (r.slot == Slot::Look) looks_.erase({r.opened, serial});
  if (!b.met || b.victim) {
    if (b.victim) replace(*b.victim);
    d.replaces = b.victim;
    r.slot = Slot::None;
    --band_;
    join(r, serial);
    band_free_.notify_all();
    return d;
  }
  if (r.slot == Slot::Look) {
    r.slot = Slot::Over;  // the same place over the bounds, for this request
    return d;
  }
  d.kind = Decision::Kind::Refuse;
  return d;
}

Admission::Decision Admission::on_head(Serial serial, Record& r, bool credentialed, Clock::time_point now) {
  if (limits_.strangers_apart) update(serial, r, [&](Record& x) { x.owner = credentialed; });
  if (r.slot != Slot::Look) return {};
  if (limits_.strangers_apart && !credentialed) return {Decision::Kind::Refuse, std::nullopt};
  return fit(serial, r, now);
}

Admission::Decision Admission::on_served(Serial serial, Record& r, const Event& e, Clock::time_point now) {
  update(serial, r, [&](Record& x) {
    if (e.answered) ++x.served;
    // The owner is told apart only off loopback.
    if (e.shown_token && limits_.strangers_apart) x.owner = *e.shown_token;
  });
  if (r.slot == Slot::Over && e.answered) return fit(serial, r, now);
  return {};
}

Admission::Decision Admission::decide(Serial serial, const Event& e, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (e.kind == Event::Kind::Accept) return on_accept(serial, e.peer, now);
  if (e.kind == Event::Kind::Closed) {
    drop(serial);
    return {};
  }
  const auto it = records_.find(serial);
  if (it == records_.end() || it->second.doomed) return {Decision::Kind::Refuse, std::nullopt};
  Record& r = it->second;
  switch (e.kind) {
    case Event::Kind::Enter:
      update(serial, r, [&](Record& x) {
        x.where = e.where;
        x.progress = e.progress;
      });
      return {};
    case Event::Kind::Head: return on_head(serial, r, e.credentialed, now);
    case Event::Kind::Served: return on_served(serial, r, e, now);
    case Event::Kind::Accept:
    case Event::Kind::Closed: break;
  }
  return {};
}

void Admission::wait_for_band(const std::function<bool()>& stopping) {
  std::unique_lock lock(mu_);
  while ((band_ >= kLookSlots && looks_.empty()) || band_ >= 2 * kLookSlots) {
    if (stopping()) return;
    band_free_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

std::size_t Admission::open_count() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::size_t Admission::strangers_count() const {
  std::lock_guard lock(mu_);
  return strangers_;
}

std::size_t Admission::band_count() const {
  std::lock_guard lock(mu_);
  return band_;
}

std::size_t Admission::of_peer(const std::string& peer) const {
  std::lock_guard lock(mu_);
  const auto p = peers_.find(peer);
  return p == peers_.end() ? 0 : p->second.counted;
}

}  // namespace quillfen::http::transport

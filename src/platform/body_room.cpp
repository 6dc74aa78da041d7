#include "platform/body_room.h"

#include <algorithm>
#include <utility>

namespace quillfen::http::transport {

BodyRoom::BodyRoom() : limits_(Limits{}) {}
BodyRoom::BodyRoom(Limits limits) : limits_(limits) {}

void BodyRoom::set_limits(Limits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

void BodyRoom::on_room(std::function<void()> wake) { wake_ = std::move(wake); }

namespace {
std::string class_key(BodyRoom::Class cls, const std::string& address) {
  return (cls == BodyRoom::Class::Stranger ? "s " : "o ") + address;
}
}  // namespace

BodyRoom::Asked BodyRoom::ask(Serial serial, const std::string& address, std::size_t bytes, Class cls) {
  std::lock_guard lock(mu_);
  // Asked again: what it held or waited for first goes, so nothing of it
  // is counted twice or kept for good.
  forget_locked(serial);
  Waiter w{serial, class_key(cls, address), bytes, cls};
  Address& a = by_address_[w.address];
  if (a.waiting >= limits_.max_waiting) {
    // Only bodies left waiting count: those the room takes now are granted
    // first, and a body that fits at once is no waiter either.
    admit_locked();
    const Fit f = fit(w);
    const bool fits_now = f == Fit::Small || f == Fit::Stranger || (f == Fit::Main && !main_blocked_locked());
    if (by_address_[w.address].waiting >= limits_.max_waiting && !fits_now) {
      drop_address_if_idle(w.address);
      return Asked::Refused;
    }
  }
  ++by_address_[w.address].waiting;
  // Serials only grow, so pushing at the back keeps the queue in order;
  // one asked again goes to its place.
  const auto at = std::upper_bound(queue_.begin(), queue_.end(), serial,
                                   [](Serial s, const Waiter& x) { return s < x.serial; });
  queue_.insert(at, std::move(w));
  return Asked::Queued;
}

bool BodyRoom::main_blocked_locked() const {
  for (const Waiter& w : queue_)
    if (fit(w) == Fit::OverBudget) return true;
  return false;
}

BodyRoom::Fit BodyRoom::fit(const Waiter& w) const {
  const auto found = by_address_.find(w.address);
  const Address none;
  const Address& a = found == by_address_.end() ? none : found->second;
  const std::size_t divisor = std::max<std::size_t>(limits_.share_divisor, 1);
  if (w.cls == Class::Stranger) {
    // A stranger's body is small by its route's limit; one larger than the
    // share is let in while its address holds nothing.
    const std::size_t share = limits_.stranger_room / std::max<std::size_t>(limits_.stranger_share_divisor, 1);
    if (a.stranger != 0 && a.stranger + w.bytes > share) return Fit::OverShare;
    if (stranger_used_ + w.bytes > limits_.stranger_room && stranger_used_ != 0) return Fit::OverBudget;
    return Fit::Stranger;
  }
  const std::size_t share = limits_.budget / divisor;
  const std::size_t small_share = limits_.small_room / divisor;
  if (w.bytes <= limits_.small_body && small_used_ + w.bytes <= limits_.small_room &&
      (a.small == 0 || a.small + w.bytes <= small_share))
    return Fit::Small;
  // A body larger than the whole budget is let in alone, one larger than
  // a share while its address holds nothing of the budget.
  const bool fits_budget = used_ + w.bytes <= limits_.budget || (used_ == 0 && w.bytes > limits_.budget);
  const bool within_share = a.main == 0 || a.main + w.bytes <= share;
  if (!within_share) return Fit::OverShare;
  if (!fits_budget) return Fit::OverBudget;
  return Fit::Main;
}

std::size_t& BodyRoom::used_of(Pool pool) {
  switch (pool) {
    case Pool::Small: return small_used_;
    case Pool::Stranger: return stranger_used_;
    case Pool::Main: break;
  }
  return used_;
}

std::size_t& BodyRoom::held_in(Address& a, Pool pool) {
  switch (pool) {
    case Pool::Small: return a.small;
    case Pool::Stranger: return a.stranger;
    case Pool::Main: break;
  }
  return a.main;
}

void BodyRoom::grant(const Waiter& w, Pool pool) {
  Address& a = by_address_[w.address];
  --a.waiting;
  used_of(pool) += w.bytes;
  held_in(a, pool) += w.bytes;
  holders_[w.serial] = Holder{w.address, w.bytes, pool};
}

void BodyRoom::admit_locked() {
  bool budget_blocked = false;
  for (auto it = queue_.begin(); it != queue_.end();) {
    Fit f = fit(*it);
    // Behind a body the budget cannot take yet, later large bodies wait
    // (their turn is after it); small ones still use their own room, and
    // strangers' bodies theirs.
    if (f == Fit::Main && budget_blocked) f = Fit::OverBudget;
    if (f == Fit::OverBudget && it->cls == Class::Owner) budget_blocked = true;
    if (f != Fit::Main && f != Fit::Small && f != Fit::Stranger) {
      ++it;
      continue;
    }
    grant(*it, f == Fit::Small ? Pool::Small : f == Fit::Stranger ? Pool::Stranger : Pool::Main);
    granted_.push_back(it->serial);
    it = queue_.erase(it);
  }
}

std::vector<BodyRoom::Serial> BodyRoom::admit() {
  std::lock_guard lock(mu_);
  admit_locked();
  std::vector<Serial> admitted = std::move(granted_);
  granted_.clear();
  return admitted;
}

void BodyRoom::drop_address_if_idle(const std::string& address) {
  const auto it = by_address_.find(address);
  if (it != by_address_.end() && it->second.main == 0 && it->second.small == 0 && it->second.stranger == 0 &&
      it->second.waiting == 0)
    by_address_.erase(it);
}

bool BodyRoom::forget_locked(Serial serial) {
  if (const auto h = holders_.find(serial); h != holders_.end()) {
    Address& a = by_address_[h->second.address];
    const std::size_t n = h->second.bytes;
    for (std::size_t* count : {&used_of(h->second.pool), &held_in(a, h->second.pool)}) *count -= std::min(*count, n);
    if (n >= kLargeRoom) give_back_ = true;
    const std::string address = std::move(h->second.address);
    holders_.erase(h);
    std::erase(granted_, serial);
    drop_address_if_idle(address);
    return true;
  }
  const auto w = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& x) { return x.serial == serial; });
  if (w == queue_.end()) return false;
  const std::string address = std::move(w->address);
  queue_.erase(w);
  Address& a = by_address_[address];
  if (a.waiting > 0) --a.waiting;
  drop_address_if_idle(address);
  return true;
}

void BodyRoom::leave(Serial serial) {
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    if (!forget_locked(serial)) return;
    // Room came free, or a waiter that blocked the queue may have held
    // others back.
    tell = !queue_.empty() || give_back_;
  }
  if (tell && wake_) wake_();
}

bool BodyRoom::take_give_back() {
  std::lock_guard lock(mu_);
  return std::exchange(give_back_, false);
}

bool BodyRoom::give_back_wanted() const {
  std::lock_guard lock(mu_);
  return give_back_;
}

std::size_t BodyRoom::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t BodyRoom::small_used() const {
  std::lock_guard lock(mu_);
  return small_used_;
}

std::size_t BodyRoom::stranger_used() const {
  std::lock_guard lock(mu_);
  return stranger_used_;
}

std::size_t BodyRoom::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool BodyRoom::holds(Serial serial) const {
  std::lock_guard lock(mu_);
  return holders_.contains(serial);
}

}  // namespace quillfen::http::transport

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

BodyRoom::Asked BodyRoom::ask(Serial serial, const std::string& address, std::size_t bytes) {
  std::lock_guard lock(mu_);
  Address& a = by_address_[address];
  if (a.waiting >= limits_.max_waiting) {
    drop_address_if_idle(address);
    return Asked::Refused;
  }
  ++a.waiting;
  // Serials only grow, so pushing at the back keeps the queue in order;
  // one asked again (never, but cheaply kept right) goes to its place.
  const auto at = std::upper_bound(queue_.begin(), queue_.end(), serial,
                                   [](Serial s, const Waiter& w) { return s < w.serial; });
  queue_.insert(at, Waiter{serial, address, bytes});
  return Asked::Queued;
}

BodyRoom::Fit BodyRoom::fit(const Waiter& w) const {
  const auto found = by_address_.find(w.address);
  const Address none;
  const Address& a = found == by_address_.end() ? none : found->second;
  const std::size_t share = limits_.budget / std::max<std::size_t>(limits_.share_divisor, 1);
  const std::size_t small_share = limits_.small_room / std::max<std::size_t>(limits_.share_divisor, 1);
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

void BodyRoom::grant(const Waiter& w, Pool pool) {
  Address& a = by_address_[w.address];
  --a.waiting;
  if (pool == Pool::Small) {
    small_used_ += w.bytes;
    a.small += w.bytes;
  } else {
    used_ += w.bytes;
    a.main += w.bytes;
  }
  holders_[w.serial] = Holder{w.address, w.bytes, pool};
}

std::vector<BodyRoom::Serial> BodyRoom::admit() {
  std::vector<Serial> admitted;
  std::lock_guard lock(mu_);
  bool budget_blocked = false;
  for (auto it = queue_.begin(); it != queue_.end();) {
    Fit f = fit(*it);
    // Behind a body the budget cannot take yet, later large bodies wait
    // (their turn is after it); small ones still use their own room.
    if (f == Fit::Main && budget_blocked) f = Fit::OverBudget;
    if (f == Fit::OverBudget) budget_blocked = true;
    if (f != Fit::Main && f != Fit::Small) {
      ++it;
      continue;
    }
    grant(*it, f == Fit::Small ? Pool::Small : Pool::Main);
    admitted.push_back(it->serial);
    it = queue_.erase(it);
  }
  return admitted;
}

void BodyRoom::drop_address_if_idle(const std::string& address) {
  const auto it = by_address_.find(address);
  if (it != by_address_.end() && it->second.main == 0 && it->second.small == 0 && it->second.waiting == 0)
    by_address_.erase(it);
}

void BodyRoom::leave(Serial serial) {
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    if (const auto h = holders_.find(serial); h != holders_.end()) {
      Address& a = by_address_[h->second.address];
      if (h->second.pool == Pool::Small) {
        small_used_ -= std::min(small_used_, h->second.bytes);
        a.small -= std::min(a.small, h->second.bytes);
      } else {
        used_ -= std::min(used_, h->second.bytes);
        a.main -= std::min(a.main, h->second.bytes);
      }
      if (h->second.bytes >= kLargeRoom) give_back_ = true;
      const std::string address = std::move(h->second.address);
      holders_.erase(h);
      drop_address_if_idle(address);
      tell = !queue_.empty() || give_back_;
    } else {
      const auto w = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& x) { return x.serial == serial; });
      if (w == queue_.end()) return;
      const std::string address = std::move(w->address);
      queue_.erase(w);
      Address& a = by_address_[address];
      if (a.waiting > 0) --a.waiting;
      drop_address_if_idle(address);
      // A waiter that blocked the queue may have held others back.
      tell = !queue_.empty();
    }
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

std::size_t BodyRoom::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool BodyRoom::holds(Serial serial) const {
  std::lock_guard lock(mu_);
  return holders_.contains(serial);
}

}  // namespace quillfen::http::transport

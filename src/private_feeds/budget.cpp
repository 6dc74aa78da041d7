// The byte budget that feed documents in flight share.
#include <algorithm>

#include "private_feeds.h"

namespace quillfen::private_feeds {

FeedBudget::FeedBudget(std::uint64_t largest, std::uint64_t opening, std::uint64_t kept)
    : largest_(std::max<std::uint64_t>(largest, 1)), opening_(std::min(opening, largest_)), kept_(kept) {}

FeedBudget& FeedBudget::shared() {
  static FeedBudget budget;
  return budget;
}

bool FeedBudget::fits(std::uint64_t held, std::uint64_t bytes) const {
  if (in_flight_ - held + bytes > capacity()) return false;
  if (bytes <= opening_) return true;
  // A large share stays out of the room kept for the openings, whatever
  // the openings hold now.
  const std::uint64_t held_large = held > opening_ ? held : 0;
  return large_in_flight_ - held_large + bytes <= largest_;
}

void FeedBudget::add(std::uint64_t bytes) {
  in_flight_ += bytes;
  if (bytes > opening_) large_in_flight_ += bytes;
  peak_ = std::max(peak_, in_flight_);
}

void FeedBudget::remove(std::uint64_t bytes) {
  in_flight_ -= bytes;
  if (bytes > opening_) large_in_flight_ -= bytes;
}

void FeedBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    remove(bytes);
  }
  turn_.notify_all();
}

FeedBudget::Share FeedBudget::take(std::uint64_t bytes, const process::StopFlag& stop,
                                   std::chrono::steady_clock::time_point until) {
  bytes = std::min(bytes, largest_);
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const auto leave = [&] {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    turn_.notify_all();  // the next in line may fit where this one did not
  };
  // An opening share goes beside the waiters when it fits (and the kept
  // room is there for it): small feeds are never held up by large ones.
  const bool opening = bytes <= opening_;
  for (;;) {
    if ((opening || waiting_.front() == ticket) && fits(0, bytes)) break;
    if (stop && stop->load()) {
      leave();
      throw Error("the fetch was stopped while it waited for memory");
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      leave();
      throw Error("no memory came free for the feed in time");
    }
    // The stop flag has no way to wake the wait: it is looked at often.
    turn_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(100)));
  }
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  add(bytes);
  lock.unlock();
  turn_.notify_all();  // the next in line may fit beside this one
  Share share;
  share.budget_ = this;
  share.bytes_ = bytes;
  return share;
}

std::uint64_t FeedBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::uint64_t FeedBudget::large_in_flight() const {
  std::lock_guard lock(mutex_);
  return large_in_flight_;
}

std::uint64_t FeedBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t FeedBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

FeedBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

FeedBudget::Share& FeedBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool FeedBudget::Share::try_grow(std::uint64_t bytes) {
  if (!budget_) return false;
  if (bytes <= bytes_) return true;
  FeedBudget& b = *budget_;
  std::lock_guard lock(b.mutex_);
  // A share of the whole of the large room is alone in it, and may go past
  // it: no other large share could be let in beside it anyway.
  const bool alone_with_all = bytes_ >= b.largest_ && b.large_in_flight_ == bytes_;
  if (!alone_with_all && (!b.waiting_.empty() || !b.fits(bytes_, bytes))) return false;
  b.remove(bytes_);
  b.add(bytes);
  bytes_ = bytes;
  return true;
}

void FeedBudget::Share::release() {
  if (!budget_) return;
  budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace quillfen::private_feeds

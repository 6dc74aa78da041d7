// The proxy's disk as a budget: every file it writes (entries, fills in
// flight, relay windows, a job's store) is charged before it is written,
// and room is made from entries nobody reads.
#include <algorithm>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "platform/log.h"
#include "proxy/internal.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

// The audio files of the cache folder: every entry's bytes, valid or not,
// as the disk holds them.
std::uint64_t cache_folder_bytes(const AppState& state) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(episode_cache_dir(state), ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".audio") continue;
    std::error_code size_ec;
    const std::uint64_t size = it->file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

std::uint64_t budget_of(const Settings& policy) { return clamped(policy).disk_budget_bytes; }
std::uint64_t with_slack(std::uint64_t budget) {
  return budget > std::numeric_limits<std::uint64_t>::max() - kDiskSlack ? budget : budget + kDiskSlack;
}

// How much more than its bounds `more` would take beside what is held now:
// an entry's room keeps the entries and fills within the budget, and every
// charge keeps the whole within the budget and the slack.
std::uint64_t over_by(const AppState& state, const DiskLedger& d, std::uint64_t more, DiskCharge::Use use,
                      std::uint64_t budget) {
  const std::uint64_t stored = cache_folder_bytes(state);
  const auto excess = [](std::uint64_t held, std::uint64_t add, std::uint64_t limit) -> std::uint64_t {
    return held + add > limit ? held + add - limit : 0;
  };
  std::uint64_t over = excess(stored + d.entries + d.windows, more, with_slack(budget));
  if (use == DiskCharge::Use::Entry) over = std::max(over, excess(stored + d.entries, more, budget));
  return over;
}

// Sets `more` aside when it fits.
bool reserve(const AppState& state, std::uint64_t more, DiskCharge::Use use, std::uint64_t budget) {
  DiskLedger& d = parts(state).disk;
  // Counted under the ledger, so that two charges cannot both take the
  // same room; an entry being committed may be counted twice for a moment,
  // which only refuses early.
  std::lock_guard lock(d.m);
  if (over_by(state, d, more, use, budget) > 0) return false;
  (use == DiskCharge::Use::Entry ? d.entries : d.windows) += more;
  return true;
}

std::uint64_t shortfall(const AppState& state, std::uint64_t more, DiskCharge::Use use, std::uint64_t budget) {
  DiskLedger& d = parts(state).disk;
  std::lock_guard lock(d.m);
  return over_by(state, d, more, use, budget);
}

// Sets `more` aside, making room once when it does not fit.
bool reserve_or_make_room(const AppState& state, const Settings& policy, std::uint64_t more, DiskCharge::Use use,
                          std::string* why) {
  const std::uint64_t budget = budget_of(policy);
  if (reserve(state, more, use, budget)) return true;
  std::lock_guard room(parts(state).disk.room);
  const std::uint64_t missing = shortfall(state, more, use, budget);
  if (missing > 0 && !make_room(state, policy, missing, why)) return false;
  if (reserve(state, more, use, budget)) return true;
  if (why && why->empty()) *why = "the disk budget is taken by audio being written";
  return false;
}

}  // namespace

DiskCharge& DiskCharge::operator=(DiskCharge&& o) noexcept {
  if (this != &o) {
    release();
    ledger_ = std::exchange(o.ledger_, nullptr);
    bytes_ = o.bytes_;
    state_ = std::move(o.state_);
    policy_ = std::move(o.policy_);
    use_ = o.use_;
  }
  return *this;
}

void DiskCharge::release() noexcept {
  if (!ledger_) return;
  {
    std::lock_guard lock(ledger_->m);
    std::uint64_t& held = use_ == Use::Entry ? ledger_->entries : ledger_->windows;
    held -= std::min(held, bytes_);
  }
  ledger_ = nullptr;
  bytes_ = 0;
  state_.reset();
}

bool DiskCharge::grow_to(std::uint64_t bytes) {
  if (!ledger_ || !state_) return false;
  if (bytes <= bytes_) return true;
  std::string why;
  if (!reserve_or_make_room(*state_, policy_, bytes - bytes_, use_, &why)) return false;
  bytes_ = bytes;
  return true;
}

std::uint64_t disk_in_use(const AppState& state) {
  DiskLedger& d = parts(state).disk;
  std::lock_guard lock(d.m);
  return cache_folder_bytes(state) + d.entries + d.windows;
}

std::optional<DiskCharge> charge_disk(const AppState& state, const Settings& policy, std::uint64_t bytes,
                                      DiskCharge::Use use, std::string* why) {
  if (!reserve_or_make_room(state, policy, bytes, use, why)) return std::nullopt;
  DiskCharge charge;
  charge.ledger_ = &parts(state).disk;
  charge.bytes_ = bytes;
  charge.state_ = state;
  charge.policy_ = policy;
  charge.use_ = use;
  return charge;
}

bool make_room(const AppState& state, const Settings& given, std::uint64_t bytes, std::string* why) {
  const Settings policy = clamped(given);
  const auto listed = up_next_set(state);
  if (!listed) {
    if (why) *why = "Up Next cannot be checked, so no cached audio may go";
    return false;
  }
  std::uint64_t freed = 0;
  for (const auto& e : entries_by_last_fetch(state)) {
    if (freed >= bytes) break;
    if (kept_for_listener(policy, *listed, e.meta)) continue;
    // An entry somebody reads would free nothing: its file stays on disk
    // while it is open.
    auto lock = try_lock_cache_entry(state, e.base);
    if (!lock || entry_in_use_by_readers(state, e.base)) continue;
    delete_entry_files(e.base);
    freed += e.meta.size;
  }
  if (freed > 0) clear_lookup_memo(state);
  if (freed < bytes && why) *why = "the cache holds only audio that is in use or kept for Up Next";
  return freed >= bytes;
}

void note_reader(const AppState& state, const fs::path& base, const std::shared_ptr<const http::FileBody>& file) {
  if (!file) return;
  StateParts& p = parts(state);
  std::lock_guard lock(p.traffic_mutex);
  auto& readers = p.traffic[base.string()].readers;
  std::erase_if(readers, [](const auto& r) { return r.expired(); });
  readers.push_back(file);
}

bool entry_in_use_by_readers(const AppState& state, const fs::path& base) {
  StateParts& p = parts(state);
  std::lock_guard lock(p.traffic_mutex);
  auto it = p.traffic.find(base.string());
  if (it == p.traffic.end()) return false;
  auto& readers = it->second.readers;
  std::erase_if(readers, [](const auto& r) { return r.expired(); });
  return !readers.empty();
}

bool entry_in_use(const AppState& state, const fs::path& base) {
  return entry_held(state, base) || entry_in_use_by_readers(state, base);
}

}  // namespace quillfen::proxy

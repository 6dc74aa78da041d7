// What the audio proxy keeps for the whole process, one per AppState: the
// lookup memo, the entry lock table, the resolved episodes, the playlist
// memberships and the fill threads (the members live in src/proxy/internal.h).
#pragma once
#include <memory>
#include <stop_token>

namespace quillfen::proxy {

struct StateParts;

class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Ends every fill: each drops its transfer and its ".part" file; returns
  // once all have ended. Waits for entry locks end too. Idempotent.
  void stop();
  std::stop_token stop_token() const;

  StateParts& parts() const { return *parts_; }

 private:
  std::unique_ptr<StateParts> parts_;
};

}  // namespace quillfen::proxy

// An engine that transcribes nothing, for tests of what is built and checked:
// its name is given, and its check fails with a given top message (over a
// cause that reports must not show) or passes.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "transcribe/engine.h"

namespace quillfen::test {

class FakeEngine : public transcribe::Transcriber {
 public:
  FakeEngine(std::string name, std::optional<std::string> failure) : name_(std::move(name)), failure_(std::move(failure)) {}
  std::string name() const override { return name_; }
  void check() const override {
    if (failure_) throw Error(std::vector<std::string>{*failure_, "a cause not shown"});
  }
  void prepare(const transcribe::PrepareProgress&) const override {}
  transcribe::Transcript transcribe(const transcribe::AudioInput&, const transcribe::RunProgress&) const override {
    return {};
  }

 private:
  std::string name_;
  std::optional<std::string> failure_;
};

}  // namespace quillfen::test

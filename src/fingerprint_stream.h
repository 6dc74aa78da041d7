// Fingerprint marks of a 16 kHz signal computed while it is still arriving,
// so that a decode's samples are fingerprinted beside the decode itself.
#pragma once
#include <memory>
#include <span>
#include <vector>

#include "fingerprint.h"

namespace quillfen::fingerprint {

// Fed the 16 kHz samples in order, in pieces of any size; finish() returns
// exactly compute_marks(all of them, 16000, params). The frames' transforms
// run on a few helper threads while feeding goes on; the stream holds only
// the signal of frames not yet handed to them and each frame's peaks.
class MarkStream {
 public:
  explicit MarkStream(const MarkParams& params);
  ~MarkStream();
  MarkStream(const MarkStream&) = delete;
  MarkStream& operator=(const MarkStream&) = delete;

  void feed(std::span<const float> samples);
  // Once, after the last feed.
  std::vector<Mark> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::fingerprint

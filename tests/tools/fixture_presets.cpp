// Linked into the test build of the daemon (quillfen-fixture): the built-in
// presets keep their rows and ids, and the diarization fixture's preset
// follows them, so `diarize --model fixture-tones` and a job whose
// diarization model is "fixture-tones" run the real speech library on the
// tiny models. Never part of the installed daemon.
#include <vector>

#include "speakers/diarize.h"
#include "support/diarization_fixture.h"
#include "support/tsan_suppressions.h"

namespace {

namespace dz = quillfen::speakers::diarize;

[[maybe_unused]] const bool added = [] {
  static std::vector<dz::DiarizationPreset> table(dz::presets().begin(), dz::presets().end());
  table.push_back(quillfen::test::fixture_preset());
  dz::preset_table = table;
  return true;
}();

}  // namespace

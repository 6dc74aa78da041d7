/*
 * Tries two JSON shapes in turn; only a json::ReadError leads on from one to the next, while other
 * exceptions pass straight through.
 */
#include "cues_file.h"

#include "platform/error.h"

namespace quillfen::main {

std::vector<Cue> read_cues_file(std::string_view text) {
  try {
    return json::read<std::vector<Cue>>(text);
  } catch (const json::ReadError&) {
  }
  try {
    return deserialize_cues_file(text).cues;
  } catch (const json::ReadError& e) {
    throw Error("cues file is neither a bare array nor {\"cues\": [...]}", e);
  }
}

}  // namespace quillfen::main

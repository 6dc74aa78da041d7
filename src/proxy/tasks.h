// The proxy's two roads that no phone request starts: a job's audio taken
// from the cache or stored in it (acquire.cpp), and the background pass that
// sweeps the cache and warms it with what the listener plays next
// (prefetch.cpp).
//
// Both work under the cache entry locks of the cache store: an acquisition
// holds its entry's lock from the first lookup to its return, download
// included, so that a phone's fill and a job's download of one episode never
// run at once; the prefetch runs the audio route itself, which takes the
// lock as any request does. The prefetch is the only writer of the playlist
// membership table, which it replaces whole.
#pragma once
#include <filesystem>
#include <stop_token>

#include "audio.h"
#include "proxy.h"

namespace quillfen {
struct AppState;
namespace device {
struct Episode;
}
}  // namespace quillfen

namespace quillfen::proxy {

// ===========================================================================
// Worker-side acquisition

// The job's audio as "episode.audio" in `folder`, with its SHA-256 and size.
// Without the cache (policy off, or the episode's own, "episode:" or "show:"
// override "neverCache", "processedOnly" or "publisherDirect") it is
// private_feeds::fetch_episode_audio with `limits`, nothing else. Through
// the cache, under the entry lock: a hit is copied into `folder` (a failed
// copy is treated as a miss) and its lastFetchAt renewed; a miss is
// downloaded, then hard-linked (copied across file systems) as the entry's
// part file, renamed to its audio file and described by new metadata
// (its contentType the download's Content-Type when that names audio, else
// the type the file's first bytes show: ID3 or an MPEG frame, ftyp, OggS,
// RIFF WAVE), with no part file left on failure. Throws "episode has no audio URL", the
// download's errors unchanged (JobCancelled when `limits.stop` is raised,
// also while waiting for the entry), and the file system's error for the
// job folder, the cache folder and the fill.
audio::DownloadedAudio acquire_audio_for_job(const AppState& state, const device::Episode& episode,
                                             const std::filesystem::path& folder, const audio::DownloadLimits& limits);

// ===========================================================================
// Prefetch task

// Passes until `stop`: the first at once, each later one 900 s after the
// previous ended, except that a pass begun while an account pairing had no
// user id yet is followed by one as soon as the id is known. A stop ends
// the wait and abandons a pass midway, a body being read included.
void run_prefetch_task(const AppState& state, std::stop_token stop);

// One pass: the sweep under the policy in force; then, while the policy is
// enabled, the playlist membership table built afresh and swapped in whole,
// and up to five uncached candidates (Up Next, rule and playlist downloads,
// the chosen playlists' episodes, each once, in that order) run through the
// audio route one at a time, each answer's body read to its end so that its
// fill stores it. Only 2xx answers count. Its sources fail silently.
void prefetch_pass(const AppState& state, const std::stop_token& stop);

}  // namespace quillfen::proxy

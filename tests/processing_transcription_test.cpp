// Provider requests and the remote transcription stage against a stand-in
// provider on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "platform/log.h"
#include "platform/process.h"
#include "processing/transcription.h"
#include "support/provider_stand_in.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"
#include "support/read_error.h"

using namespace quillfen;
using namespace std::chrono_literals;
using processing::Processing;
using test::ScriptedReply;

namespace {

namespace fs = std::filesystem;

// One cue from 0.5 to 1.5 s for the tests that just need a usable reply. The leading space of the
// text has to survive into the cue, as WholeFileFromFfmpegGoesUpOnce checks.
const char* kSegments = R"({"segments": [{"start": 0.5, "end": 1.5, "text": " hello"}], "language": "English",
                            "language_probability": 0.9})";

// Data directory with provider p1 at `base_url` doing the transcription
// stage, and a stored key.
struct Fixture {
  test::TempDir tmp;
  // The constructor saves this once. Tests that change it afterwards change the copy handed to the
  // call, while the file in tmp keeps its first state.
  Processing settings;
  // Filled by the sleeper that options() makes, in the order the waits were asked for. That
  // sleeper holds `this`, so the fixture must outlive the options and stay where it is.
  std::vector<std::chrono::milliseconds> waits;

  // Replaces the preset providers with p1 alone but keeps the preset prices, which the cost checks
  // below rely on: 0.0001 a second for whisper-1, for example.
  explicit Fixture(const std::string& base_url, const std::string& model = "whisper-1") {
    settings = processing::bundled_presets();
    settings.providers = {processing::Provider{"p1", base_url, true, {}}};
    settings.transcription = processing::Stage{"p1", model, {}};
    // Settings go to disk before the key: store_provider_key gets just the folder and the name p1,
    // yet the stored key is tied to the provider's address.
    processing::save_settings(tmp.path(), settings);
    processing::store_provider_key(tmp.path(), "p1", "sk-test");
  }
  // The sleeper notes the wait and returns true at once, so the retry waits of 2 s and 4 s cost
  // the tests no time. True means the wait ran its course; false would end the call as a cancel.
  processing::TranscriptionOptions options(std::chrono::milliseconds timeout = 30s) {
    return {[this](std::chrono::milliseconds d) {
              waits.push_back(d);
              return true;
            },
            timeout};
  }
  // A second call overwrites the first file. The .bin extension says nothing about the format, so
  // the upload name has to come from the bytes; the default ones begin with ID3 and go up as MP3.
  fs::path audio_file(const std::string& bytes = "ID3junk") {
    const auto p = tmp / "episode.bin";
    test::write_file(p, bytes);
    return p;
  }
  // The samples and the file need not belong together: duration and cost come from `audio`, and
  // without chunk_seconds the body is the file's bytes, which may be junk.
  processing::RemoteTranscript run(const transcribe::DecodedAudio& audio, std::chrono::milliseconds timeout = 30s) {
    return processing::transcribe_with_provider(tmp.path(), settings, audio, audio_file(), options(timeout));
  }
};

// Constant samples, since no test looks at the sound itself. The count is seconds times rate, cut
// to a whole number: 2 s at 16000 gives 32000.
transcribe::DecodedAudio seconds_of_audio(double seconds, std::uint32_t rate = 16000) {
  return {std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.25f), rate};
}

// The message of what `f` throws, or an empty string when it throws nothing; the tables below
// write success as "".
std::string error_of(const std::function<void()>& f) { return test::error_text(f); }

}  // namespace

TEST(ProviderRequests, Basics) {
  EXPECT_EQ(processing::provider_url("https://h/v1", "audio/transcriptions"), "https://h/v1/audio/transcriptions");
  // Trailing slashes of the base are dropped however many there are, so the join leaves a single
  // one.
  EXPECT_EQ(processing::provider_url("https://h/v1///", "chat/completions"), "https://h/v1/chat/completions");

  Processing p = processing::bundled_presets();
  p.providers = {{"a", "https://h/", true, {}}};
  processing::Stage stage{"a", "unknown-model", {}};
  // Addresses are compared because the result has to refer to the element inside `p` and not to a
  // copy.
  EXPECT_EQ(&processing::find_stage_provider(p, stage), &p.providers[0]);
  EXPECT_EQ(error_of([&] { processing::find_stage_provider(p, processing::Stage{"b", "m", {}}); }), "provider missing");
  // A model without a price is allowed and costs zero as long as nothing caps the spending.
  EXPECT_EQ(processing::stage_price(p, stage, p.providers[0], "transcription"), processing::Price{});
  // With a cap the zero price would let the stage spend without limit, so the missing price
  // becomes an error that names the stage.
  stage.params.max_cost_usd = 1;
  EXPECT_EQ(error_of([&] { processing::stage_price(p, stage, p.providers[0], "transcription"); }),
            "set a JSON price for this transcription model before using a cost cap");
  // Cleared so that the next error can come from the provider's budget alone.
  stage.params.max_cost_usd.reset();
  // A budget of 0.0 is still a budget: that it is set counts, not its value.
  p.providers[0].budget_usd = 0.0;
  EXPECT_EQ(error_of([&] { processing::stage_price(p, stage, p.providers[0], "classification"); }),
            "set a JSON price for this classification model before using a cost cap");

  // 2xx passes. A 307 is an error like the 4xx ones, because redirects are not followed, and a
  // code without a known reason phrase still yields a readable message.
  const struct {
    int status;
    const char* error;
  } statuses[] = {{200, ""},
                  {204, ""},
                  {429, "classification provider returned 429 Too Many Requests"},
                  {307, "classification provider returned 307 Temporary Redirect"},
                  {599, "classification provider returned 599 <unknown status code>"}};
  for (const auto& s : statuses) {
    http::ClientResponse reply;
    reply.status = s.status;
    EXPECT_EQ(error_of([&] { processing::check_provider_status(reply, "classification"); }), s.error);
  }
}

TEST(ProviderRequests, RetriesFiveHundredsTwiceWithGrowingWaits) {
  // A 5xx is tried again twice, after 2 s and then 4 s. A 4xx, a 200 that is not JSON and an
  // oversized body (17 << 20 is 17825792 bytes, over 16777216) are final on the first attempt.
  const struct {
    const char* name;
    // A script with one entry can meet several requests: {{500}} has to fail three attempts in a
    // row.
    std::vector<ScriptedReply> script;
    std::size_t requests;
    std::vector<std::chrono::milliseconds> waits;
    // Null stands for a message that is checked by a fragment only, as its full wording belongs to
    // the JSON library.
    const char* error;
  } cases[] = {
      {"503 then 200", {{503}, {200, kSegments}}, 2, {2000ms}, ""},
      {"500 three times", {{500}}, 3, {2000ms, 4000ms}, "transcription provider returned 500 Internal Server Error"},
      {"401", {{401}}, 1, {}, "transcription provider returned 401 Unauthorized"},
      {"404", {{404}}, 1, {}, "transcription provider returned 404 Not Found"},
      {"429", {{429}}, 1, {}, "transcription provider returned 429 Too Many Requests"},
      {"HTML", {{200, "<html>hi</html>", "text/html"}}, 1, {}, nullptr},
      {"17 MiB", {{200, std::string(17u << 20, ' ')}}, 1, {}, "the reply body is larger than the limit of 16777216 bytes"},
  };
  // A new provider and fixture for each row, so that requests and waits count from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProviderStandIn provider(c.script);
    // The trailing slash is left on to pass through the URL join in a real request.
    Fixture f(provider.url() + "/v1/");
    const std::string error = error_of([&] { f.run(seconds_of_audio(1)); });
    if (c.error) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_NE(error.find("at line 1 column"), std::string::npos) << error;  // the JSON reader's message
    }
    // In each row there is one request more than there are waits: no wait follows the last
    // attempt.
    EXPECT_EQ(provider.requests().size(), c.requests);
    EXPECT_EQ(f.waits, c.waits);
  }
}

TEST(ProviderRequests, RealWaitCountsInLatencyAndRequestCarriesOnlyTheBearer) {
  test::ProviderStandIn provider({{503}, {200, kSegments}});
  Fixture f(provider.url());
  std::stop_source stop;
  // Uses a real sleeper in place of the fixture's recording one, so this test takes the 2 s of the
  // first retry wait. The timeout is left at its default.
  const auto result = processing::transcribe_with_provider(
      f.tmp.path(), f.settings, seconds_of_audio(1), f.audio_file(), {processing::interruptible_sleep(stop.get_token())});
  const auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The times are taken on the provider's side, so 100 ms of slack is left under the 2 s wait.
  EXPECT_GE(reqs[1].at - reqs[0].at, 1900ms);
  // Latency spans the failed attempt and the wait, not just the request that succeeded.
  EXPECT_GE(result.usage.latency_ms, 2000u);
  // Usage counts pieces of audio, not attempts: two requests went out for this one.
  EXPECT_EQ(result.usage.requests, 1u);
  for (const auto& r : reqs) {
    // The base URL has no path here, so the endpoint's path stands alone.
    EXPECT_EQ(r.path, "/audio/transcriptions");
    EXPECT_EQ(r.authorization, "Bearer sk-test");
    // An HTTP library's default User-Agent must not slip into the request.
    EXPECT_EQ(r.user_agent, "");
  }

  // A stop during the wait ends the request as a cancel.
  test::ProviderStandIn failing(std::vector<ScriptedReply>{{503}});
  Fixture g(failing.url());
  // The stop is raised before the call, yet the first request still goes out: it is the wait after
  // the 503 that notices the stop and ends the call.
  stop.request_stop();
  EXPECT_THROW(processing::transcribe_with_provider(g.tmp.path(), g.settings, seconds_of_audio(1), g.audio_file(),
                                                     {processing::interruptible_sleep(stop.get_token())}),
               JobCancelled);
  // One request shows that the interrupted wait was not followed by another attempt.
  EXPECT_EQ(failing.requests().size(), 1u);
}

TEST(ProviderRequests, TheJobsSleeperEndsWhenItsFlagIsRaised) {
  // Raised before: no wait at all. Raised during a wait of an hour: the
  // wait ends (the test would hang otherwise) and says so.
  const auto raised = process::make_stop_flag();
  // Raised before the sleeper is even made, so the hour below must not begin.
  raised->store(true);
  EXPECT_FALSE(processing::cancellable_sleep(raised)(std::chrono::hours(1)));
  const auto flag = process::make_stop_flag();
  const processing::Sleeper sleep = processing::cancellable_sleep(flag);
  // Holds the raiser back until this thread is about to sleep; otherwise a slow start here could
  // see the flag raised before the wait.
  std::atomic<bool> started{false};
  std::thread raiser([&] {
    while (!started) std::this_thread::yield();
    // Gives the main thread time to enter the wait. If it is slower than that, the sleeper still
    // returns false, so the test does not turn flaky.
    std::this_thread::sleep_for(50ms);
    flag->store(true);
  });
  started = true;
  EXPECT_FALSE(sleep(std::chrono::hours(1)));
  // The thread uses `started` and `flag` by reference, so it has to end before they go out of
  // scope.
  raiser.join();
  // A flag never raised lets the whole wait pass.
  EXPECT_TRUE(processing::cancellable_sleep(process::make_stop_flag())(30ms));
  // No sleeper is empty: one made from an empty function is refused at once.
  EXPECT_THROW(processing::Sleeper(processing::Sleeper::Wait{}), std::invalid_argument);
  // Whoever builds a sleeper or the options must choose how to wait; there is no default that
  // could quietly ignore a cancel.
  static_assert(!std::is_default_constructible_v<processing::Sleeper>);
  static_assert(!std::is_default_constructible_v<processing::TranscriptionOptions>);
}

TEST(ProviderRequests, TransportFailures) {
  {
    ScriptedReply late(200, kSegments);
    // Five times the 300 ms timeout given below, so the attempt ends well before the reply comes.
    late.delay = 1500ms;
    test::ProviderStandIn slow({late});
    Fixture f(slow.url());
    const std::string error = error_of([&] { f.run(seconds_of_audio(1), 300ms); });
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    // A timeout is retried like a 5xx: three attempts with the same two waits.
    EXPECT_EQ(slow.requests().size(), 3u);
    EXPECT_EQ(f.waits, (std::vector{2000ms, 4000ms}));
  }
  {
    // Nothing listens on the port any more.
    std::string url;
    {
      // The provider lives only in this block. Its URL is copied out, and its port is closed by
      // the time the fixture uses it.
      test::ProviderStandIn gone(std::vector<ScriptedReply>{{200}});
      url = gone.url();
    }
    Fixture f(url);
    // The wording of a failed connection depends on the library and the system, so just the
    // presence of an error is checked.
    EXPECT_NE(error_of([&] { f.run(seconds_of_audio(1)); }), "");
    // A refused connection is retried too; two waits mean three attempts.
    EXPECT_EQ(f.waits.size(), 2u);
  }
  {
    test::ProviderStandIn elsewhere({{200, kSegments}});
    ScriptedReply moved(307);
    // Points to a provider that would answer with valid segments, so following the redirect would
    // show up as a success.
    moved.location = elsewhere.url() + "/audio/transcriptions";
    test::ProviderStandIn redirecting({moved});
    Fixture f(redirecting.url());
    EXPECT_EQ(error_of([&] { f.run(seconds_of_audio(1)); }), "transcription provider returned 307 Temporary Redirect");
    EXPECT_EQ(redirecting.requests().size(), 1u);
    // Following the redirect could have carried the audio and the bearer key to another origin.
    EXPECT_TRUE(elsewhere.requests().empty());
  }
}

TEST(ProviderRequests, KeyStaysWithItsOrigin) {
  // Both providers are on the same host and differ in the port alone, which is enough to make them
  // different origins.
  test::ProviderStandIn first({{200, kSegments}});
  test::ProviderStandIn second({{200, kSegments}});
  Fixture f(first.url());
  // The account's section moves p1 to another port: nothing is sent there.
  Processing moved = f.settings;
  // Changes a copy of the settings. The key on disk remains tied to the first provider's address.
  moved.providers[0].base_url = second.url();
  EXPECT_EQ(error_of([&] {
              processing::transcribe_with_provider(f.tmp.path(), moved, seconds_of_audio(1), f.audio_file(), f.options());
            }),
            "the key of provider p1 was stored for another address; store it again with "
            "`quillfen processing key p1`");
  // The origin is checked before the connection is used, so neither key nor audio leaves.
  EXPECT_TRUE(second.requests().empty());
  // The refusal does not spoil the stored key: with the unchanged settings the same key still
  // works.
  EXPECT_NO_THROW(f.run(seconds_of_audio(1)));
  EXPECT_EQ(first.requests().size(), 1u);
}

TEST(RemoteTranscription, HelpersOfThePieces) {
  // 600 s at 16000 Hz is 9600000 samples a piece. 1500 s is 24000000 samples, so the third piece
  // holds the remaining 4800000, or 300 s. The ends are exclusive.
  EXPECT_EQ(processing::transcription_pieces(1500 * 16000, 16000, 600),
            (std::vector<processing::Piece>{{0, 9600000}, {9600000, 19200000}, {19200000, 24000000}}));
  // Without a piece length the audio is a single piece.
  EXPECT_EQ(processing::transcription_pieces(100, 16000, std::nullopt), (std::vector<processing::Piece>{{0, 100}}));
  // A rate of 0 would give pieces of no length, so the audio stays whole.
  EXPECT_EQ(processing::transcription_pieces(100, 0, 10), (std::vector<processing::Piece>{{0, 100}}));
  // No samples gives no pieces, not one empty piece.
  EXPECT_TRUE(processing::transcription_pieces(0, 16000, 10).empty());

  // The last two values lie outside -1 to 1 to exercise the clamping.
  const transcribe::DecodedAudio audio{{0.0f, 0.5f, -1.0f, 2.0f, -3.0f}, 8000};
  // Takes samples 1 to 4, since the end index 5 is exclusive: 0.5, -1, 2 and -3.
  const std::string wav = processing::encode_wav_piece(audio, 1, 5);
  // A 44-byte header, then four samples of two bytes.
  ASSERT_EQ(wav.size(), 44u + 8);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  // Copies out a header field at a byte offset. memcpy avoids a misaligned read; the value comes
  // out right on a little-endian machine, as WAV fields are little-endian.
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  // The RIFF size leaves out its own first 8 bytes: 52 - 8 = 44.
  EXPECT_EQ(u32(4), 8u + 36);
  EXPECT_EQ(u32(24), 8000u);
  // Bytes per second: 8000 samples of two bytes in one channel.
  EXPECT_EQ(u32(28), 16000u);
  EXPECT_EQ(u32(40), 8u);
  std::int16_t samples[4];
  std::memcpy(samples, wav.data() + 44, 8);
  EXPECT_EQ(samples[0], 16383);  // truncated toward zero
  // The scale is 32767 on both sides, so -1 gives -32767 and -32768 does not occur. 2 and -3 are
  // clamped to 1 and -1 first.
  EXPECT_EQ(samples[1], -32767);
  EXPECT_EQ(samples[2], 32767);
  EXPECT_EQ(samples[3], -32767);

  const struct {
    // Holds the leading bytes of a file. Entries with a NUL at the front pass their length,
    // because a plain literal would end at that NUL.
    std::string bytes;
    const char* name;
    const char* type;
  } names[] = {{"RIFF....WAVE", "episode.wav", "audio/wav"},
               {"OggS\0\0", "episode.ogg", "audio/ogg"},
               {"fLaC", "episode.flac", "audio/flac"},
               {std::string("\0\0\0\x20" "ftypM4A ", 12), "episode.m4a", "audio/mp4"},
               {std::string("\0\0\0\x20" "ftyp", 8), "episode.mp3", "audio/mpeg"},
               {"ID3\x03", "episode.mp3", "audio/mpeg"},
               {"Ri", "episode.mp3", "audio/mpeg"}};
  // The type is read from the bytes. What is not recognised goes up as MP3, and so does a
  // beginning that is too short to tell: "ftyp" without a brand, or "Ri".
  for (const auto& n : names) {
    EXPECT_EQ(processing::upload_name(n.bytes, false), (processing::UploadName{n.name, n.type})) << n.name;
  }
  // A chunk is a WAV made by the encoder, so the flag decides and the bytes are not consulted.
  EXPECT_EQ(processing::upload_name("RIFF", true), (processing::UploadName{"chunk.wav", "audio/wav"}));

  for (auto [model, format] : {std::pair{"gpt-4o-transcribe", "json"}, {"gpt-4o-mini-transcribe", "json"},
                               {"gpt-4o-transcribe-diarize", "verbose_json"}, {"whisper-1", "verbose_json"}}) {
    // The match is on the whole name: the diarize model begins with gpt-4o-transcribe and still
    // gets verbose_json.
    EXPECT_EQ(processing::transcription_response_format(model), format) << model;
  }
  for (auto [v, text] : {std::pair{0.0, "0"}, {-0.0, "0"}, {0.5, "0.5"}, {1.0, "1"}, {0.1, "0.1"}, {1e-7, "0.0000001"}}) {
    // Plain decimal without an exponent or a minus sign on zero: 1e-7 becomes 0.0000001.
    EXPECT_EQ(processing::temperature_text(v), text);
  }

  // The offset of 10 is added to both times. Whole numbers count as times, and an empty text still
  // makes a cue.
  EXPECT_EQ(processing::cue_from_segment(json::parse(R"({"start": 1, "end": 2.5, "text": ""})"), 10),
            (Cue{11, 12.5, "", std::nullopt, std::nullopt}));
  for (const char* bad : {R"({"start": "1", "end": 2, "text": "x"})", R"({"start": 1, "end": 2})", "[1, 2, \"x\"]"}) {
    // A malformed segment gives nothing instead of throwing, so the caller can skip it and keep
    // the rest of the reply.
    EXPECT_FALSE(processing::cue_from_segment(json::parse(bad), 0)) << bad;
  }
}

TEST(RemoteTranscription, WholeFileFromFfmpegGoesUpOnce) {
  auto ffmpeg = process::find_program("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
  test::ProviderStandIn provider({{200, kSegments}});
  Fixture f(provider.url() + "/v1", "gpt-4o-mini-transcribe");
  // These three are optional form fields. They are set on the copy in memory, which is the one
  // passed to the call.
  f.settings.transcription.params.language = "en-us";
  f.settings.transcription.params.prompt = "Names: Ada";
  f.settings.transcription.params.temperature = 0;
  const auto file = f.tmp / "tone.m4a";
  process::Options o;
  o.program = *ffmpeg;
  // One second of AAC in an MP4 container, so the bytes sniffed for the upload name are those of a
  // real encoder.
  o.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
            "-c:a", "aac", file.string()};
  ASSERT_TRUE(process::run(o).success());

  // The samples last 2 s and the file 1 s, which shows below that duration and cost follow the
  // samples.
  const auto result = processing::transcribe_with_provider(f.tmp.path(), f.settings, seconds_of_audio(2), file, f.options());
  const auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& fields = reqs[0].fields;
  std::vector<std::string> order;
  for (const auto& field : fields) order.push_back(field.name);
  // The optional fields come after the file. The index checks that follow depend on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"model", "response_format", "file", "language", "prompt", "temperature"}));
  EXPECT_EQ(fields[0].content, "gpt-4o-mini-transcribe");
  EXPECT_EQ(fields[1].content, "json");
  // The name is made from the sniffed type; the local name tone.m4a does not reach the provider.
  EXPECT_EQ(fields[2].filename, "episode.m4a");
  EXPECT_EQ(fields[2].content_type, "audio/mp4");
  EXPECT_EQ(fields[2].content, test::read_file(file));
  // The hint is sent as it was written; the normalised form en-US appears in the result alone.
  EXPECT_EQ(fields[3].content, "en-us");
  // A temperature of 0 is still sent, since being set is what counts.
  EXPECT_EQ(fields[5].content, "0");

  ASSERT_EQ(result.cues.size(), 1u);
  EXPECT_EQ(result.cues[0], (Cue{0.5, 1.5, " hello", std::nullopt, std::nullopt}));
  EXPECT_EQ(result.language, "en-US");  // the stage's own hint wins over the reply's
  // Confidence comes from the reply even though the language itself is the stage's hint.
  EXPECT_EQ(result.language_confidence, 0.9);
  EXPECT_DOUBLE_EQ(result.duration, 2.0);
  // 2 s at 0.00005 a second for this model is 0.0001.
  EXPECT_NEAR(result.usage.estimated_cost_usd, 2 * 0.00005, 1e-12);
}

TEST(RemoteTranscription, WholeFileOfAnySizeTheDownloadTakesGoesUpFromTheFile) {
  // Larger than any small file the daemon reads whole: each attempt sends it
  // again from the file, byte for byte.
  test::ProviderStandIn provider({{503}, {200, kSegments}});
  Fixture f(provider.url());
  std::string bytes(17u << 20, '\0');
  // i * 131 repeats every 256 bytes, and i / 4099 shifts the pattern by one every 4099 bytes.
  // Blocks at different offsets therefore differ, and one sent twice, lost or swapped would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  // These four bytes are enough for the upload to be named and typed as WAV.
  bytes.replace(0, 4, "RIFF");
  const auto file = f.audio_file(bytes);
  const auto result = processing::transcribe_with_provider(f.tmp.path(), f.settings, seconds_of_audio(2), file, f.options());
  EXPECT_EQ(result.cues.size(), 1u);
  const auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    // Model, response format and file; no optional parameter is set here.
    ASSERT_EQ(req.fields.size(), 3u);
    EXPECT_EQ(req.fields[2].filename, "episode.wav");
    EXPECT_EQ(req.fields[2].content_type, "audio/wav");
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two bodies of 17 MiB.
    EXPECT_TRUE(req.fields[2].content == bytes) << "sizes " << req.fields[2].content.size() << " and " << bytes.size();
  }

  // Past the download road's own limit (a sparse file), and what is not a
  // file: refused before anything is sent.
  const auto huge = f.tmp / "huge.mp3";
  test::write_file(huge, "ID3");
  // 4 × 2^30 + 1 = 4294967297 bytes, one over the limit. The cast is needed because the shift
  // would overflow an int.
  fs::resize_file(huge, (std::uint64_t{4} << 30) + 1);
  EXPECT_EQ(error_of([&] {
              processing::transcribe_with_provider(f.tmp.path(), f.settings, seconds_of_audio(2), huge, f.options());
            }),
            huge.string() + " is larger than 4294967296 bytes");
  EXPECT_EQ(error_of([&] {
              processing::transcribe_with_provider(f.tmp.path(), f.settings, seconds_of_audio(2), f.tmp.path(), f.options());
            }),
            f.tmp.path().string() + " is not a regular file");
  // The message comes from the system, so a fragment is checked.
  EXPECT_NE(error_of([&] {
              processing::transcribe_with_provider(f.tmp.path(), f.settings, seconds_of_audio(2), f.tmp / "gone.mp3",
                                                   f.options());
            }).find("No such file"),
            std::string::npos);
  // Still the two requests of the first run: none of the three refusals sent anything.
  EXPECT_EQ(provider.requests().size(), 2u);
}

TEST(RemoteTranscription, AProviderRefusingTheBodyByItsHeadIsFinal) {
  // It answers 413 as soon as it has the head and closes without reading the
  // body: one attempt, the status's own error, no wait.
  test::RawPeer peer("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Fixture f(peer.url());
  // 8 MiB keeps the client busy sending when the peer closes. The failed write must not hide the
  // 413 that has already arrived.
  const auto file = f.audio_file(std::string(8u << 20, 'x'));
  EXPECT_EQ(error_of([&] {
              processing::transcribe_with_provider(f.tmp.path(), f.settings, seconds_of_audio(2), file, f.options());
            }),
            "transcription provider returned 413 Payload Too Large");
  // Had the broken connection been taken for a transport failure, retry waits would be recorded
  // here.
  EXPECT_TRUE(f.waits.empty());
}

TEST(RemoteTranscription, ChunkedPiecesCarryTheirOffsets) {
  // The second piece answers with text only; the third with segments.
  test::ProviderStandIn provider({{200, R"({"segments": [{"start": 1, "end": 2, "text": "a"}], "language": "Spanish"})"},
                                  {200, R"({"text": "word", "language_prob": 0.4})"},
                                  {200, R"({"segments": [{"start": 3, "end": 4, "text": "c"}, {"start": "1", "end": 2, "text": "x"}]})"}});
  Fixture f(provider.url());
  // Turns on chunking: the body is now cut from the samples, and the file is not uploaded.
  f.settings.transcription.params.chunk_seconds = 600;
  const std::uint32_t rate = 1000;  // keeps the pieces small; the arithmetic is the same
  const auto result = f.run(seconds_of_audio(1500, rate));

  const auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::size_t lengths[] = {600, 600, 300};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& fields = reqs[i].fields;
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[2].filename, "chunk.wav");
    EXPECT_EQ(fields[2].content_type, "audio/wav");
    // 44 header bytes plus two per sample: 1200044 for the 600 s pieces and 600044 for the last
    // one.
    EXPECT_EQ(fields[2].content.size(), 44 + 2 * lengths[i] * rate);
  }
  ASSERT_EQ(result.cues.size(), 3u);
  EXPECT_EQ(result.cues[0], (Cue{1, 2, "a", std::nullopt, std::nullopt}));
  // A reply with text alone has no times, so its cue spans the whole piece, from 600 to 1200 s.
  EXPECT_EQ(result.cues[1], (Cue{600, 1200, "word", std::nullopt, std::nullopt}));
  // The third piece starts at 1200 s, so 3 becomes 1203. The segment whose start is a string is
  // skipped without failing the reply.
  EXPECT_EQ(result.cues[2], (Cue{1203, 1204, "c", std::nullopt, std::nullopt}));
  // Language and confidence may come from different replies: the name Spanish from the first
  // piece, turned into a code, and 0.4 from the second.
  EXPECT_EQ(result.language, "es");
  EXPECT_EQ(result.language_confidence, 0.4);
  EXPECT_EQ(result.usage.requests, 3u);
  EXPECT_DOUBLE_EQ(result.usage.audio_seconds, 1500);
  // 1500 s at 0.0001 a second is 0.15.
  EXPECT_NEAR(result.usage.estimated_cost_usd, 1500 * 0.0001, 1e-9);
}

TEST(RemoteTranscription, RepliesWithoutCuesAndCostCap) {
  // A segments list decides even when it is empty: its text is then ignored. Text is considered
  // when there is no list, and blank text counts as none.
  const struct {
    const char* name;
    std::vector<ScriptedReply> script;
    const char* error;
  } cases[] = {
      {"empty object", {{200, "{}"}}, "transcription provider returned neither timestamped segments nor text"},
      {"blank text", {{200, R"({"text": "  "})"}}, "transcription provider returned neither timestamped segments nor text"},
      {"empty segments beat text", {{200, R"({"segments": [], "text": "hello"})"}}, "transcription provider returned no timestamped cues"},
      {"every segment skipped", {{200, R"({"segments": [{"start": "1", "end": 2, "text": "x"}]})"}}, "transcription provider returned no timestamped cues"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProviderStandIn provider(c.script);
    Fixture f(provider.url());
    EXPECT_EQ(error_of([&] { f.run(seconds_of_audio(1)); }), c.error);
    // The reply was a proper 200, so an unusable content is not tried again.
    EXPECT_EQ(provider.requests().size(), 1u);
  }

  test::ProviderStandIn provider({{200, kSegments}});
  Fixture f(provider.url());
  f.settings.transcription.params.chunk_seconds = 600;
  f.settings.transcription.params.max_cost_usd = 0.05;
  // The third number is the price per second of audio. 1500 s would cost 0.15, and the first 600 s
  // piece alone 0.06, both over the cap of 0.05.
  f.settings.prices["whisper-1"] = {0, 0, 0.0001};
  // A rate of 100 keeps the buffer small; cost depends on seconds, not on samples.
  EXPECT_EQ(error_of([&] { f.run(seconds_of_audio(1500, 100)); }), "transcription stage cost limit reached");
  EXPECT_TRUE(provider.requests().empty());

  // The key file gone between runs fails before anything is sent.
  fs::remove(f.tmp / "provider-secrets" / "p1");
  // Lifted so that the missing key is the one thing left to stop the run.
  f.settings.transcription.params.max_cost_usd.reset();
  EXPECT_NE(error_of([&] { f.run(seconds_of_audio(1)); }).find("No such file"), std::string::npos);
  EXPECT_TRUE(provider.requests().empty());
}

TEST(RemoteTranscription, KeyInNoLogLineOrError) {
  std::string logged;
  quillfen::log::capture(&logged);
  // Trace lets the most detailed lines through, where a request header would be likeliest to
  // appear.
  quillfen::log::init(*quillfen::log::Filter::parse("trace"), false);
  std::vector<std::string> errors;
  // The first two replies repeat the key in their bodies, so an error that quoted the body would
  // give it away. The third takes the retry path.
  for (std::vector<ScriptedReply> script :
       {std::vector<ScriptedReply>{{401, "sk-test is wrong"}}, {{200, "<html>sk-test</html>"}}, {{503}, {200, kSegments}}}) {
    test::ProviderStandIn provider(script);
    // Made while the capture runs, so storing the key is covered as well as sending it.
    Fixture f(provider.url());
    errors.push_back(error_of([&] { f.run(seconds_of_audio(1)); }));
  }
  // Ends the capture before `logged` is read and goes out of scope.
  quillfen::log::capture(nullptr);
  EXPECT_EQ(logged.find("sk-test"), std::string::npos) << logged;
  for (const auto& e : errors) EXPECT_EQ(e.find("sk-test"), std::string::npos) << e;
}

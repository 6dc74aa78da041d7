/*
 * Turns an argument vector into either one typed Cli record or an Exit that carries a status and
 * finished text. A tree of command tables drives parsing, usage lines and help alike, so an
 * argument added to it shows up in all three. The parser walks the words once, collects raw
 * strings in one Matches per command level, then checks conflicts and required arguments and fills
 * in defaults. Conversion reads those strings back by id into the public structs, so ids must
 * agree between table and conversion. Help, version and error cases leave the parser as exceptions
 * that parse() turns into an Exit. The last part resolves device options to a JSON target and
 * rewrites the shorthand commands as Run records.
 */
#include "cli.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_info.h"
#include "build_trust.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/os.h"

namespace quillfen::cli {

namespace fs = std::filesystem;

// ===========================================================================
// Definition tables
// ===========================================================================

namespace {

// The kind decides whether an option consumes a word and how that word is checked. Flag takes
// none, Path accepts any bytes because file names need not be UTF-8, and Text must be valid UTF-8.
// Integer kinds are checked for syntax and range, float kinds for syntax alone.
enum class Kind { Flag, Text, Path, I32, I64, U64, F32, F64 };

// One row of a command's table. The builders return a reference to the object itself so that calls
// chain; such a chain ends as an lvalue, so putting it in a list copies the row and no reference
// to the temporary survives.
struct Arg {
  // Key under which the parser stores values and the Reader finds them; conflict lists use it too.
  // It can differ from what the user types: --ref fills the id "reference".
  std::string id;
  std::string long_name;   // empty: positional
  std::string value_name;  // shown in <>; empty for flags
  Kind kind = Kind::Text;
  bool required = false;
  // Without this a second use of the argument is a usage error. On a positional it also keeps the
  // parser on the same slot, so a positional placed after it in the table would never be reached.
  bool multiple = false;  // repeatable option, or a positional that takes the rest
  bool global = false;    // also accepted by every subcommand, after its name
  // Filled in after the required check, so a default does not satisfy a required argument. An
  // empty default still counts as a value and reads back as an empty string, though help leaves it
  // out.
  std::optional<std::string> default_value;
  std::string help;
  std::string long_help;  // empty: same as help
  // An entry on one side is enough to reject the pair, and the order of typing does not matter,
  // because the check runs over the collected values after the last word.
  std::vector<std::string> conflicts;  // ids

  // An empty long name is the sole mark of a positional, so an option built without one would be
  // filled by bare words.
  bool positional() const { return long_name.empty(); }

  // Builders, so that the tables below read like the command's documentation.
  Arg& val(std::string name) {
    value_name = std::move(name);
    return *this;
  }
  Arg& as(Kind k) {
    kind = k;
    return *this;
  }
  Arg& req() {
    required = true;
    return *this;
  }
  Arg& many() {
    multiple = true;
    return *this;
  }
  Arg& glob() {
    global = true;
    return *this;
  }
  Arg& def(std::string v) {
    default_value = std::move(v);
    return *this;
  }
  Arg& h(std::string text) {
    help = std::move(text);
    return *this;
  }
  Arg& lh(std::string text) {
    long_help = std::move(text);
    return *this;
  }
  Arg& conflicts_with(std::vector<std::string> ids) {
    conflicts = std::move(ids);
    return *this;
  }
};

// Turns "no_start" into "no-start" for the typed name. The id keeps its underscore, which is why
// lookups in the conversion code use the underscored form.
std::string dashed(std::string s) {
  for (auto& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

// A long option filling the field `id`: --id-with-dashes <ID>.
Arg opt(std::string id) {
  Arg a;
  a.long_name = dashed(id);
  a.value_name = ascii::uppered(id);
  // The id is moved last because both names above are derived from it. For "work_dir" the result
  // is --work-dir with the value shown as WORK_DIR.
  a.id = std::move(id);
  return a;
}
// The same under another long name.
Arg opt_named(std::string id, std::string long_name) {
  Arg a = opt(std::move(id));
  // Only the typed name changes. The value name still comes from the id, so --ref is shown with
  // <REFERENCE> unless val() replaces it.
  a.long_name = std::move(long_name);
  return a;
}
// Needs no value name, because option_display adds the angle brackets for other kinds only.
// Presence is the whole value: the parser stores an empty string per use and the Reader asks
// whether the id is there.
Arg flag(std::string id) {
  Arg a;
  a.long_name = dashed(id);
  a.id = std::move(id);
  a.kind = Kind::Flag;
  return a;
}
// Leaving the long name empty makes this positional. Slots are filled in the order the positionals
// stand in the command's table, so reordering them changes what users must type.
Arg pos(std::string id) {
  Arg a;
  a.value_name = ascii::uppered(id);
  a.id = std::move(id);
  return a;
}

// A command with its arguments and nested commands. Parser, Chain and the help code keep raw
// pointers into these vectors, so a tree must be complete before any of them is made from it and
// must not change or move afterwards.
struct Def {
  std::string name;
  std::string about;
  std::string long_about;  // empty: same as about
  // Affects the command list in help and nothing else: a hidden command still parses, and asking
  // for help on it by name still prints its page.
  bool hidden = false;
  // When set, stopping at this command gives its short help with status 2. When clear, the absence
  // is left to the conversion code; a bare "models" is accepted that way.
  bool subcommand_required = false;
  bool has_version = false;
  std::vector<Arg> args;
  std::vector<Def> subs;
};

Def cmd(std::string name, std::string about, std::string long_about = "") {
  Def d;
  d.name = std::move(name);
  d.about = std::move(about);
  d.long_about = std::move(long_about);
  return d;
}

constexpr const char* kPhoneExample = "http://192.168.1.20:8765";

// The ways to name devices, shared by "run" and its shorthands. They are not declared as
// conflicting: if several are typed, resolve_targets applies its own precedence, with --device
// first, then --all, form factor and platform.
std::vector<Arg> target_args() {
  return {
      opt_named("devices", "device").val("name-or-id").many().h(
          "A device's name (case-insensitive) or id. Repeat to target several"),
      flag("all").h("Every registered device"),
      opt("form_factor").val("form-factor").h("Every device of this form factor: phone, tablet, desktop, browser, watch"),
      opt("platform").h("Every device on this platform: ios, ipados, android, web, macos, watchos"),
  };
}

// `run`'s shorthands: their own positional (if any), the target group, --json.
Def shorthand(std::string name, std::string about, std::optional<Arg> positional) {
  // Positionals and options may be mixed freely in one list. The parser counts slots among the
  // positionals alone, and help prints the two groups apart, each in list order.
  Def d = cmd(std::move(name), std::move(about));
  if (positional) d.args.push_back(*positional);
  for (auto& a : target_args()) d.args.push_back(a);
  d.args.push_back(flag("json"));
  return d;
}

// Shared by "add" and "transcribe", which therefore take the same arguments. The empty default for
// the title lets conversion read it as plain text without failing when it was not typed.
Def add_like(std::string name, std::string about) {
  Def d = cmd(std::move(name), std::move(about));
  d.args = {
      pos("episode_id").req(),
      opt("title").def(""),
      opt("language").h("The episode's language, BCP-47 (`en`, `pt-BR`), or `auto`"),
  };
  return d;
}

// Builds the whole tree anew per call, since the default of pair's --api comes from the settings.
// A command name must match a branch in convert_command, its ids must match what that branch
// reads, and the order here is the order in which help lists the commands.
Def build_definition(const ParseSettings& settings) {
  Def top = cmd("quillfen",
                "Tavro by Quillfen, from Brellam Labs LLC — does the expensive work where there is a power cable.");
  // No other command sets this, so --version and -V are honoured before a subcommand name and are
  // unexpected arguments after one.
  top.has_version = true;
  // Options marked with glob() can be typed before or after a subcommand name. --licenses and
  // --device must come before it, because the search through the parent commands skips entries
  // that are not global.
  top.args = {
      flag("licenses").h("Print embedded third-party licence notices without pairing or starting Tavro"),
      opt("device")
          .h(fmt::format("The phone's device API, e.g. {}. Phone mode only", kPhoneExample))
          .lh(fmt::format("The phone's device API, e.g. {}. Phone mode only.\n\n"
                          "Not a global option: `run` and its shorthands take their own `--device <name-or-id>` to "
                          "pick one of the account's devices, and a global option of the same name would shadow it. "
                          "Give the phone URL before the subcommand name.",
                          kPhoneExample)),
      opt("backend").glob().h("Which transcriber to use. Defaults to the best one in this build"),
      opt("work_dir").glob().h(
          "Store audio and processing files on this volume (settings and queue stay in app support)"),
      opt("listen").glob().def(std::string(kDefaultListen)).h(
          "Loopback on purpose — this process holds a token and has no auth of its own"),
      flag("require_token").glob().h("Require a dashboard token when listening off loopback. Can also be enabled with "
                                     "ZADODIZEV_DASHBOARD_REQUIRE_TOKEN=1 or in Settings"),
  };

  auto& subs = top.subs;

  // 1 diarize
  {
    Def d = cmd("diarize", "Diarize one local audio file (who spoke when) and time it",
                "Diarize one local audio file (who spoke when) and time it.\n\nWith `--ref`, scores it against hand "
                "labels (DER, word speaker accuracy). Touches no spool, pairing or speaker library.");
    // Each numeric kind should agree with the type that convert_command asks for. The parser
    // reports a bad value with the usage line of this command; a mismatch between the two would
    // surface later, as a conversion error with the top-level usage line.
    d.args = {
        pos("file").as(Kind::Path).req(),
        opt("model").def("default"),
        opt_named("reference", "ref").as(Kind::Path).h(
            "Hand labels: {\"turns\": [{\"start\",\"end\",\"speaker\"}]} in the clip's time base"),
        opt("cues").as(Kind::Path).h("A `bench-stt` output (cues with word timings) for word speaker accuracy"),
        opt("threads").as(Kind::I32),
        opt("threshold").as(Kind::F32),
        opt("merge").as(Kind::F32).h("Voiceprint merge threshold after clustering"),
        opt("shift").as(Kind::F32).h("Segmentation window shift ratio (default 0.1)"),
        opt("speakers").as(Kind::U64),
        opt("start").as(Kind::F64).h("Only diarize from this second (cue times are shifted to match)"),
        opt("duration").as(Kind::F64),
        opt("output").as(Kind::Path),
        opt("library").as(Kind::Path).h("End to end against a SCRATCH speaker library file (never the daemon's)"),
        opt("episode_id"),
        opt("persons").as(Kind::Path),
        opt("confirm").many().h("`<cluster>=<name>`, repeatable: confirm as the owner would"),
    };
    subs.push_back(d);
  }
  // 2 bench-stt
  {
    Def d = cmd("bench-stt", "Transcribe one local audio file with one engine and write its cues as JSON",
                "Transcribe one local audio file with one engine and write its cues as JSON.\n\nFor engine benchmarks; "
                "needs no pairing and touches no queue. For a side-by-side comparison use `quillfen models op "
                "stt.compare`.");
    d.args = {
        pos("file").as(Kind::Path).req().h("The audio file"),
        opt("engine").def("auto").h("Engine: routed, whisper, apple-speech, auto, parakeet"),
        opt("language").h("Language, BCP-47 (`en`, `pt-BR`); omit to detect it"),
        opt("model").def("default").h("Model id for the engine (see `quillfen models op catalog.list`)"),
        opt("output").as(Kind::Path).req().h("Where to write the JSON result"),
    };
    subs.push_back(d);
  }
  // 3 version
  {
    Def d = cmd("version", "Print this build's version, commit and target",
                "Print this build's version, commit and target.\n\n`--json` gives {name, product, version, commit, "
                "built, target, homepage, copyright} for scripts.");
    d.args = {flag("json")};
    subs.push_back(d);
  }
  // 4 tui
  subs.push_back(cmd("tui", "Open the interactive terminal view of this Tavro (status, jobs, models)",
                     "Open the interactive terminal view of this Tavro (status, jobs, models).\n\nTalks to the running "
                     "daemon's local API, like the dashboard. Keys: Tab/1-5 switch views, ? help, q quits."));
  // 5 models
  {
    Def d = cmd("models", "Show, download or remove speech models, and run model operations",
                "Show, download or remove speech models, and run model operations.\n\nWith no subcommand, lists them. "
                "Same data as the dashboard's Settings -> Models and `GET /api/models`; `models op` runs any operation "
                "of the local API's `/api/models/ops`.");
    // Global, so it is also accepted after "list" or "op". Wherever it is typed, the parser stores
    // it with "models", and that is the level conversion reads it from.
    d.args = {flag("json").glob().h("Print JSON (the `GET /api/models` document)")};
    d.subs.push_back(cmd("list", "List the engines and models for this computer"));
    Def download = cmd("download", "Download (or repair) a model or an Apple language pack",
                       "Download (or repair) a model or an Apple language pack.\n\nFor example "
                       "`parakeet-tdt-0.6b-v3-int8`, `ggml-base`, `ggml-large-v3-turbo`, or `apple-speech:fr-FR`; "
                       "catalog models such as `cohere-transcribe-2.0-nano-q8` via `models op models.download`.");
    download.args = {pos("id").req()};
    d.subs.push_back(download);
    Def remove = cmd("remove", "Remove a downloaded model's files");
    remove.args = {pos("id").req()};
    d.subs.push_back(remove);
    Def op = cmd(
        "op", "Run one model operation by name, e.g. `catalog.list` or `stt.compare`",
        "Run one model operation by name, e.g. `catalog.list` or `stt.compare`.\n\nParameters are `key=value` pairs (a "
        "value that parses as JSON is used as JSON). `quillfen models op ops` lists every operation. The same "
        "operations are `POST /api/models/ops/<op>` on the local API and the `models` remote command. Talks to the "
        "running daemon when there is one. Exit codes: 0 ok, 2 bad or unknown parameters, 3 unavailable or busy, 1 "
        "anything else.\n\nExamples: quillfen models op catalog.routing --json quillfen models op models.download "
        "id=cohere-transcribe-2.0-nano-q8 quillfen models op engine.language language=fr model=ggml-large-v3-turbo "
        "quillfen models op stt.compare file=clip.wav a=routed b=whisper language=fr quillfen models op engine.reset");
    // The repeatable positional stands last and takes all remaining bare words, kept exactly as
    // typed; no key=value splitting happens here. A parameter that starts with a dash needs a
    // preceding -- to be read as one.
    op.args = {pos("op").req(), pos("params").many()};
    d.subs.push_back(op);
    subs.push_back(d);
  }
  // 6 priority
  {
    Def d = cmd("priority", "Show or set how hard Tavro works this machine",
                "Show or set how hard Tavro works this machine.\n\n`low` (macOS Background, the old behaviour), "
                "`balanced` (Standard + nice 5, default) or `high`. `plist-keys` prints the LaunchAgent keys for the "
                "saved choice (the installers use it).");
    // The table cannot express that a value belongs to "set", nor limit the action to the listed
    // words. Any UTF-8 text passes the parser, so the code that runs the command sees whatever was
    // typed.
    d.args = {pos("action").req().h("`get`, `set`, or `plist-keys`"), pos("value")};
    subs.push_back(d);
  }
  // 7 proxy
  {
    Def d = cmd("proxy", "Read or replace the local JSON proxy policy");
    d.subcommand_required = true;
    d.subs.push_back(cmd("get", "Print the proxy policy as JSON"));
    Def set = cmd("set", "Replace the proxy policy with a JSON file");
    set.args = {pos("file").as(Kind::Path).req()};
    d.subs.push_back(set);
    subs.push_back(d);
  }
  // 8 processing
  {
    Def d = cmd("processing", "Read or set stage providers, models, parameters, budgets and local keys");
    d.subcommand_required = true;
    d.subs.push_back(cmd("get", "Print active settings and per-provider key presence (never key contents)"));
    Def set = cmd("set", "Read a complete processing JSON object from a file and validate/save it");
    set.args = {pos("file").as(Kind::Path).req()};
    d.subs.push_back(set);
    Def key = cmd("key", "Read one provider key from stdin and store it outside settings.json");
    key.args = {pos("id").req()};
    d.subs.push_back(key);
    Def job = cmd("job", "Show each processing attempt and its usage for a job id");
    job.args = {pos("id").as(Kind::I64).req()};
    d.subs.push_back(job);
    d.subs.push_back(cmd("usage", "Show lifetime processing usage, including each configured provider"));
    subs.push_back(d);
  }
  // 9 serve
  subs.push_back(cmd("serve", "Run the daemon and serve the dashboard (what a bare `quillfen` does)"));
  // 10 dashboard
  {
    Def d = cmd("dashboard", "Start Tavro if needed and open its local dashboard in your browser");
    d.args = {flag("no_start").h("Wait for the app's registered login service instead of starting one")};
    subs.push_back(d);
  }
  // 11 doctor
  subs.push_back(cmd("doctor", "Check the phone or account, the token and the transcriber, then exit"));
  // 12 add
  subs.push_back(add_like("add", "Queue an episode by its device id"));
  // 13 pair
  {
    Def d = cmd("pair", "Pair this machine, once, durably — to one phone or to a Quillfen account",
                "Pair this machine, once, durably — to one phone or to a Quillfen account.\n\nReads the token on STDIN "
                "— never an argument, because argv is visible to every process on the box for as long as the call "
                "runs. Verifies it BEFORE storing, so a typo or an under-scoped token fails here rather than at three "
                "in the morning in a LaunchAgent log.");
    // Phone address, account token and pairing code exclude one another pairwise, but giving none
    // of them passes the parser too. This --device is separate from the top-level one: typed
    // before "pair" it fills the Cli record, typed after it fills the Pair record.
    d.args = {
        opt("device").h(fmt::format("The phone's device API, e.g. {}", kPhoneExample)).conflicts_with({"account", "code"}),
        flag("account")
            .h("Pair to a Quillfen account instead of one phone. Reads a long-lived personal access token on stdin — "
               "see `--code` for a pairing flow that never has a long-lived secret pass through a terminal at all")
            .conflicts_with({"code", "device"}),
        opt("code")
            .h("Exchange a short-lived pairing code (from `tavro_setup`, or `POST /v1/companions/pairing-codes`) for "
               "this machine's OWN scoped companion credential — no token on stdin, no long-lived secret ever typed "
               "anywhere. See `pair_code`'s doc")
            .conflicts_with({"device", "account"}),
        opt("api").def(settings.api_default).h("The account API, when pairing with `--account` or `--code`"),
    };
    subs.push_back(d);
  }
  // 14 status
  subs.push_back(cmd("status", "Alias of `doctor`"));
  // 15 dashboard-token
  subs.push_back(cmd(
      "dashboard-token", "Print the dashboard token a network-exposed dashboard requires",
      "Print the dashboard token a network-exposed dashboard requires.\n\nUsed when network token protection is "
      "enabled — see `api`'s module doc. Reads before pairing is even required (same as `pair` and `segments`): the "
      "token lives in `settings.json` beside the device/account address, generated and persisted on first read if it "
      "is not there yet, so this prints the SAME value a running (or not yet started) daemon on this machine already "
      "is or will be checking. `ZADODIZEV_DASHBOARD_TOKEN`, if set, is printed instead and is never written to disk."));
  // 16 dashboard-secure
  subs.push_back(cmd("dashboard-secure", "Show how to secure a network-exposed dashboard"));
  // 17 devices
  {
    Def d = cmd("devices", "The account's registered devices");
    d.args = {flag("json")};
    subs.push_back(d);
  }
  // 18 commands
  {
    Def d = cmd("commands", "The command catalogue this build knows about");
    d.args = {pos("filter").h("Only ids or paths containing this text"), flag("json")};
    subs.push_back(d);
  }
  // 19 run
  {
    Def d = cmd("run", "Run one command from the catalogue against the account's devices",
                "Run one command from the catalogue against the account's devices.\n\nSee `README.md`'s \"Command "
                "line\" section for composable examples.");
    d.args = {
        pos("command_id").req(),
        opt_named("params", "param").val("k=v").many().h(
            "`key=value`, filling a `{placeholder}` in the command's path. Repeatable"),
        opt("query").val("k=v").many().h("`key=value`, sent as the request's query. Repeatable"),
        opt("body").h("A JSON object, `@file`, or `-` for stdin"),
    };
    for (auto& a : target_args()) d.args.push_back(a);
    d.args.push_back(flag("json"));
    subs.push_back(d);
  }
  // 20-24 the shorthands
  subs.push_back(shorthand("now", "What is playing right now — `run status`", std::nullopt));
  subs.push_back(
      shorthand("play", "Start or resume playback, or play a specific episode — `run play`", pos("episode_id")));
  subs.push_back(shorthand("pause", "Pause playback — `run pause`", std::nullopt));
  // No default in the table: the 30 is supplied by as_run, so this help text and that constant
  // have to change together. A negative number must follow a --, as in "skip -- -5", because a
  // bare word starting with a dash is read as an option.
  subs.push_back(
      shorthand("skip", "Skip forward, in seconds (default 30) — `run skip`", pos("seconds").as(Kind::F64)));
  subs.push_back(
      shorthand("seek", "Seek to an absolute position, in seconds — `run seek`", pos("seconds").as(Kind::F64).req()));
  // 25 transcribe
  subs.push_back(add_like("transcribe", "Queue an episode for transcription. Alias of `add`"));
  // 26 retitle
  {
    Def d = cmd("retitle", "Re-title chapters this Tavro already delivered, without re-transcribing",
                "Re-title chapters this Tavro already delivered, without re-transcribing.\n\nBoundaries stay, headings "
                "become topic titles (see `chapter_titles`). Dry run unless `--apply`. Every run writes a reversible "
                "backup under `<data dir>/retitle/<run>/`; `--revert <that dir> --apply` restores it.");
    d.args = {
        opt_named("episodes", "episode").many().h("An account episode id (repeatable)"),
        opt("show").h("Only episodes whose show name contains this"),
        flag("all").h("Every Tavro result on the account"),
        flag("apply").h("Actually PUT the new titles to the account (default: dry run)"),
        flag("crowd").h(
            "Also re-submit this Tavro's crowd chapter contributions (they go back to pending for moderation)"),
        flag("force").h("Re-title even results already stamped with the current titles version"),
        opt("revert").as(Kind::Path).h("Restore the titles a previous run backed up (a `retitle/<run>` dir)"),
        opt("limit").as(Kind::U64).h("At most this many episodes"),
    };
    subs.push_back(d);
  }
  // 27 jobs
  {
    Def d = cmd("jobs", "The spool's jobs");
    d.args = {flag("json")};
    subs.push_back(d);
  }
  // 28 update
  {
    Def d = cmd("update", "Check for, or install, a newer Tavro build",
                "Check for, or install, a newer Tavro build.\n\nExit code with no `--install`: 0 up to date, 10 an "
                "update is available, 1 the check itself failed (network, bad manifest). Never installs by itself — "
                "that needs `--install`, or the opt-in `update.autoInstall` setting the periodic checker reads.");
    d.args = {
        flag("install").h("Download, verify and install the latest build now").conflicts_with({"rollback"}),
        flag("rollback")
            .h("Restore the binary `--install` backed up, undoing the last install. Fails clearly if there is nothing "
               "to roll back to")
            .conflicts_with({"install"}),
    };
    subs.push_back(d);
  }
  // 29 update-helpers (hidden)
  {
    Def d = cmd("update-helpers",
                "Installs the helper files this binary's release lists (from the manifest saved in "
                "`update-state.json`) when they are missing or damaged, then exits. Run by the binary that just "
                "installed this one, so helpers it did not know about still arrive with the update");
    d.hidden = true;
    d.args = {opt("data_dir").as(Kind::Path).req()};
    subs.push_back(d);
  }
  // 30 update-watchdog (hidden)
  {
    Def d = cmd("update-watchdog", "");
    d.hidden = true;
    d.args = {opt("data_dir").as(Kind::Path).req(), opt("exe").as(Kind::Path).req()};
    subs.push_back(d);
  }
  // 31 migrate-app-id (hidden)
  {
    Def d = cmd("migrate-app-id",
                "Runs, or re-confirms, the one-time migration of the former app identity (data folder and keychain "
                "item) to Tavro's own, prints a JSON report and exits. Every start already runs the migration; this "
                "command exists so that an installer can run it explicitly and act on its exit code");
    d.hidden = true;
    subs.push_back(d);
  }
  // 32 segments
  {
    Def d = cmd("segments", "Run the audio-segment detectors on local files, without pairing or a daemon",
                "Run the audio-segment detectors on local files, without pairing or a daemon.\n\nFor verifying the "
                "pipeline against real downloaded audio in a scratch directory without touching a paired install's "
                "spool or credentials.\n\n`primary` is the episode audio (any format `ffmpeg` reads). Pass "
                "`--secondary` for a SECOND download of the same episode to exercise self-differencing, and `--cues` "
                "for a transcript (one JSON object per line, or a JSON array) to exercise the phrase pass.");
    d.args = {
        pos("primary").as(Kind::Path).req(),
        opt("secondary").as(Kind::Path),
        opt("cues").as(Kind::Path),
        opt("feed_duration").as(Kind::F64).h(
            "The feed's claimed duration, seconds — enables the `should_self_difference` duration check when "
            "`--secondary` was not already forced by its presence"),
        flag("json"),
    };
    subs.push_back(d);
  }
  // 33 chapters
  {
    Def d = cmd("chapters", "Derive chapters for a transcript file, offline",
                "Derive chapters for a transcript file, offline.\n\nThe worker's own ad detection (transcript phrases, "
                "plus the acoustic refinement when `--audio` is given) and its own chapter derivation and titling "
                "(`worker::derive_titled_chapters`), with the bundled processing defaults (local topic titles; no "
                "model, no network). No pairing, spool or daemon involved.\n\n`cues` is a JSON array of cues or a "
                "result document with a `cues` key (as Tavro PUTs it). With `--out`, writes that document back with "
                "`chapters` and `segments` replaced; otherwise prints them.");
    d.args = {
        pos("cues").as(Kind::Path).req(),
        opt("audio").as(Kind::Path),
        opt("show"),
        opt("title"),
        opt("out").as(Kind::Path),
    };
    subs.push_back(d);
  }
  return top;
}

// ===========================================================================
// Values
// ===========================================================================

// Decimal integer: an optional sign ("-" only where signed), then digits.
template <class T>
std::optional<std::string> check_integer(std::string_view s, T* out) {
  // The sign and digits are checked by hand before conversion. from_chars does not accept a
  // leading plus, and once the text is known to be all digits, a failure can be reported as a
  // number that does not fit.
  if (s.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    // Tested before the digits are looked at, so even "-0" is refused for an unsigned type.
    if (negative && !std::is_signed_v<T>) return "invalid digit found in string";
  }
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  // The minus goes back on before conversion so that the lowest value fits: -2147483648 is a valid
  // 32-bit number, while 2147483648 on its own is out of range and could not be negated
  // afterwards.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  T value{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  }
  if (ec != std::errc() || p != text.data() + text.size()) return "invalid digit found in string";
  // Written on success only. With a null pointer the call is a pure check, which is how
  // check_value uses it.
  if (out) *out = value;
  return std::nullopt;
}

// Decimal float: optional sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any letter case. Values beyond the
// range become infinite, as the usual float parsers do.
template <class T>
std::optional<std::string> check_float(std::string_view s, T* out) {
  static constexpr const char* kInvalid = "invalid float literal";
  if (s.empty()) return "cannot parse float from empty string";
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words are taken out before the digit grammar, which would reject them. A sign is kept for
  // infinity and ignored for nan.
  if (names_match(body, "inf") || names_match(body, "infinity")) {
    if (out) *out = negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    return std::nullopt;
  }
  if (names_match(body, "nan")) {
    if (out) *out = std::numeric_limits<T>::quiet_NaN();
    return std::nullopt;
  }
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, while "." or a lone sign does
  // not.
  if (int_digits + frac_digits == 0) return kInvalid;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return kInvalid;
  }
  // strtod would stop quietly at the first character it cannot use, and it also reads hexadecimal.
  // Requiring the whole word to be consumed turns away "1.5s" and "0x10".
  if (i != body.size()) return kInvalid;
  // The grammar is checked; strtod/strtof only convert (the C locale is in
  // force, so "." is the decimal point).
  std::string text(s);
  T value;
  // A float is converted directly, because going through double would round twice and can land on
  // a neighbouring value. The target type also decides what overflows: "1e39" becomes infinite as
  // a float and stays finite as a double.
  if constexpr (std::is_same_v<T, float>) {
    value = std::strtof(text.c_str(), nullptr);
  } else {
    value = std::strtod(text.c_str(), nullptr);
  }
  if (out) *out = value;
  return std::nullopt;
}

// nullopt when the word is a valid value of the kind, else the reason.
std::optional<std::string> check_value(Kind kind, std::string_view word) {
  // Only the reason is wanted here, so the converted numbers are thrown away. Reader::number later
  // runs the same functions on the same string, which keeps the check and the conversion in
  // agreement.
  switch (kind) {
    case Kind::Flag:
    case Kind::Path:
      return std::nullopt;
    case Kind::Text:
      if (!os::is_valid_utf8(word)) return "invalid UTF-8 was detected";
      return std::nullopt;
    case Kind::I32:
      return check_integer<std::int32_t>(word, nullptr);
    case Kind::I64:
      return check_integer<std::int64_t>(word, nullptr);
    case Kind::U64:
      return check_integer<std::uint64_t>(word, nullptr);
    case Kind::F32:
      return check_float<float>(word, nullptr);
    case Kind::F64:
      return check_float<double>(word, nullptr);
  }
  return std::nullopt;
}

// ===========================================================================
// Matches: what the parser saw, per command level
// ===========================================================================

struct Matches {
  // An id that is missing from the map was not given and has no default. Test for it with count or
  // find, since operator[] would create an empty entry that then looks like a given argument.
  std::map<std::string, std::vector<std::string>> values;  // id -> every value (flags: one "" per use)
  std::set<std::string> defaulted;                          // ids whose value is the default, not typed
  std::string sub_name;
  // Held by pointer because the type contains itself. The child also keeps its address when the
  // parent is moved, and the parser relies on that address while it reads the nested command.
  std::unique_ptr<Matches> sub;
};

// Raised when the collected strings do not supply what a record needs. Typed values and required
// arguments have been checked by then, so it chiefly catches a table and a conversion that
// disagree, or a default that is not valid for its type.
struct ConversionError {
  std::string message;
};

// Read-only access by id to the matches of one command level. It keeps a reference, so the Matches
// must outlive it. Plain getters such as text, path and number throw when the id is absent; the
// opt_ forms return nullopt instead, but still throw on a malformed number.
class Reader {
 public:
  explicit Reader(const Matches& m) : m_(m) {}

  bool has(const std::string& id) const { return m_.values.count(id) > 0; }
  // Typed on the command line, not filled in from the default.
  bool given(const std::string& id) const { return has(id) && m_.defaulted.count(id) == 0; }

  // Returns the first value alone, so repeatable arguments have to be read with list(). Use it for
  // arguments that are required or have a default; others need opt_text.
  std::string text(const std::string& id) const {
    auto it = m_.values.find(id);
    if (it == m_.values.end() || it->second.empty()) {
      throw ConversionError{"the following required argument was not provided: " + id};
    }
    return it->second.front();
  }
  std::optional<std::string> opt_text(const std::string& id) const {
    if (!has(id)) return std::nullopt;
    return text(id);
  }
  fs::path path(const std::string& id) const { return fs::path(text(id)); }
  std::optional<fs::path> opt_path(const std::string& id) const {
    if (!has(id)) return std::nullopt;
    return path(id);
  }
  bool flag(const std::string& id) const { return has(id); }
  std::vector<std::string> list(const std::string& id) const {
    auto it = m_.values.find(id);
    return it == m_.values.end() ? std::vector<std::string>{} : it->second;
  }
  template <class T>
  T number(const std::string& id) const {
    // Default values reach this point without having been checked, because the parser adds them
    // directly to the map. The error branch is therefore needed even though typed words were
    // checked earlier.
    std::string word = text(id);
    T value{};
    std::optional<std::string> bad;
    if constexpr (std::is_floating_point_v<T>) {
      bad = check_float<T>(word, &value);
    } else {
      bad = check_integer<T>(word, &value);
    }
    if (bad) throw ConversionError{fmt::format("invalid value '{}' for '{}': {}", word, id, *bad)};
    return value;
  }
  template <class T>
  std::optional<T> opt_number(const std::string& id) const {
    if (!has(id)) return std::nullopt;
    return number<T>(id);
  }
  TargetArgs target() const {
    // Filled by position, so the order must follow the fields of TargetArgs. The last two are both
    // optional strings, and swapping them would still compile.
    return TargetArgs{list("devices"), flag("all"), opt_text("form_factor"), opt_text("platform")};
  }

  const Matches* sub() const { return m_.sub.get(); }
  const std::string& sub_name() const { return m_.sub_name; }

 private:
  const Matches& m_;
};

// The noreturn mark lets the converters below end with this call instead of a return value.
[[noreturn]] void unrecognized(const std::string& name) {
  throw ConversionError{fmt::format("the subcommand '{}' wasn't recognized", name)};
}
[[noreturn]] void subcommand_missing() {
  throw ConversionError{"a subcommand is required but one was not provided"};
}

// The second reader looks at the nested level, where the arguments of "download" or "op" are
// stored; the first one sees only what belongs to "models". The caller skips this function when no
// subcommand was typed.
ModelsCommand convert_models_command(const Reader& r) {
  if (!r.sub()) subcommand_missing();
  Reader s(*r.sub());
  const auto& name = r.sub_name();
  if (name == "list") return {ModelsCommand::List{}};
  if (name == "download") return {ModelsCommand::Download{s.text("id")}};
  if (name == "remove") return {ModelsCommand::Remove{s.text("id")}};
  if (name == "op") return {ModelsCommand::Op{s.text("op"), s.list("params")}};
  unrecognized(name);
}

// The parser already stops when a required subcommand is missing, so the first line guards the
// dereference in case the table no longer demands one.
ProxyCommand convert_proxy_command(const Reader& r) {
  if (!r.sub()) subcommand_missing();
  Reader s(*r.sub());
  const auto& name = r.sub_name();
  if (name == "get") return {ProxyCommand::Get{}};
  if (name == "set") return {ProxyCommand::Set{s.path("file")}};
  unrecognized(name);
}

ProcessingCommand convert_processing_command(const Reader& r) {
  if (!r.sub()) subcommand_missing();
  Reader s(*r.sub());
  const auto& name = r.sub_name();
  if (name == "get") return {ProcessingCommand::Get{}};
  if (name == "set") return {ProcessingCommand::Set{s.path("file")}};
  if (name == "key") return {ProcessingCommand::Key{s.text("id")}};
  if (name == "job") return {ProcessingCommand::Job{s.number<std::int64_t>("id")}};
  if (name == "usage") return {ProcessingCommand::Usage{}};
  unrecognized(name);
}

// The matched subcommand's record; nullopt for a name that is not one of ours.
std::optional<Command> convert_command(const std::string& name, const Reader& r) {
  // These brace lists are filled by position and must follow the field order of the record.
  // Neighbours of one type, such as threshold, merge and shift, can be swapped without a compile
  // error and would then silently trade values.
  if (name == "diarize") {
    return Diarize{r.path("file"),
                   r.text("model"),
                   r.opt_path("reference"),
                   r.opt_path("cues"),
                   r.opt_number<std::int32_t>("threads"),
                   r.opt_number<float>("threshold"),
                   r.opt_number<float>("merge"),
                   r.opt_number<float>("shift"),
                   r.opt_number<std::uint64_t>("speakers"),
                   r.opt_number<double>("start"),
                   r.opt_number<double>("duration"),
                   r.opt_path("output"),
                   r.opt_path("library"),
                   r.opt_text("episode_id"),
                   r.opt_path("persons"),
                   r.list("confirm")};
  }
  if (name == "bench-stt") {
    return BenchStt{r.path("file"), r.text("engine"), r.opt_text("language"), r.text("model"), r.path("output")};
  }
  if (name == "version") return Version{r.flag("json")};
  if (name == "tui") return Tui{};
  if (name == "models") {
    std::optional<ModelsCommand> sub;
    // A bare "models" keeps the optional empty, which tells the command to do its default action
    // instead of failing here.
    if (r.sub()) sub = convert_models_command(r);
    return Models{sub, r.flag("json")};
  }
  if (name == "priority") return Priority{r.text("action"), r.opt_text("value")};
  if (name == "proxy") return Proxy{convert_proxy_command(r)};
  if (name == "processing") return Processing{convert_processing_command(r)};
  if (name == "serve") return Serve{};
  if (name == "dashboard") return Dashboard{r.flag("no_start")};
  if (name == "doctor") return Doctor{};
  if (name == "add") return Add{r.text("episode_id"), r.text("title"), r.opt_text("language")};
  if (name == "pair") return Pair{r.opt_text("device"), r.flag("account"), r.opt_text("code"), r.text("api")};
  if (name == "status") return Status{};
  if (name == "dashboard-token") return DashboardToken{};
  if (name == "dashboard-secure") return DashboardSecure{};
  if (name == "devices") return Devices{r.flag("json")};
  if (name == "commands") return Commands{r.opt_text("filter"), r.flag("json")};
  if (name == "run") {
    return Run{r.text("command_id"), r.list("params"), r.list("query"), r.opt_text("body"), r.target(), r.flag("json")};
  }
  if (name == "now") return Now{r.target(), r.flag("json")};
  if (name == "play") return Play{r.opt_text("episode_id"), r.target(), r.flag("json")};
  if (name == "pause") return Pause{r.target(), r.flag("json")};
  if (name == "skip") return Skip{r.opt_number<double>("seconds"), r.target(), r.flag("json")};
  if (name == "seek") return Seek{r.number<double>("seconds"), r.target(), r.flag("json")};
  if (name == "transcribe") return Transcribe{r.text("episode_id"), r.text("title"), r.opt_text("language")};
  if (name == "retitle") {
    return Retitle{r.list("episodes"), r.opt_text("show"),   r.flag("all"),
                   r.flag("apply"),    r.flag("crowd"),      r.flag("force"),
                   r.opt_path("revert"), r.opt_number<std::uint64_t>("limit")};
  }
  if (name == "jobs") return Jobs{r.flag("json")};
  if (name == "update") return Update{r.flag("install"), r.flag("rollback")};
  if (name == "update-helpers") return UpdateHelpers{r.path("data_dir")};
  if (name == "update-watchdog") return UpdateWatchdog{r.path("data_dir"), r.path("exe")};
  if (name == "migrate-app-id") return MigrateAppId{};
  if (name == "segments") {
    return Segments{r.path("primary"), r.opt_path("secondary"), r.opt_path("cues"),
                    r.opt_number<double>("feed_duration"), r.flag("json")};
  }
  if (name == "chapters") {
    return Chapters{r.path("cues"), r.opt_path("audio"), r.opt_text("show"), r.opt_text("title"),
                    r.opt_path("out")};
  }
  // The caller cannot tell this from a command line without a subcommand, as both leave the
  // optional empty. A table entry therefore needs its branch above, or typing it would look like
  // naming no command at all.
  return std::nullopt;
}

// Reads the top-level options, then hands the nested level to convert_command. Global options
// typed after the subcommand are still found here, because the parser stores a value at the level
// that defines the option.
Cli convert(const Matches& top) {
  Reader r(top);
  Cli cli;
  cli.licenses = r.flag("licenses");
  cli.device = r.opt_text("device");
  cli.backend = r.opt_text("backend");
  cli.work_dir = r.opt_text("work_dir");
  cli.listen = r.text("listen");
  // Tells a typed address from the default, even when the typed text equals the default. The
  // parser records which ids it filled in itself.
  cli.listen_given = r.given("listen");
  cli.require_token = r.flag("require_token");
  if (r.sub()) cli.command = convert_command(r.sub_name(), Reader(*r.sub()));
  return cli;
}

// ===========================================================================
// Help and usage
// ===========================================================================

// The commands from the top down to the one being shown.
using Chain = std::vector<const Def*>;

std::string command_path(const Chain& chain) {
  std::string out;
  for (const Def* d : chain) {
    if (!out.empty()) out += ' ';
    out += d->name;
  }
  return out;
}

// Required gives <FILE>, optional gives [VALUE], and repeatable adds dots, as in [PARAMS]... The
// same text serves usage lines, help rows and error messages.
std::string positional_display(const Arg& a) {
  std::string s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
  if (a.multiple) s += "...";
  return s;
}

std::string option_display(const Arg& a) {
  std::string s = "--" + a.long_name;
  if (a.kind != Kind::Flag) s += " <" + a.value_name + ">";
  return s;
}

std::string arg_display(const Arg& a) { return a.positional() ? positional_display(a) : option_display(a); }

// Required options are written out, since [OPTIONS] alone would hide that they must be given. For
// bench-stt the arguments read "[OPTIONS] --output <OUTPUT> <FILE>". The chain must hold at least
// one command, as its last element is the one described.
std::string usage_line(const Chain& chain) {
  const Def& d = *chain.back();
  std::string s = command_path(chain) + " [OPTIONS]";
  for (const auto& a : d.args) {
    if (!a.positional() && a.required) s += " " + option_display(a);
  }
  for (const auto& a : d.args) {
    if (a.positional()) s += " " + positional_display(a);
  }
  if (!d.subs.empty()) s += d.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

// The options a command accepts: its own, then the globals of the commands
// above it, nearest first.
std::vector<const Arg*> options_of(const Chain& chain) {
  std::vector<const Arg*> out;
  for (const auto& a : chain.back()->args) {
    if (!a.positional()) out.push_back(&a);
  }
  // Counts down from the parent of the last command to the top. With three commands in the chain
  // it visits index 1, then 0; with one command the test fails at once and the unsigned index is
  // not used.
  for (size_t i = chain.size() - 1; i-- > 0;) {
    for (const auto& a : chain[i]->args) {
      if (!a.positional() && a.global) out.push_back(&a);
    }
  }
  return out;
}

// Decides whether -h points to --help. A long text equal to the short one does not count. The loop
// over the command's own arguments is needed for positionals, which options_of leaves out; the
// loop after it brings in inherited options.
bool has_long_help(const Chain& chain) {
  const Def& d = *chain.back();
  if (!d.long_about.empty() && d.long_about != d.about) return true;
  for (const auto& a : d.args) {
    if (!a.long_help.empty() && a.long_help != a.help) return true;
  }
  for (const Arg* a : options_of(chain)) {
    if (!a->long_help.empty() && a->long_help != a->help) return true;
  }
  return false;
}

struct Row {
  std::string left;
  std::string help;
};

// The width must be at least the longest left part among the rows, because the padding is unsigned
// and would wrap around to a huge count. With a width of 10, a left part of 6 characters is
// followed by 6 spaces, so two remain after the longest one.
std::string render_short_rows(const std::vector<Row>& rows, size_t width) {
  std::string out;
  for (const auto& r : rows) {
    if (r.help.empty()) {
      out += r.left + "\n";
    } else {
      out += r.left + std::string(width - r.left.size() + 2, ' ') + r.help + "\n";
    }
  }
  return out;
}

// Blank lines stay empty instead of carrying the indent. The <= lets the last line through when no
// newline follows it; setting start one past the end then stops the loop. A text that ends in a
// newline produces one more blank line.
std::string indent_paragraphs(const std::string& text, size_t indent) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    out += line.empty() ? "\n" : std::string(indent, ' ') + line + "\n";
    start = end + 1;
  }
  return out;
}

// The blank line goes between rows and not after the last one, because each section added by
// render_help begins with a newline of its own.
std::string render_long_rows(const std::vector<Row>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    out += rows[i].left + "\n";
    if (!rows[i].help.empty()) out += indent_paragraphs(rows[i].help, 10);
    if (i + 1 < rows.size()) out += "\n";
  }
  return out;
}

// Long help falls back to the short text where none was written. A non-empty default is added on
// the same line in the short form and as a separate paragraph in the long one; if there is no help
// text, the default stands alone.
std::string arg_help(const Arg& a, bool long_form) {
  std::string text = (long_form && !a.long_help.empty()) ? a.long_help : a.help;
  if (a.default_value && !a.default_value->empty()) {
    std::string d = "[default: " + *a.default_value + "]";
    if (text.empty()) {
      text = d;
    } else {
      text += long_form ? "\n\n" + d : " " + d;
    }
  }
  return text;
}

// Describes the last command of the chain; the earlier ones supply the path in the usage line and
// the inherited options. The banner appears for the top command only. Short and long form differ
// in the texts chosen and in the layout of the argument rows, while the command list keeps its
// short layout in both.
std::string render_help(const Chain& chain, bool long_form, const std::string& banner) {
  const Def& d = *chain.back();
  const bool top = chain.size() == 1;
  std::string out;
  if (top && !banner.empty()) out += banner + "\n\n";
  std::string about = (long_form && !d.long_about.empty()) ? d.long_about : d.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(chain) + "\n";

  // Commands: the visible subcommands in definition order, then `help`.
  if (!d.subs.empty()) {
    std::vector<Row> rows;
    for (const auto& s : d.subs) {
      if (!s.hidden) rows.push_back({"  " + s.name, s.about});
    }
    // There is no table entry for this word. The parser handles it itself wherever a command has
    // subcommands, so its row is added by hand.
    rows.push_back({"  help", "Print this message or the help of the given subcommand(s)"});
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    out += "\nCommands:\n" + render_short_rows(rows, width);
  }

  std::vector<Row> positional_rows, option_rows;
  for (const auto& a : d.args) {
    if (a.positional()) positional_rows.push_back({"  " + positional_display(a), arg_help(a, long_form)});
  }
  for (const Arg* a : options_of(chain)) option_rows.push_back({"      " + option_display(*a), arg_help(*a, long_form)});
  const bool more = has_long_help(chain);
  // The help and version options are not in the tables either, as the parser matches them
  // directly. The hint about the other form is given only when a longer text exists; without one,
  // both forms say plain "Print help".
  option_rows.push_back({"  -h, --help", long_form && more    ? "Print help (see a summary with '-h')"
                                         : more               ? "Print help (see more with '--help')"
                                                              : "Print help"});
  if (d.has_version) option_rows.push_back({"  -V, --version", "Print version"});

  if (long_form) {
    if (!positional_rows.empty()) out += "\nArguments:\n" + render_long_rows(positional_rows);
    out += "\nOptions:\n" + render_long_rows(option_rows);
  } else {
    // One width covers both sections, so the help column lines up across arguments and options.
    // The command list above has a width of its own.
    size_t width = 0;
    for (const auto& r : positional_rows) width = std::max(width, r.left.size());
    for (const auto& r : option_rows) width = std::max(width, r.left.size());
    if (!positional_rows.empty()) out += "\nArguments:\n" + render_short_rows(positional_rows, width);
    out += "\nOptions:\n" + render_short_rows(option_rows, width);
  }
  return out;
}

// ===========================================================================
// The parser
// ===========================================================================

struct UsageError {
  std::string message;
  Chain chain;  // the command whose usage line goes with the message
};

// Thrown to leave the parse loop from wherever it is. Nothing after the request is read and
// finish() does not run, so "bench-stt --help" works without its required file; an error in an
// earlier word still comes first.
struct HelpRequest {
  Chain chain;
  bool long_form;
};

struct VersionRequest {};

// Stops when a subcommand that requires one of its own has none.
struct MissingSubcommand {
  // Kept apart from UsageError because parse() answers it with the command's whole short help
  // instead of a one-line message.
  Chain chain;
};

std::string shown(std::string_view word) {
  // Words that are not UTF-8 are shown with their bad bytes replaced.
  if (os::is_valid_utf8(word)) return std::string(word);
  // Once a word is known to be malformed, each byte from 0x80 up becomes a question mark,
  // including bytes of valid characters elsewhere in it, so the result is plain ASCII. The loop
  // variable must be unsigned: as a signed char each byte would compare below 0x80.
  std::string out;
  for (unsigned char c : word) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Good for one run, since run() moves its result out. It refers to the table and the words without
// copying them, so both must outlive it. levels_ is the path from the top command to the current
// one and points into the tree owned by root_, so a parser must not be copied or moved once built.
class Parser {
 public:
  Parser(const Def& top, const std::vector<std::string>& args) : args_(args) {
    levels_.push_back({&top, &root_});
  }

  Matches run() {
    // Starts after the program name. An empty vector is accepted as well and behaves like a
    // command line without arguments.
    size_t i = 1;
    bool only_positionals = false;
    size_t next_positional = 0;
    while (i < args_.size()) {
      // The index moves on at once, so below this line args_[i] is the word after the current one,
      // the candidate for an option's value.
      const std::string& word = args_[i++];
      const Def& cur = *levels_.back().def;
      // The first -- is dropped and everything after it is positional, a second -- included.
      // Subcommand names are not recognized any more either, so it belongs after them.
      if (!only_positionals && word == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && word.size() > 2 && word.starts_with("--")) {
        std::string name = word.substr(2);
        std::optional<std::string> attached;
        // Splits at the first equals sign, so --param=k=v passes "k=v" on. An empty attached
        // value, as in --title=, is kept and differs from no value.
        if (auto eq = name.find('='); eq != std::string::npos) {
          attached = name.substr(eq + 1);
          name.resize(eq);
        }
        if (name == "help" && !attached) throw HelpRequest{chain(), true};
        if (name == "version" && !attached && cur.has_version) throw VersionRequest{};
        // The owner is the level that defines the option, which for a global one may be above the
        // current command. Its value has to be recorded there, because conversion looks for it
        // there.
        auto [arg, owner] = find_option(name);
        if (!arg) throw UsageError{fmt::format("unexpected argument '{}' found", shown(word)), chain()};
        std::string value;
        if (arg->kind == Kind::Flag) {
          if (attached) {
            throw UsageError{fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                         shown(*attached), option_display(*arg)),
                             chain()};
          }
        } else if (attached) {
          // An attached value is taken whatever it begins with, so --shift=-0.5 works. With a
          // space, the branches below refuse -0.5 and advise this form.
          value = *attached;
        } else if (i < args_.size() && !looks_like_option(args_[i])) {
          value = args_[i++];
        } else if (i < args_.size() && !names_an_option(args_[i]) && !check_value(arg->kind, args_[i])) {
          // The next word begins with "-" and so reads as an option, though
          // none has its name (a negative number) and the option would take
          // it: say how to give it.
          throw UsageError{fmt::format("a value is required for '{}' but none was supplied; '{}' reads as an "
                                       "option, write --{}={}",
                                       option_display(*arg), shown(args_[i]), name, shown(args_[i])),
                           chain()};
        } else {
          // Reached when no word follows, when the next word names a real option, or when it
          // begins with a dash and would not be valid for this option anyway.
          throw UsageError{
              fmt::format("a value is required for '{}' but none was supplied", option_display(*arg)), chain()};
        }
        record(*arg, *owner, value);
        continue;
      }
      // There are no short options in the tables, so every other single-dash word is refused here,
      // negative numbers among them. They can be given as positionals after a --.
      if (!only_positionals && looks_like_option(word)) {
        if (word == "-h") throw HelpRequest{chain(), false};
        if (word == "-V" && cur.has_version) throw VersionRequest{};
        throw UsageError{fmt::format("unexpected argument '{}' found", shown(word)), chain()};
      }
      // A positional word: a subcommand name where the command has them.
      if (!cur.subs.empty() && !only_positionals) {
        // Does not return. It runs ahead of the lookup, so a subcommand called "help" could not be
        // reached.
        if (word == "help") help_subcommand(i);
        const Def* sub = find_sub(cur, word);
        if (!sub) throw UsageError{fmt::format("unrecognized subcommand '{}'", shown(word)), chain()};
        // Growing levels_ below may relocate its entries, but cur and m refer to objects outside
        // that vector and stay valid.
        Matches* m = levels_.back().matches;
        m->sub_name = sub->name;
        m->sub = std::make_unique<Matches>();
        levels_.push_back({sub, m->sub.get()});
        // Slots are counted per command, so the count starts again for the arguments of the one
        // just entered.
        next_positional = 0;
        continue;
      }
      std::vector<const Arg*> positionals;
      for (const auto& a : cur.args) {
        if (a.positional()) positionals.push_back(&a);
      }
      if (next_positional >= positionals.size()) {
        throw UsageError{fmt::format("unexpected argument '{}' found", shown(word)), chain()};
      }
      const Arg& a = *positionals[next_positional];
      record(a, *levels_.back().matches, word);
      // A repeatable positional keeps its slot and so collects every later bare word. Otherwise
      // the next word goes to the next slot, and once the slots run out it is reported as
      // unexpected.
      if (!a.multiple) ++next_positional;
    }
    finish();
    return std::move(root_);
  }

 private:
  struct Level {
    const Def* def;
    Matches* matches;
  };

  // A lone dash is not an option, which lets "--body -" take it as a value. Any longer word
  // starting with a dash counts as one, even "-5".
  static bool looks_like_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

  // A word that is an option of the command being read (or help/version).
  bool names_an_option(const std::string& w) {
    // Also true for -V and --version on commands that do not offer them, so such a word leads to
    // the plain message and not to advice to attach it as a value.
    if (w == "-h" || w == "-V") return true;
    if (w.size() <= 2 || !w.starts_with("--")) return false;
    std::string name = w.substr(2);
    if (auto eq = name.find('='); eq != std::string::npos) name.resize(eq);
    return name == "help" || name == "version" || find_option(name).first != nullptr;
  }

  // Names must match exactly, letter case included. The result points into the table and is null
  // when there is no such command.
  static const Def* find_sub(const Def& d, const std::string& name) {
    for (const auto& s : d.subs) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }

  // A copy of the current path, so that an exception can carry it after the parser is gone. Its
  // pointers lead into the command table, which must still exist when the exception is handled.
  Chain chain() const {
    Chain c;
    for (const auto& l : levels_) c.push_back(l.def);
    return c;
  }

  // The option of this name the current command accepts: its own first,
  // then a global one of the commands above it, nearest first. Returns the
  // matches of the command that defines it.
  std::pair<const Arg*, Matches*> find_option(const std::string& name) const {
    // The command's own options win over inherited ones. Since the owner's matches are returned,
    // --listen before or after "serve" fills the same entry, and typing it in both places counts
    // as a repeat.
    for (const auto& a : levels_.back().def->args) {
      if (!a.positional() && a.long_name == name) return {&a, levels_.back().matches};
    }
    for (size_t i = levels_.size() - 1; i-- > 0;) {
      for (const auto& a : levels_[i].def->args) {
        if (!a.positional() && a.global && a.long_name == name) return {&a, levels_[i].matches};
      }
    }
    return {nullptr, nullptr};
  }

  // Checks and stores one typed use. Flags store an empty string, so a second use of a flag is
  // caught like any other repeat. Defaults are added only after the last word, so typing an
  // argument that has one is not a repeat.
  void record(const Arg& a, Matches& m, const std::string& value) {
    auto& values = m.values[a.id];
    if (!values.empty() && !a.multiple) {
      throw UsageError{fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)), chain()};
    }
    if (a.kind != Kind::Flag) {
      if (auto bad = check_value(a.kind, value)) {
        throw UsageError{fmt::format("invalid value '{}' for '{}': {}", shown(value), arg_display(a), *bad), chain()};
      }
    }
    values.push_back(value);
  }

  // `help [COMMAND]...`: the long help of the command the names lead to.
  [[noreturn]] void help_subcommand(size_t i) {
    // Walks on from the current command, so "help models op" and "models help op" end at the same
    // page, and no names at all show the current command. Every following word is taken as a
    // command name, even one that starts with a dash.
    Chain c = chain();
    for (; i < args_.size(); ++i) {
      const Def* sub = find_sub(*c.back(), args_[i]);
      if (!sub) throw UsageError{fmt::format("unrecognized subcommand '{}'", shown(args_[i])), c};
      c.push_back(sub);
    }
    throw HelpRequest{c, true};
  }

  // After the last word: conflicts, required arguments, a required
  // subcommand; then the defaults of arguments that were not given.
  void finish() {
    // Grows along with the loop, so an error shows the usage of the command that owns the argument
    // and not that of the deepest one. Conflicts are compared within one level only.
    Chain c;
    for (auto& level : levels_) {
      c.push_back(level.def);
      const auto& values = level.matches->values;
      for (const auto& a : level.def->args) {
        if (!values.count(a.id)) continue;
        for (const auto& other_id : a.conflicts) {
          if (!values.count(other_id)) continue;
          const Arg* other = nullptr;
          for (const auto& b : level.def->args) {
            if (b.id == other_id) other = &b;
          }
          throw UsageError{fmt::format("the argument '{}' cannot be used with '{}'", arg_display(a),
                                       other ? arg_display(*other) : other_id),
                           c};
        }
      }
    }
    // The required check starts over from the top and runs after all conflicts, so a conflict is
    // reported first. It gathers everything missing at one level into one message: a bare
    // "bench-stt" lists both <FILE> and --output <OUTPUT>.
    c.clear();
    for (auto& level : levels_) {
      c.push_back(level.def);
      std::vector<std::string> missing;
      for (const auto& a : level.def->args) {
        if (a.required && !level.matches->values.count(a.id)) missing.push_back("  " + arg_display(a));
      }
      if (!missing.empty()) {
        std::string msg = "the following required arguments were not provided:";
        for (const auto& m : missing) msg += "\n" + m;
        throw UsageError{msg, c};
      }
    }
    const Level& last = levels_.back();
    // Only the last level can lack a subcommand, since each earlier one was left by entering one.
    // Missing required arguments are reported ahead of this.
    if (last.def->subcommand_required) throw MissingSubcommand{chain()};
    // Defaults must come last: added sooner, they would count as given in the conflict and
    // required checks. They go straight into the map without passing through record(), and their
    // ids are noted so that Reader::given can tell them from typed values.
    for (auto& level : levels_) {
      for (const auto& a : level.def->args) {
        if (a.default_value && !level.matches->values.count(a.id)) {
          level.matches->values[a.id] = {*a.default_value};
          level.matches->defaulted.insert(a.id);
        }
      }
    }
  }

  const std::vector<std::string>& args_;
  Matches root_;
  std::vector<Level> levels_;
};

std::string usage_error_text(const std::string& message, const Chain& chain) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage_line(chain));
}

}  // namespace

// ===========================================================================
// Public entry points
// ===========================================================================

std::string version_text() {
  // Has no final newline; parse() puts the program name in front and adds the newline when it
  // answers --version.
  return fmt::format("{} — Tavro by Quillfen\ncommit {} built {} for {}\n{}\n{}", build::version(), build::kCommit,
                     build::kDate, build::kTarget, build::kCopyright, build::kHomepage);
}

// Prints nothing and does not end the process. An Exit is filled with a status, then the text for
// a request that succeeded, then the text for a failure: help and version use 0 and the first
// text, errors use 2 and the second.
std::variant<Cli, Exit> parse(const std::vector<std::string>& args, const ParseSettings& settings) {
  // Declared outside the try block because the exceptions carry pointers into this table. The
  // parser is destroyed during unwinding, but the handlers still read the commands to build usage
  // lines and help.
  const Def top = build_definition(settings);
  try {
    Matches m = Parser(top, args).run();
    // Covers conversion alone. Its errors do not know which command they concern, so the usage
    // line shown is that of the top command.
    try {
      return convert(m);
    } catch (const ConversionError& e) {
      return Exit{2, "", usage_error_text(e.message, {&top})};
    }
  } catch (const HelpRequest& h) {
    return Exit{0, render_help(h.chain, h.long_form, settings.banner), ""};
  } catch (const VersionRequest&) {
    return Exit{0, "quillfen " + version_text() + "\n", ""};
  } catch (const UsageError& e) {
    return Exit{2, "", usage_error_text(e.message, e.chain)};
  } catch (const MissingSubcommand& m) {
    // The same help that -h prints, but as a failure with status 2, because the user did not ask
    // for it.
    return Exit{2, "", render_help(m.chain, false, settings.banner)};
  }
}

std::string_view command_name(const Command& c) {
  // Indexed by the position in the variant, so the order must be exactly that of the alternatives
  // of Command. The assertion compares only the counts; two swapped names would compile and report
  // the wrong command.
  static constexpr std::string_view kNames[] = {
      "diarize",  "bench-stt",   "version",         "tui",              "models",   "priority", "proxy",
      "processing", "serve",     "dashboard",       "doctor",           "add",      "pair",     "status",
      "dashboard-token", "dashboard-secure", "devices", "commands",     "run",      "now",      "play",
      "pause",    "skip",        "seek",            "transcribe",       "retitle",  "jobs",     "update",
      "update-helpers", "update-watchdog", "migrate-app-id", "segments", "chapters"};
  static_assert(std::size(kNames) == std::variant_size_v<Command>);
  return kNames[c.index()];
}

// ---- Device targets ----

bool names_match(std::string_view a, std::string_view b) { return ascii::iequals(a, b); }

namespace {
std::string join_names(const std::vector<const DeviceName*>& devices) {
  std::string out;
  for (const auto* d : devices) {
    if (!out.empty()) out += ", ";
    out += d->name;
  }
  return out;
}
}  // namespace

// Returns nullopt when no target option was given, which leaves the choice to the caller.
// Otherwise the result is the string "all", an object with formFactor or platform, or an object
// with a list of device ids. The first option that applies wins, so --all is ignored once a device
// was named.
std::optional<nlohmann::json> resolve_targets(const TargetArgs& target, std::span<const DeviceName> devices) {
  if (target.devices.empty()) {
    if (target.all) return nlohmann::json("all");
    if (target.form_factor) return nlohmann::json{{"formFactor", *target.form_factor}};
    if (target.platform) return nlohmann::json{{"platform", *target.platform}};
    return std::nullopt;
  }
  const std::vector<DeviceName> list(devices.begin(), devices.end());
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& wanted : target.devices) {
    // An exact id comes before any name, so a device whose name happens to equal another device's
    // id cannot make that id ambiguous.
    auto by_id = std::find_if(list.begin(), list.end(), [&](const DeviceName& d) { return d.device_id == wanted; });
    if (by_id != list.end()) {
      ids.push_back(std::string(by_id->device_id));
      continue;
    }
    auto named = devices_named(list, wanted);
    if (named.size() == 1) {
      ids.push_back(std::string(named.front()->device_id));
      continue;
    }
    // The first entry that matches nothing, or more than one device, ends the whole call with an
    // error, so a partial list is not returned. The message lists the known or the matching names
    // so that the user can correct the option.
    if (named.empty()) {
      std::vector<const DeviceName*> all;
      for (const auto& d : list) all.push_back(&d);
      throw Error(fmt::format("no device named {}. Known devices: {}", wanted,
                              all.empty() ? std::string("(none registered)") : join_names(all)));
    }
    throw Error(fmt::format("{} matches more than one device ({}) — use its id instead (see `quillfen devices --json`)",
                            wanted, join_names(named)));
  }
  return nlohmann::json{{"devices", ids}};
}

namespace {
// JSON has no way to write infinity or nan, yet the number parser accepts both words, so such a
// value is sent as null. "seek 90" gives {"position":90.0}.
std::string seconds_body(const char* key, double n) {
  nlohmann::json body = nlohmann::json::object();
  if (std::isfinite(n)) {
    body[key] = n;
  } else {
    body[key] = nullptr;
  }
  return body.dump();
}
// Sets what a shorthand can supply; the remaining fields of Run keep their own defaults. An absent
// body stays nullopt and is not turned into an empty object.
Run shorthand_run(std::string id, std::optional<std::string> body, const TargetArgs& target, bool json) {
  Run r;
  r.command_id = std::move(id);
  r.body = std::move(body);
  r.target = target;
  r.json = json;
  return r;
}
}  // namespace

// The as_run overloads reduce each shorthand to the record that "run" itself produces, so both can
// take the same path from there on. The first argument is the command id to look up, and it must
// match the catalogue.
Run as_run(const Now& c) { return shorthand_run("status", std::nullopt, c.target, c.json); }
Run as_run(const Play& c) {
  std::optional<std::string> body;
  // With no episode named there is no body at all, rather than one holding a null id.
  if (c.episode_id) body = nlohmann::json{{"episodeId", *c.episode_id}}.dump();
  return shorthand_run("play", body, c.target, c.json);
}
Run as_run(const Pause& c) { return shorthand_run("pause", std::nullopt, c.target, c.json); }
// The default of 30 seconds is applied here, giving {"seconds":30.0} when none was typed. "seek"
// has no such fallback because its position is required, and it uses another key.
Run as_run(const Skip& c) { return shorthand_run("skip", seconds_body("seconds", c.seconds.value_or(30.0)), c.target, c.json); }
Run as_run(const Seek& c) { return shorthand_run("seek", seconds_body("position", c.seconds), c.target, c.json); }

}  // namespace quillfen::cli

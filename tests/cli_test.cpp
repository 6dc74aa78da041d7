/*
 * Pins the command line: which words parse into which command value, what is refused and how, and
 * what the help texts say. parse returns either a filled Cli or an Exit with a status and the text
 * for both streams; run_parse calls it with a fixed API address, and exit_of and help_of build on
 * that for refusals and for help. Large tables hold one command line per row. The last tests take
 * parsed values one step further, turning device options into a target and shorthand commands into
 * the general run command.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "platform/error.h"

using namespace quillfen;
using namespace quillfen::cli;

namespace {

// Given to parse as the default address for `pair`; the rows without --api expect it back in Pair.
constexpr const char* kApi = "https://api.example.test";

// Splits at white space and knows no quotes, so an argument with a blank in it cannot be written
// this way. The program name goes first, as in the argument lists written out by hand.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out{"quillfen"};
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::variant<Cli, Exit> run_parse(const std::vector<std::string>& args, std::string banner = "") {
  return parse(args, ParseSettings{std::move(banner), kApi});
}

// Everything outside the command keeps its default, so comparing the result also checks that no
// global option was set by accident.
Cli with(Command c) {
  Cli cli;
  cli.command = std::move(c);
  return cli;
}

// When the line parses after all, the failure is recorded and an empty Exit returned, so that the
// caller runs on; std::get would throw on the other alternative.
Exit exit_of(const std::vector<std::string>& args, std::string banner = "") {
  auto r = run_parse(args, std::move(banner));
  if (!std::holds_alternative<Exit>(r)) {
    ADD_FAILURE() << "parsed, expected help or an error";
    return {};
  }
  return std::get<Exit>(r);
}

// Help that was asked for is a success: status 0 and nothing on standard error. Help that appears
// in answer to an incomplete command needs exit_of instead.
std::string help_of(const std::string& line) {
  Exit e = exit_of(words(line));
  EXPECT_EQ(e.status, 0) << line << "\n" << e.err;
  EXPECT_EQ(e.err, "") << line;
  return e.out;
}

}  // namespace

TEST(CliParse, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    Cli expected;
  };
  TargetArgs kitchen;
  kitchen.devices = {"kitchen"};
  TargetArgs every;
  every.all = true;

  Cli listen_serve = with(Serve{});
  listen_serve.listen = "0.0.0.0:7788";
  // listen has a default of its own, so this flag is what tells a typed address from the default.
  listen_serve.listen_given = true;
  Cli phone_serve = with(Serve{});
  // Before the command, --device fills this field of Cli; after a command such as run it names a
  // target of that command.
  phone_serve.device = "http://192.168.1.9:8000";
  Cli licenses;
  licenses.licenses = true;
  // These options are accepted after the command as well as before it, with a blank or with =, and
  // end in the same fields.
  Cli globals_late = with(Models{ModelsCommand{ModelsCommand::Op{"catalog.list", {}}}, true});
  globals_late.backend = "whisper";
  globals_late.listen = "127.0.0.1:9000";
  globals_late.listen_given = true;
  globals_late.work_dir = "/vol";
  globals_late.require_token = true;
  Cli mixed = with(cli::Run{"status", {}, {}, std::nullopt, kitchen, false});
  mixed.work_dir = "/w";
  mixed.require_token = true;

  Diarize diarize_min;
  diarize_min.file = "clip.wav";
  Diarize diarize_ref = diarize_min;
  diarize_ref.reference = "labels.json";
  diarize_ref.cues = "cues.json";
  diarize_ref.start = 600.0;
  diarize_ref.duration = 120.0;
  Diarize diarize_all = diarize_min;
  diarize_all.model = "m";
  // A negative value is written with =, since a following word that begins with a dash is read as
  // an option.
  diarize_all.threads = -4;
  diarize_all.threshold = 0.5f;
  diarize_all.merge = 0.25f;
  diarize_all.shift = 0.1f;
  diarize_all.speakers = 3;
  diarize_all.output = "o.json";
  diarize_all.library = "lib.sqlite3";
  diarize_all.episode_id = "e1";
  diarize_all.persons = "p.json";
  // The third entry has no = and is kept all the same: parse stores the texts in the order given
  // and leaves their form unchecked.
  diarize_all.confirm = {"0=Ana", "2=Bo", "nope"};

  Retitle retitle_sel;
  retitle_sel.episodes = {"a", "b"};
  retitle_sel.limit = 5;
  Retitle retitle_zero;
  retitle_zero.limit = 0;
  Retitle retitle_revert;
  retitle_revert.revert = "retitle/r1";
  retitle_revert.apply = true;
  Retitle retitle_flags;
  retitle_flags.show = "News";
  retitle_flags.all = retitle_flags.crowd = retitle_flags.force = true;
  // The largest unsigned 64-bit number. One more, 18446744073709551616, is refused in UsageErrors
  // instead of wrapping to 0.
  retitle_flags.limit = 18446744073709551615ull;

  // Both values of the repeated --param survive, in order; nothing is merged by key. --all, the
  // form factor and the platform are stored side by side, and which one counts is decided later in
  // resolve_targets.
  cli::Run run_full{"getEpisode",
               {"episodeID=e1", "episodeID=e2"},
               {"a=1"},
               "-",
               TargetArgs{{}, true, "phone", "ios"},
               true};

  // Words after -- are positional even with a leading dash, which is how `skip -- -15`, `seek --
  // -Infinity` and the smallest 64-bit job number get in. Some values are taken without a check of
  // their meaning: an engine called nosuch and a priority action called whatever pass. A lone skip
  // leaves the seconds absent, and as_run supplies the number. An empty command line is accepted
  // too, with no command set.
  const Case cases[] = {
      {{}, Cli{}},
      {{"serve", "--listen", "0.0.0.0:7788"}, listen_serve},
      {{"--listen", "0.0.0.0:7788", "serve"}, listen_serve},
      {{"serve", "--listen=0.0.0.0:7788"}, listen_serve},
      {{"--device", "http://192.168.1.9:8000", "serve"}, phone_serve},
      {{"--licenses"}, licenses},
      {{"models", "op", "catalog.list", "--backend", "whisper", "--json", "--listen=127.0.0.1:9000", "--work-dir",
        "/vol", "--require-token"},
       globals_late},
      {{"--work-dir", "/w", "run", "status", "--device", "kitchen", "--require-token"}, mixed},
      // Offline speech tools.
      {{"diarize", "clip.wav"}, with(diarize_min)},
      {{"diarize", "clip.wav", "--ref", "labels.json", "--cues", "cues.json", "--start", "600", "--duration", "120"},
       with(diarize_ref)},
      {{"diarize", "--model", "m", "clip.wav", "--threads=-4", "--threshold", "0.5", "--merge", ".25", "--shift",
        "1e-1", "--speakers", "+3", "--output", "o.json", "--library", "lib.sqlite3", "--episode-id", "e1",
        "--persons", "p.json", "--confirm", "0=Ana", "--confirm", "2=Bo", "--confirm", "nope"},
       with(diarize_all)},
      {{"bench-stt", "clip.wav", "--output", "out.json"}, with(BenchStt{"clip.wav", "auto", {}, "default", "out.json"})},
      {{"bench-stt", "--engine", "nosuch", "--language", "pt-BR", "--model", "x", "--output", "o", "c.wav"},
       with(BenchStt{"c.wav", "nosuch", "pt-BR", "x", "o"})},
      // Version, terminal, models.
      {{"version"}, with(Version{false})},
      {{"version", "--json"}, with(Version{true})},
      {{"tui"}, with(Tui{})},
      {{"models"}, with(Models{std::nullopt, false})},
      {{"models", "--json"}, with(Models{std::nullopt, true})},
      {{"models", "list", "--json"}, with(Models{ModelsCommand{ModelsCommand::List{}}, true})},
      {{"models", "--json", "list"}, with(Models{ModelsCommand{ModelsCommand::List{}}, true})},
      {{"models", "op", "catalog.routing", "--json"}, with(Models{ModelsCommand{ModelsCommand::Op{"catalog.routing", {}}}, true})},
      {{"models", "op", "stt.compare", "file=clip.wav", "a=routed", "b=whisper", "language=fr"},
       with(Models{ModelsCommand{ModelsCommand::Op{"stt.compare", {"file=clip.wav", "a=routed", "b=whisper", "language=fr"}}},
                   false})},
      {{"models", "download", "ggml-base"}, with(Models{ModelsCommand{ModelsCommand::Download{"ggml-base"}}, false})},
      {{"models", "remove", "ggml-base"}, with(Models{ModelsCommand{ModelsCommand::Remove{"ggml-base"}}, false})},
      // Daemon and policy commands.
      {{"priority", "set"}, with(Priority{"set", std::nullopt})},
      {{"priority", "whatever", "high"}, with(Priority{"whatever", "high"})},
      {{"proxy", "get"}, with(Proxy{ProxyCommand{ProxyCommand::Get{}}})},
      {{"proxy", "set", "p.json"}, with(Proxy{ProxyCommand{ProxyCommand::Set{"p.json"}}})},
      {{"processing", "get"}, with(Processing{ProcessingCommand{ProcessingCommand::Get{}}})},
      {{"processing", "set", "s.json"}, with(Processing{ProcessingCommand{ProcessingCommand::Set{"s.json"}}})},
      {{"processing", "key", "openai"}, with(Processing{ProcessingCommand{ProcessingCommand::Key{"openai"}}})},
      {{"processing", "job", "42"}, with(Processing{ProcessingCommand{ProcessingCommand::Job{42}}})},
      {{"processing", "job", "+7"}, with(Processing{ProcessingCommand{ProcessingCommand::Job{7}}})},
      {{"processing", "job", "--", "-9223372036854775808"},
       with(Processing{ProcessingCommand{ProcessingCommand::Job{INT64_MIN}}})},
      {{"processing", "usage"}, with(Processing{ProcessingCommand{ProcessingCommand::Usage{}}})},
      {{"serve"}, with(Serve{})},
      {{"dashboard"}, with(Dashboard{false})},
      {{"dashboard", "--no-start"}, with(Dashboard{true})},
      {{"doctor"}, with(Doctor{})},
      {{"status"}, with(Status{})},
      {{"add", "123"}, with(Add{"123", "", std::nullopt})},
      {{"add", "123", "--title", "Ep"}, with(Add{"123", "Ep", std::nullopt})},
      {{"transcribe", "123", "--language", "auto"}, with(Transcribe{"123", "", "auto"})},
      // Pairing and dashboard access.
      {{"pair", "--account"}, with(Pair{std::nullopt, true, std::nullopt, kApi})},
      {{"pair", "--code", "c1", "--api", "https://other"}, with(Pair{std::nullopt, false, "c1", "https://other"})},
      {{"pair", "--device", "http://10.0.0.2:1", "--api", "u"}, with(Pair{"http://10.0.0.2:1", false, std::nullopt, "u"})},
      {{"pair"}, with(Pair{std::nullopt, false, std::nullopt, kApi})},
      {{"dashboard-token"}, with(DashboardToken{})},
      {{"dashboard-secure"}, with(DashboardSecure{})},
      // Device control.
      {{"devices", "--json"}, with(Devices{true})},
      {{"commands", "Play"}, with(Commands{"Play", false})},
      {{"commands", "--json"}, with(Commands{std::nullopt, true})},
      {{"commands", "--", "-x"}, with(Commands{"-x", false})},
      {{"run", "getEpisode", "--param", "episodeID=e1", "--param", "episodeID=e2", "--query", "a=1", "--body", "-",
        "--all", "--form-factor", "phone", "--platform", "ios", "--json"},
       with(run_full)},
      {{"now", "--json"}, with(Now{{}, true})},
      {{"play"}, with(Play{std::nullopt, {}, false})},
      {{"play", "abc", "--device", "kitchen"}, with(Play{"abc", kitchen, false})},
      {{"pause", "--all"}, with(Pause{every, false})},
      {{"skip"}, with(Skip{std::nullopt, {}, false})},
      {{"skip", "10"}, with(Skip{10.0, {}, false})},
      {{"skip", "--", "-15"}, with(Skip{-15.0, {}, false})},
      {{"seek", "95.5"}, with(Seek{95.5, {}, false})},
      {{"seek", "--json", "--", "-Infinity"}, with(Seek{-INFINITY, {}, true})},
      {{"seek", "1E3"}, with(Seek{1000.0, {}, false})},
      // Retitle, jobs, update, maintenance.
      {{"retitle"}, with(Retitle{})},
      {{"retitle", "--episode", "a", "--episode", "b", "--limit", "+5"}, with(retitle_sel)},
      {{"retitle", "--limit", "0"}, with(retitle_zero)},
      {{"retitle", "--revert", "retitle/r1", "--apply"}, with(retitle_revert)},
      {{"retitle", "--show", "News", "--all", "--crowd", "--force", "--limit", "18446744073709551615"},
       with(retitle_flags)},
      {{"jobs", "--json"}, with(Jobs{true})},
      {{"update"}, with(Update{false, false})},
      {{"update", "--rollback"}, with(Update{false, true})},
      {{"update-helpers", "--data-dir", "d"}, with(UpdateHelpers{"d"})},
      {{"update-watchdog", "--exe", "e", "--data-dir", "d"}, with(UpdateWatchdog{"d", "e"})},
      {{"migrate-app-id"}, with(MigrateAppId{})},
      // Segment and chapter tools.
      {{"segments", "ep.mp3"}, with(Segments{"ep.mp3", {}, {}, {}, false})},
      {{"segments", "ep.mp3", "--secondary", "ep-again.mp3", "--feed-duration", "3612.5", "--cues", "t.jsonl", "--json"},
       with(Segments{"ep.mp3", "ep-again.mp3", "t.jsonl", 3612.5, true})},
      {{"chapters", "cues.json"}, with(Chapters{"cues.json", {}, {}, {}, {}})},
      {{"chapters", "result.json", "--audio", "ep.mp3", "--show", "Name", "--title", "T", "--out", "result.json"},
       with(Chapters{"result.json", "ep.mp3", "Name", "T", "result.json"})},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"quillfen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    auto r = run_parse(args);
    if (!std::holds_alternative<Cli>(r)) {
      ADD_FAILURE() << shown << "\n" << std::get<Exit>(r).err;
      // std::get<Cli> below would throw for a refused line and end the whole table.
      continue;
    }
    EXPECT_TRUE(std::get<Cli>(r) == c.expected) << shown;
  }
}

TEST(CliParse, NanAndPathsThatAreNotText) {
  // NaN differs from itself, so a row in the table above could not compare equal; the value is
  // taken out and tested with isnan.
  auto r = run_parse({"quillfen", "seek", "nan"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_TRUE(std::isnan(std::get<Seek>(*std::get<Cli>(r).command).seconds));

  // A path may hold any bytes the system allows; a text must be UTF-8.
  const std::string latin1 = "caf\xe9.mp3";
  // The byte e9 is followed by a plain full stop here, which is not valid UTF-8. As a path it has
  // to come through byte for byte; as the text argument of add it is refused.
  r = run_parse({"quillfen", "segments", latin1});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_EQ(std::get<Segments>(*std::get<Cli>(r).command).primary.native(), latin1);
  Exit e = exit_of({"quillfen", "add", latin1});
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("invalid UTF-8"), std::string::npos) << e.err;
  EXPECT_EQ(exit_of({"quillfen", "add", "x", "--title", "\xc0\xaf"}).status, 2);  // overlong form
  r = run_parse({"quillfen", "add", "épisode", "--title", "日本語"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_EQ(std::get<Add>(*std::get<Cli>(r).command).title, "日本語");
}

// A refused line gives status 2, nothing on standard output, and on standard error a message that
// starts with `error: ` and is followed by a usage line. This sets it apart from requested help,
// which has status 0.
TEST(CliParse, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;  // a part of the message
  };
  // Numbers are tried just past their range: 9223372036854775808 is one above the largest signed
  // 64-bit value, and 3000000000 lies above 2147483647, the largest signed 32-bit one. An option
  // counts as repeated even when one use stands before the command and one after it. When a word
  // with a leading dash may have been meant as the value, the message shows the form with = that
  // works.
  const Case cases[] = {
      {{"serve", "--device", "http://127.0.0.1:1"}, "unexpected argument '--device'"},
      {{"--backend", "a", "--backend", "b", "serve"}, "cannot be used multiple times"},
      {{"--backend", "a", "serve", "--backend", "b"}, "cannot be used multiple times"},
      {{"jobs", "--json", "--json"}, "cannot be used multiple times"},
      {{"nosuch"}, "unrecognized subcommand 'nosuch'"},
      {{"help", "nosuch"}, "unrecognized subcommand 'nosuch'"},
      {{"-x"}, "unexpected argument '-x'"},
      {{"--listen"}, "a value is required for '--listen <LISTEN>'"},
      {{"--listen", "--backend", "x", "serve"}, "a value is required for '--listen <LISTEN>'"},
      {{"seek"}, "<SECONDS>"},
      {{"run"}, "<COMMAND_ID>"},
      {{"run", "x", "--device"}, "a value is required for '--device <name-or-id>'"},
      {{"update", "--install", "--rollback"}, "cannot be used with"},
      {{"pair", "--device", "http://x:1", "--code", "c"}, "cannot be used with"},
      {{"pair", "--account", "--code", "c"}, "cannot be used with"},
      {{"pair", "--device", "d", "--account"}, "cannot be used with"},
      {{"diarize", "x", "--start", "-5"},
       "a value is required for '--start <START>' but none was supplied; '-5' reads as an option, write --start=-5"},
      {{"segments", "p", "--feed-duration", "-3.5"}, "'-3.5' reads as an option, write --feed-duration=-3.5"},
      {{"add", "e1", "--title", "-draft"}, "write --title=-draft"},
      {{"retitle", "--limit=-1"}, "invalid value '-1' for '--limit <LIMIT>'"},
      {{"retitle", "--limit", "18446744073709551616"}, "invalid value"},
      {{"retitle", "--limit="}, "invalid value"},
      {{"retitle", "--limit", "5x"}, "invalid value"},
      {{"processing", "job", "abc"}, "invalid value 'abc' for '<ID>'"},
      {{"processing", "job", "9223372036854775808"}, "invalid value"},
      {{"processing", "nosuch"}, "unrecognized subcommand 'nosuch'"},
      {{"bench-stt", "clip.wav"}, "--output <OUTPUT>"},
      {{"diarize", "--ref", "labels.json"}, "<FILE>"},
      {{"diarize", "x", "--threads", "1.5"}, "invalid value '1.5' for '--threads <THREADS>'"},
      {{"diarize", "x", "--threads", "3000000000"}, "invalid value"},
      {{"diarize", "x", "--merge", "word"}, "invalid value 'word' for '--merge <MERGE>'"},
      {{"diarize", "x", "--speakers=-1"}, "invalid value"},
      {{"diarize", "x", "--start", "0x10"}, "invalid value"},
      {{"segments", "--secondary", "x"}, "<PRIMARY>"},
      {{"segments", "p", "--json=yes"}, "unexpected value 'yes' for '--json'"},
      {{"segments", "p", "--feed-duration", "long"}, "invalid value"},
      {{"chapters", "--cues", "cues.json"}, "unexpected argument '--cues'"},
      {{"models", "download"}, "<ID>"},
      {{"models", "op"}, "<OP>"},
      {{"models", "nosuch"}, "unrecognized subcommand 'nosuch'"},
      {{"tui", "extra"}, "unexpected argument 'extra'"},
      {{"version", "extra"}, "unexpected argument 'extra'"},
      {{"dashboard-token", "x"}, "unexpected argument 'x'"},
      {{"dashboard-secure", "--json"}, "unexpected argument '--json'"},
      {{"retitle", "x"}, "unexpected argument 'x'"},
      {{"serve", "-V"}, "unexpected argument '-V'"},
      {{"serve", "--version"}, "unexpected argument '--version'"},
      {{"skip", "abc"}, "invalid value 'abc' for '[SECONDS]'"},
      {{"skip", "1", "2"}, "unexpected argument '2'"},
      {{"seek", "1.2.3"}, "invalid value"},
      {{"seek", "infinit"}, "invalid value"},
      {{"update-watchdog", "--data-dir", "d"}, "--exe <EXE>"},
      {{"update-helpers"}, "--data-dir <DATA_DIR>"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"quillfen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    Exit e = exit_of(args);
    EXPECT_EQ(e.status, 2) << shown;
    EXPECT_EQ(e.out, "") << shown;
    // rfind with position 0 looks at the start alone, so this is a test for a prefix.
    EXPECT_EQ(e.err.rfind("error: ", 0), 0u) << shown << "\n" << e.err;
    EXPECT_NE(e.err.find(c.says), std::string::npos) << shown << "\n" << e.err;
    EXPECT_NE(e.err.find("\nUsage: quillfen"), std::string::npos) << shown << "\n" << e.err;
  }
  // No hint for a following word that is one of the command's options, nor
  // for a negative number the option does not take (that form fails too).
  const std::vector<std::vector<std::string>> no_hint = {
      {"quillfen", "--listen", "--backend", "x", "serve"},
      {"quillfen", "retitle", "--limit", "-1"},
      {"quillfen", "diarize", "x", "--speakers", "-2"},
  };
  // A limit and a speaker count cannot be negative, so writing --limit=-1 would be refused as well
  // and the message must not suggest it. What is reported is the missing value, as in the first
  // row.
  for (const auto& args : no_hint) {
    const Exit e = exit_of(args);
    EXPECT_EQ(e.status, 2) << args.back();
    EXPECT_NE(e.err.find("but none was supplied"), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("reads as an option"), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("write --"), std::string::npos) << e.err;
  }
}

// `proxy` and `processing` need a subcommand, so on their own they show their help, but on
// standard error and with status 2. `models` differs: alone it is a complete command.
TEST(CliParse, SubcommandRequiredShowsHelpAsUsageError) {
  for (const char* name : {"proxy", "processing"}) {
    Exit e = exit_of({"quillfen", name});
    EXPECT_EQ(e.status, 2) << name;
    EXPECT_EQ(e.out, "");
    EXPECT_NE(e.err.find(fmt::format("Usage: quillfen {} [OPTIONS] <COMMAND>", name)), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("\n  get "), std::string::npos) << e.err;
  }
}

TEST(CliHelp, TopLevelListsVisibleCommandsInOrder) {
  const std::string help = help_of("--help");
  auto start = help.find("\nCommands:\n");
  ASSERT_NE(start, std::string::npos) << help;
  auto end = help.find("\n\n", start + 1);
  // 11 is the length of the heading with its two newlines; the section runs from there to the
  // first blank line.
  std::istringstream section(help.substr(start + 11, end - start - 11));
  std::vector<std::string> names;
  std::string line;
  // The first word of a line counts as a name, so a description that wrapped onto a second line
  // would show up here as an extra command.
  while (std::getline(section, line)) {
    std::istringstream l(line);
    std::string name;
    l >> name;
    names.push_back(name);
  }
  // This is the order of the alternatives of Command, less the three hidden ones, with help added
  // at the end. A new visible command has to be entered here at its own place.
  const std::vector<std::string> expected = {
      "diarize", "bench-stt", "version", "tui", "models", "priority", "proxy", "processing", "serve", "dashboard",
      "doctor", "add", "pair", "status", "dashboard-token", "dashboard-secure", "devices", "commands", "run", "now",
      "play", "pause", "skip", "seek", "transcribe", "retitle", "jobs", "update", "segments", "chapters", "help"};
  EXPECT_EQ(names, expected);
  for (const char* hidden : {"update-helpers", "update-watchdog", "migrate-app-id"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(help_of("-h").find(hidden), std::string::npos) << hidden;
  }
  // Hidden commands still have their own help.
  EXPECT_NE(help_of("update-watchdog --help").find("--exe <EXE>"), std::string::npos);
  EXPECT_NE(help_of("help migrate-app-id").find("installer"), std::string::npos);
}

// help before a command, help inside a group and --help have to give the same text. The last check
// keeps -h apart, since it prints a different form.
TEST(CliHelp, HelpSubcommandEqualsLongHelp) {
  EXPECT_EQ(help_of("help run"), help_of("run --help"));
  EXPECT_EQ(help_of("help models op"), help_of("models op --help"));
  EXPECT_EQ(help_of("models help op"), help_of("models op --help"));
  EXPECT_EQ(help_of("help"), help_of("--help"));
  EXPECT_NE(help_of("help run"), help_of("run -h"));
}

// -h gives the first sentence without its full stop, --help keeps the full stop and goes on with
// further paragraphs. Both are compared from position 0, so nothing may stand in front.
TEST(CliHelp, ShortAndLongTexts) {
  const std::string short_help = help_of("priority -h");
  const std::string long_help = help_of("priority --help");
  EXPECT_EQ(short_help.rfind("Show or set how hard Tavro works this machine\n\nUsage: quillfen priority", 0), 0u)
      << short_help;
  EXPECT_EQ(short_help.find("plist-keys` prints"), std::string::npos);
  EXPECT_EQ(long_help.rfind("Show or set how hard Tavro works this machine.\n\n`low` (macOS Background", 0), 0u)
      << long_help;
  // Argument help is the same in both.
  EXPECT_NE(short_help.find("`get`, `set`, or `plist-keys`"), std::string::npos);
  EXPECT_NE(long_help.find("`get`, `set`, or `plist-keys`"), std::string::npos);

  // The top-level --device has a long help of its own.
  EXPECT_EQ(help_of("-h").find("Not a global option"), std::string::npos);
  // The expected text includes the empty line and the indent of the second paragraph, so a change
  // of layout fails here as well.
  EXPECT_NE(help_of("--help").find("Phone mode only.\n\n          Not a global option"), std::string::npos);
  EXPECT_NE(help_of("-h").find("--listen <LISTEN>"), std::string::npos);
  EXPECT_NE(help_of("-h").find("[default: 127.0.0.1:7788]"), std::string::npos);

  // Help wins over a missing required argument when it comes first.
  EXPECT_NE(help_of("seek -h").find("Usage: quillfen seek [OPTIONS] <SECONDS>"), std::string::npos);
}

TEST(CliHelp, ArgumentsInDefinitionOrderWithInheritedGlobals) {
  const std::string help = help_of("run --help");
  const char* order[] = {"<COMMAND_ID>", "--param <k=v>", "--query <k=v>", "--body <BODY>", "--device <name-or-id>",
                         "--all", "--form-factor <form-factor>", "--platform <PLATFORM>", "--json", "--backend <BACKEND>",
                         "--listen <LISTEN>", "-h, --help"};
  size_t at = 0;
  for (const char* item : order) {
    // The search starts where the previous item was found, so an item that exists but comes too
    // early is reported as missing.
    auto found = help.find(item, at);
    ASSERT_NE(found, std::string::npos) << item << "\n" << help;
    at = found;
  }
  // --json is global on `models`, so its subcommands list it.
  EXPECT_NE(help_of("models list -h").find("--json"), std::string::npos);
  EXPECT_NE(help_of("models op -h").find("Usage: quillfen models op [OPTIONS] <OP> [PARAMS]..."), std::string::npos);
  // A required option is spelled out in the usage line, as --output is here, instead of being left
  // inside [OPTIONS].
  EXPECT_NE(help_of("bench-stt -h").find("Usage: quillfen bench-stt [OPTIONS] --output <OUTPUT> <FILE>"),
            std::string::npos);
}

TEST(CliHelp, BannerLeadsTopLevelHelpOnly) {
  Exit top = exit_of(words("--help"), "BANNER\n");
  // The banner brings its own newline, and two more follow before the help text.
  EXPECT_EQ(top.out.rfind("BANNER\n\n\nTavro by Quillfen", 0), 0u) << top.out;
  Exit top_short = exit_of(words("-h"), "BANNER\n");
  EXPECT_EQ(top_short.out.rfind("BANNER\n\n\n", 0), 0u);
  Exit sub = exit_of(words("run --help"), "BANNER\n");
  EXPECT_EQ(sub.out.find("BANNER"), std::string::npos);
  EXPECT_EQ(help_of("--help").rfind("Tavro by Quillfen, from Brellam Labs LLC", 0), 0u);
}

TEST(CliHelp, VersionFlags) {
  // version_text brings no final newline of its own, so the one added here closes the last line.
  const std::string expected = "quillfen " + version_text() + "\n";
  EXPECT_EQ(help_of("-V"), expected);
  EXPECT_EQ(help_of("--version"), expected);
  // Four lines, the first the version with the product.
  const std::string text = version_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.find(" — Tavro by Quillfen\ncommit "), std::string::npos);
  // Names the build target, so this check holds for a build for 64-bit x86 Linux with the GNU
  // library and for no other.
  EXPECT_NE(text.find(" for x86_64-unknown-linux-gnu\n"), std::string::npos);
}

TEST(CliCommandName, EveryVariantHasItsName) {
  EXPECT_EQ(command_name(Command{Diarize{}}), "diarize");
  EXPECT_EQ(command_name(Command{BenchStt{}}), "bench-stt");
  EXPECT_EQ(command_name(Command{DashboardSecure{}}), "dashboard-secure");
  EXPECT_EQ(command_name(Command{MigrateAppId{}}), "migrate-app-id");
  EXPECT_EQ(command_name(Command{Chapters{}}), "chapters");
  // Every name parses back to its own variant.
  const std::vector<std::string> minimal[] = {
      {"diarize", "f"}, {"bench-stt", "f", "--output", "o"}, {"version"}, {"tui"}, {"models"}, {"priority", "get"},
      {"proxy", "get"}, {"processing", "get"}, {"serve"}, {"dashboard"}, {"doctor"}, {"add", "1"}, {"pair"},
      {"status"}, {"dashboard-token"}, {"dashboard-secure"}, {"devices"}, {"commands"}, {"run", "x"}, {"now"},
      {"play"}, {"pause"}, {"skip"}, {"seek", "1"}, {"transcribe", "1"}, {"retitle"}, {"jobs"}, {"update"},
      {"update-helpers", "--data-dir", "d"}, {"update-watchdog", "--data-dir", "d", "--exe", "e"},
      {"migrate-app-id"}, {"segments", "p"}, {"chapters", "c"}};
  // A command added to the variant without a row here stops the build. The rows also have to
  // follow the order of the variant, because the loop compares the row number with index().
  static_assert(std::size(minimal) == std::variant_size_v<Command>);
  for (size_t i = 0; i < std::size(minimal); ++i) {
    std::vector<std::string> args{"quillfen"};
    args.insert(args.end(), minimal[i].begin(), minimal[i].end());
    auto r = run_parse(args);
    // The streamed part is evaluated only when the check fails, and then r holds an Exit, so
    // std::get is valid here.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << minimal[i][0] << std::get<Exit>(r).err;
    const auto& cmd = *std::get<Cli>(r).command;
    EXPECT_EQ(cmd.index(), i) << minimal[i][0];
    EXPECT_EQ(command_name(cmd), minimal[i][0]);
  }
}

// ---- Device targets ----

namespace {
// Has just a device_id and a name, which is all that resolve_targets and devices_named need from
// the elements of a list.
struct Dev {
  std::string device_id;
  std::string name;
};
}  // namespace

TEST(ResolveTargets, Table) {
  const std::vector<Dev> home = {{"k1", "Kitchen"}, {"o1", "Office"}};
  // The two names differ in case alone, so a name can never tell these devices apart and an id has
  // to.
  const std::vector<Dev> pixels = {{"p1", "Pixel"}, {"p2", "pixel"}};
  // The id of the first device is the name of the second, so Office could mean either.
  const std::vector<Dev> tricky = {{"Office", "Kitchen"}, {"o2", "Office"}};
  const std::vector<Dev> none;
  struct Case {
    const char* what;
    TargetArgs target;
    const std::vector<Dev>* devices;
    std::optional<nlohmann::json> expected;  // nullopt with an error: the failure text
    std::optional<std::string> error;
  };
  using J = nlohmann::json;
  auto named = [](std::vector<std::string> v) { return TargetArgs{std::move(v), false, std::nullopt, std::nullopt}; };
  // Named devices come before --all, then form factor, then platform, and one of them alone
  // reaches the result. Without an option the result is absent and not an empty object. KITCHEN
  // matches a name without regard to case, but O1 is no match for the id o1. Devices keep the
  // order and the number of times in which they were typed, so `kitchen` twice gives k1 twice.
  // With several names the first one that cannot be resolved ends the call: after nope, PIXEL is
  // not reported.
  const Case cases[] = {
      {"no option", {}, &none, std::nullopt, std::nullopt},
      {"all beats platform", TargetArgs{{}, true, std::nullopt, "ios"}, &none, J("all"), std::nullopt},
      {"form factor beats platform", TargetArgs{{}, false, "phone", "ios"}, &none, J{{"formFactor", "phone"}}, std::nullopt},
      {"platform", TargetArgs{{}, false, std::nullopt, "ios"}, &none, J{{"platform", "ios"}}, std::nullopt},
      {"form factor as typed", TargetArgs{{}, false, "TV", std::nullopt}, &none, J{{"formFactor", "TV"}}, std::nullopt},
      {"name, any case", TargetArgs{{"KITCHEN"}, true, "phone", "ios"}, &home, J{{"devices", {"k1"}}}, std::nullopt},
      {"id", named({"o1"}), &home, J{{"devices", {"o1"}}}, std::nullopt},
      {"ids are case-sensitive", named({"O1"}), &home, std::nullopt, "no device named O1. Known devices: Kitchen, Office"},
      {"ambiguous name", named({"PIXEL"}), &pixels, std::nullopt,
       "PIXEL matches more than one device (Pixel, pixel) — use its id instead (see `quillfen devices --json`)"},
      {"either id works", named({"p2", "p1"}), &pixels, J{{"devices", {"p2", "p1"}}}, std::nullopt},
      {"an id wins over a name", named({"Office"}), &tricky, J{{"devices", {"Office"}}}, std::nullopt},
      {"duplicates kept", named({"kitchen", "kitchen"}), &home, J{{"devices", {"k1", "k1"}}}, std::nullopt},
      {"nothing registered", named({"kitchen"}), &none, std::nullopt, "no device named kitchen. Known devices: (none registered)"},
      {"first failure ends it", named({"nope", "PIXEL"}), &pixels, std::nullopt,
       "no device named nope. Known devices: Pixel, pixel"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      try {
        resolve_targets(c.target, *c.devices);
        ADD_FAILURE() << c.what << ": resolved";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), *c.error) << c.what;
      }
      continue;
    }
    auto got = resolve_targets(c.target, *c.devices);
    // An absent target has to compare equal to an absent expected value, and it has no JSON to
    // print, hence the word put in its place.
    EXPECT_EQ(got, c.expected) << c.what << ": " << (got ? got->dump() : "absent");
  }
}

TEST(ResolveTargets, NamesFoldOnlyAsciiLetters) {
  const std::vector<Dev> devices = {{"a", "Café"}, {"b", "CAFÉ"}, {"c", "café "}, {"d", "cafÉ"}};
  // Folding covers A to Z alone: CAFé matches Café, as the é is the same in both, but not CAFÉ,
  // whose last letter stays different, and not the name with a blank at its end.
  auto named = devices_named(devices, "CAFé");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], &devices[0]);  // a reference into the list
  EXPECT_TRUE(devices_named(devices, "café").size() == 1);
  EXPECT_TRUE(devices_named(devices, "nope").empty());
  EXPECT_TRUE(names_match("Kitchen-1", "kITCHEN-1"));
  // The two characters are 0x5B and 0x7B, 32 apart like a capital and its small letter, so folding
  // by that bit alone would make them equal.
  EXPECT_FALSE(names_match("[", "{"));  // not letters: no folding
  EXPECT_FALSE(names_match("a", "a "));
}

// as_run turns a shorthand into a Run with a command id and, where there is something to send, a
// JSON body. Target and json pass over unchanged, while params and query stay empty.
TEST(Shorthands, BecomeTheirCatalogueCommand) {
  TargetArgs t;
  t.all = true;
  struct Case {
    cli::Run got;
    const char* id;
    std::optional<std::string> body;
  };
  // The bodies are compared as text, so whole numbers have to show as doubles, 10.0 and not 10.
  // skip without a number becomes 30.0. JSON has no infinity or NaN, so a seek to either carries
  // null. play without an episode has no body at all rather than an empty one.
  const Case cases[] = {
      {as_run(Now{t, true}), "status", std::nullopt},
      {as_run(Play{std::nullopt, t, true}), "play", std::nullopt},
      {as_run(Play{"abc", t, true}), "play", R"({"episodeId":"abc"})"},
      {as_run(Pause{t, true}), "pause", std::nullopt},
      {as_run(Skip{std::nullopt, t, true}), "skip", R"({"seconds":30.0})"},
      {as_run(Skip{10.0, t, true}), "skip", R"({"seconds":10.0})"},
      {as_run(Skip{-15.0, t, true}), "skip", R"({"seconds":-15.0})"},
      {as_run(Seek{95.5, t, true}), "seek", R"({"position":95.5})"},
      {as_run(Seek{INFINITY, t, true}), "seek", R"({"position":null})"},
      {as_run(Seek{NAN, t, true}), "seek", R"({"position":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.command_id, c.id);
    EXPECT_EQ(c.got.body, c.body) << c.id;
    EXPECT_TRUE(c.got.params.empty() && c.got.query.empty());
    EXPECT_EQ(c.got.target, t);
    EXPECT_TRUE(c.got.json);
  }
}

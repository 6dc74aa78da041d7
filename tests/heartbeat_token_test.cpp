// Device token storage: the lookup order, token files, the legacy vault and
// the keychain program (stood in by small scripts).
#include <gtest/gtest.h>

#include <filesystem>

#include "heartbeat.h"
#include "platform/keychain.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

namespace {

const char* kNoDeviceToken =
    "no device token. Pair this machine once:\n  quillfen pair --device http://<phone>:<port>   (token on stdin)\n"
    "The phone mints one in Settings -> Remote control; it must grant `derive`, not `library`.";

void write_script(const fs::path& p, const std::string& body) {
  test::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// Every variable the lookup reads, cleared, and PATH pointed at a folder of
// the test's own so no real vault program is found.
struct TokenEnv {
  TempDir dir;
  fs::path bin = dir / "bin";
  ScopedEnv env;
  TokenEnv() {
    fs::create_directories(bin);
    env.set("QUILLFEN_DEVICE_TOKEN", std::nullopt);
    env.set("ZADODIZEV_TOKEN_FILE", std::nullopt);
    env.set("ZADODIZEV_KEYCHAIN_PATH", std::nullopt);
    env.set("ZADODIZEV_KEYCHAIN_SERVICE", std::nullopt);
    env.set("PATH", bin.string());
  }
  ~TokenEnv() { keychain::set_security_program_for_testing(std::nullopt); }
  // The keychain stand-ins are shell scripts that need the usual tools.
  void allow_system_tools() { env.set("PATH", bin.string() + ":/usr/bin:/bin"); }
};

}  // namespace

TEST(DeviceTokenLookup, SourcesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> env_token;
    std::optional<std::string> env_file;  // "{A}" and "{B}" stand for the two files
    std::optional<std::string> configured;
    std::string expect_token;
    heartbeat::TokenSource expect_source;
    std::optional<std::string> expect_path;
  };
  const std::vector<Case> cases = {
      {"env token with spaces is used as it is", "  env-tok  ", "{A}", "{B}", "  env-tok  ",
       heartbeat::TokenSource::Environment, std::nullopt},
      {"blank env token falls through to the file", "   ", std::nullopt, "{B}", "tok-b",
       heartbeat::TokenSource::TokenFile, "{B}"},
      {"token-file variable is trimmed", std::nullopt, "  {A}  ", std::nullopt, "tok-a",
       heartbeat::TokenSource::TokenFile, "{A}"},
      {"blank token-file variable counts as unset", std::nullopt, " \t ", "{B}", "tok-b",
       heartbeat::TokenSource::TokenFile, "{B}"},
      {"token-file variable beats an existing settings file", std::nullopt, "{A}", "{B}", "tok-a",
       heartbeat::TokenSource::TokenFile, "{A}"},
      {"Unicode blanks are blank too", "\u3000\u00a0", std::nullopt, "{C}", "tok-c",
       heartbeat::TokenSource::TokenFile, "{C}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenEnv t;
    const fs::path a = t.dir / "a.token", b = t.dir / "b.token", cf = t.dir / "c.token";
    test::write_file(a, "tok-a\n");
    test::write_file(b, "\n  tok-b \n");
    test::write_file(cf, "\u2003tok-c\u00a0\r\n");
    auto subst = [&](std::string s) {
      if (auto i = s.find("{A}"); i != std::string::npos) s.replace(i, 3, a.string());
      if (auto i = s.find("{B}"); i != std::string::npos) s.replace(i, 3, b.string());
      if (auto i = s.find("{C}"); i != std::string::npos) s.replace(i, 3, cf.string());
      return s;
    };
    t.env.set("QUILLFEN_DEVICE_TOKEN", c.env_token);
    if (c.env_file) t.env.set("ZADODIZEV_TOKEN_FILE", subst(*c.env_file));
    std::optional<fs::path> configured;
    if (c.configured) configured = subst(*c.configured);

    auto got = heartbeat::read_device_token(configured);
    EXPECT_EQ(got.token, c.expect_token);
    EXPECT_EQ(got.source, c.expect_source);
    if (c.expect_path) {
      ASSERT_TRUE(got.path);
      EXPECT_EQ(got.path->string(), subst(*c.expect_path));
    } else {
      EXPECT_FALSE(got.path);
    }
  }
}

TEST(DeviceTokenLookup, FileErrorsDoNotFallBackToTheVault) {
  TokenEnv t;
  // A working vault that must not be asked while a token file is configured.
  write_script(t.bin / "sec", "printf 'vault-tok\\n'\n");

  const fs::path missing = t.dir / "missing.token";
  try {
    heartbeat::read_device_token(missing);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "the configured token file, " + missing.string() +
                                         ", cannot be read: No such file or directory (os error 2)");
  }

  const fs::path blank = t.dir / "blank.token";
  test::write_file(blank, " \n\t\n");
  t.env.set("ZADODIZEV_TOKEN_FILE", blank.string());
  try {
    heartbeat::read_device_token(std::nullopt);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "the token file " + blank.string() + " is empty");
  }

  const fs::path binary = t.dir / "binary.token";
  test::write_file(binary, "\xff\xfe");
  EXPECT_THROW(
      {
        try {
          heartbeat::read_token_file(binary);
        } catch (const Error& e) {
          EXPECT_EQ(std::string(e.what()), "the configured token file, " + binary.string() +
                                               ", cannot be read: stream did not contain valid UTF-8");
          throw;
        }
      },
      Error);
}

TEST(DeviceTokenLookup, LegacyVaultOnlyWithoutAFile) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // nullopt: no "sec" on PATH
    std::optional<std::string> expect;  // nullopt: the no-device-token error
  };
  const std::vector<Case> cases = {
      {"no vault program", std::nullopt, std::nullopt},
      {"vault prints the token", "[ \"$*\" = \"get /tamb DEVICE_TOKEN\" ] || exit 3\nprintf '  vault-tok \\n'\n",
       "vault-tok"},
      {"vault fails", "echo vault-tok; exit 1\n", std::nullopt},
      {"vault prints only blanks", "printf '  \\n'\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenEnv t;
    if (c.script) write_script(t.bin / "sec", *c.script);
    if (c.expect) {
      auto got = heartbeat::read_device_token(std::nullopt);
      EXPECT_EQ(got.token, *c.expect);
      EXPECT_EQ(got.source, heartbeat::TokenSource::LegacyVault);
      EXPECT_EQ(heartbeat::token_source_text(got.source), "fleet vault");
    } else {
      try {
        heartbeat::read_device_token(std::nullopt);
        FAIL() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), kNoDeviceToken);
      }
    }
  }
}

TEST(TokenFiles, WriteIsOwnerOnlyAndReadsBackBare) {
  TokenEnv t;
  const fs::path p = t.dir / "nested" / "deeper" / "device.token";
  heartbeat::write_token_file(p, "secret");
  EXPECT_EQ(test::read_file(p), "secret\n");
  EXPECT_EQ(test::mode_of(p), 0600u);
  EXPECT_EQ(heartbeat::read_token_file(p), "secret");

  // An older file readable by others is narrowed when it is rewritten.
  const fs::path wide = t.dir / "wide.token";
  test::write_file(wide, "old old old\n");
  fs::permissions(wide, fs::perms(0644));
  heartbeat::write_token_file(wide, "new");
  EXPECT_EQ(test::read_file(wide), "new\n");
  EXPECT_EQ(test::mode_of(wide), 0600u);
}

TEST(TokenFiles, StoreFallsBackToTheDataDirectoryFile) {
  TokenEnv t;
  const fs::path data = t.dir / "data";

  auto stored = heartbeat::store_device_token("tok-1", std::nullopt, data);
  const fs::path expected = data / "credentials" / "device-token";
  ASSERT_TRUE(stored.file);
  EXPECT_EQ(*stored.file, expected);
  EXPECT_EQ(test::read_file(expected), "tok-1\n");
  EXPECT_EQ(test::mode_of(expected), 0600u);
  EXPECT_EQ(test::mode_of(expected.parent_path()), 0700u);
  // Recorded as the token file, the next start finds it.
  auto found = heartbeat::read_device_token(*stored.file);
  EXPECT_EQ(found.token, "tok-1");
  EXPECT_EQ(found.source, heartbeat::TokenSource::TokenFile);

  // A file the caller names comes next, and the token-file variable first.
  const fs::path given = t.dir / "given.token";
  EXPECT_EQ(*heartbeat::store_device_token("tok-2", given, data).file, given);
  EXPECT_EQ(test::read_file(given), "tok-2\n");
  const fs::path from_env = t.dir / "env.token";
  t.env.set("ZADODIZEV_TOKEN_FILE", " " + from_env.string() + " ");
  EXPECT_EQ(*heartbeat::store_device_token("tok-3", given, data).file, from_env);
  EXPECT_EQ(test::read_file(from_env), "tok-3\n");
  EXPECT_EQ(test::read_file(given), "tok-2\n");
}

TEST(Keychain, NamesFromTheEnvironment) {
  TokenEnv t;
  EXPECT_EQ(heartbeat::keychain_service(), "com.brellam.quillfen.tavro");
  t.env.set("ZADODIZEV_KEYCHAIN_SERVICE", "");
  EXPECT_EQ(heartbeat::keychain_service(), "");
  t.env.set("ZADODIZEV_KEYCHAIN_SERVICE", " svc ");
  EXPECT_EQ(heartbeat::keychain_service(), " svc ");

  EXPECT_FALSE(heartbeat::keychain_path());
  t.env.set("ZADODIZEV_KEYCHAIN_PATH", "");
  EXPECT_FALSE(heartbeat::keychain_path());
  t.env.set("ZADODIZEV_KEYCHAIN_PATH", " /k/db ");
  EXPECT_EQ(heartbeat::keychain_path(), " /k/db ");

  EXPECT_FALSE(heartbeat::token_file_path());
  t.env.set("ZADODIZEV_TOKEN_FILE", "\xff");  // not Unicode: unset
  EXPECT_FALSE(heartbeat::token_file_path());
}

TEST(Keychain, QuotingRules) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: "keychain arguments must be one line"
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"with space", "\"with space\""},
      {"two\nlines", std::nullopt},
      {"cr\r", std::nullopt},
      {std::string("nul\0x", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.out) {
      EXPECT_EQ(heartbeat::keychain_quote(c.in), *c.out);
    } else {
      try {
        heartbeat::keychain_quote(c.in);
        FAIL() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "keychain arguments must be one line");
      }
    }
  }
}

TEST(Keychain, WithoutTheProgram) {
  TokenEnv t;
  keychain::set_security_program_for_testing(t.dir / "no-such-security");
  EXPECT_FALSE(heartbeat::keychain_read("svc"));
  try {
    heartbeat::keychain_store("svc", "tok");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
  // This build keeps the token in a file, never in the keychain.
  EXPECT_FALSE(keychain::is_token_store());
}

TEST(Keychain, ReadAnswers) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> expect;
    bool locked = false;
  };
  const std::vector<Case> cases = {
      {"token", "printf '  tok \\n'\n", "tok"},
      {"invalid bytes replaced", "printf '\\377tok\\n'\n", "\ufffdtok"},
      {"empty output", "exit 0\n", std::nullopt},
      {"not found", "echo 'not found' >&2; exit 44\n", std::nullopt},
      {"locked", "exit 51\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenEnv t;
    t.allow_system_tools();
    const fs::path prog = t.dir / "security";
    write_script(prog, "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n" + c.script);
    keychain::set_security_program_for_testing(prog);
    t.env.set("ZADODIZEV_KEYCHAIN_PATH", "/k/test.keychain");
    if (c.locked) {
      try {
        heartbeat::keychain_read("svc");
        FAIL() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the login keychain is locked, so the token cannot be read. A LaunchAgent in a logged-in session "
                  "does not hit this; an ssh session does. Run `security unlock-keychain` first, or set "
                  "QUILLFEN_DEVICE_TOKEN for this run.");
      }
    } else {
      EXPECT_EQ(heartbeat::keychain_read("svc"), c.expect);
    }
    EXPECT_EQ(test::read_file(t.dir / "args"),
              "find-generic-password\n-s\nsvc\n-a\ndevice-token\n-w\n/k/test.keychain\n");
  }
}

TEST(Keychain, LoginStorePassesTheTokenOnStdin) {
  TokenEnv t;
  t.allow_system_tools();
  const fs::path prog = t.dir / "security";
  write_script(prog,
               "d=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\ncat > \"$d/stdin\"\n"
               "[ -f \"$d/fail\" ] && { echo 'SecKeychainItemCreateFromContent: Write permissions error' >&2; exit 1; }\n"
               "exit 0\n");
  keychain::set_security_program_for_testing(prog);

  heartbeat::keychain_store("svc", "s3cret");
  EXPECT_EQ(test::read_file(t.dir / "args"),
            "add-generic-password\n-U\n-s\nsvc\n-a\ndevice-token\n-T\n/usr/bin/security\n-w\n");
  EXPECT_EQ(test::read_file(t.dir / "stdin"), "s3cret\ns3cret\n");

  test::write_file(t.dir / "fail", "");
  try {
    heartbeat::keychain_store("svc", "s3cret");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "could not write the token to the keychain: SecKeychainItemCreateFromContent: Write permissions error"
              "\n\nThe login keychain looks locked — which is normal over SSH, or in a session with no GUI login. "
              "Unlock it and pair again:\n  security unlock-keychain ~/Library/Keychains/login.keychain-db");
  }
}

TEST(Keychain, IsolatedStoreQuotesVerifiesAndRedacts) {
  TokenEnv t;
  t.allow_system_tools();
  const fs::path prog = t.dir / "security";
  // "-q -i" records the command line; a read answers from the file "item".
  write_script(prog,
               "d=$(dirname \"$0\")\n"
               "if [ \"$1\" = -q ]; then cat > \"$d/line\"; [ -f \"$d/fail\" ] && { cat \"$d/line\" >&2; exit 1; }; "
               "exit 0; fi\n"
               "[ -f \"$d/item\" ] && cat \"$d/item\"\nexit 0\n");
  keychain::set_security_program_for_testing(prog);
  t.env.set("ZADODIZEV_KEYCHAIN_PATH", "/k/iso \"db\".keychain");

  test::write_file(t.dir / "item", "tok\"1\n");
  heartbeat::keychain_store("s\\v\"c", "tok\"1");
  EXPECT_EQ(test::read_file(t.dir / "line"),
            "add-generic-password -U -s \"s\\\\v\\\"c\" -a \"device-token\" -T /usr/bin/security -w \"tok\\\"1\" "
            "\"/k/iso \\\"db\\\".keychain\"\n");

  // Read back differently: not verified.
  test::write_file(t.dir / "item", "other\n");
  try {
    heartbeat::keychain_store("svc", "tok\"1");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "isolated keychain write did not verify");
  }

  // A failing program's message never shows the token.
  test::write_file(t.dir / "fail", "");
  try {
    heartbeat::keychain_store("svc", "hunter2");
    FAIL() << "no error";
  } catch (const Error& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.rfind("could not write isolated keychain: ", 0), 0u);
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    EXPECT_NE(msg.find("-w \"[redacted]\""), std::string::npos) << msg;
  }

  // A token on two lines is refused before the program runs.
  fs::remove(t.dir / "line");
  try {
    heartbeat::keychain_store("svc", "two\nlines");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "keychain arguments must be one line");
  }
  EXPECT_FALSE(fs::exists(t.dir / "line"));
}

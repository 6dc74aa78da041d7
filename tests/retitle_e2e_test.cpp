// `retitle` from the built binary: the refusals the owner sees.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

using namespace quillfen;
using namespace std::chrono_literals;

TEST(RetitleEndToEnd, PhoneModeIsRefusedWithExitOne) {
  test::TempDir data;
  // Both forms are tried, because retitling and reverting must each be refused.
  for (std::vector<std::string> rest : {std::vector<std::string>{"retitle", "--all"},
                                        std::vector<std::string>{"retitle", "--revert", "x"}}) {
    process::Options o;
    o.program = QUILLFEN_BINARY;
    o.args = {"--device", "http://127.0.0.1:9"};
    o.args.insert(o.args.end(), rest.begin(), rest.end());
    // An empty data folder of its own keeps the run apart from the user's files, and lets the last
    // check see what was created.
    o.env = {{"ZADODIZEV_DATA_DIR", data.path().string()}, {"QUILLFEN_DEVICE_TOKEN", "t"}, {"NO_COLOR", "1"},
             {"ZADODIZEV_WEBHOOKS", ""}};
    o.timeout = 60s;
    auto r = process::run(o);
    // A run that ends without an exit code becomes -1 and so cannot pass as 1.
    EXPECT_EQ(r.exit_code.value_or(-1), 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: retitle needs account mode"), std::string::npos) << r.out << r.err;
    // The refusal must come before the run folder is made.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "retitle"));
  }
}

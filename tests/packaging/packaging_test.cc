// The exporter's documentation and shell completion against its parser: an
// option added to the parser without a man-page entry or a completion fails
// here.

#include <gtest/gtest.h>

#include <string>

#include "cli/options.h"
#include "cli/run.h"
#include "lumbrin_version.h"
#include "packaging/doc_checks.h"

namespace lumbrin::cli {
namespace {

TEST(PackagingTest, EveryOptionIsDocumentedAndCompleted) {
  const std::string usage = UsageText();
  const std::string man = test::ReadSource("packaging/lumbrin-export.1");
  const std::string bash = test::ReadSource("packaging/completion/lumbrin-export.bash");
  const std::string zsh = test::ReadSource("packaging/completion/_lumbrin-export");
  const auto names = OptionNames();
  ASSERT_GE(names.size(), 10u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test::HasOption(usage, name)) << "missing from --help";
    EXPECT_TRUE(test::HasManEntry(man, name)) << "no entry in lumbrin-export.1";
    EXPECT_TRUE(test::HasOption(bash, name)) << "missing from the bash completion";
    EXPECT_TRUE(test::HasOption(zsh, name)) << "missing from the zsh completion";
  }
}

// The exit codes --help names ("0 all saved, ... 131 quit") each have an
// entry under EXIT STATUS, and the engine's constants are among them.
TEST(PackagingTest, EveryExitCodeIsDocumented) {
  const std::string usage = UsageText();
  const std::string man = test::ReadSource("packaging/lumbrin-export.1");
  const std::string exits =
      man.substr(man.find(".SH EXIT STATUS"), man.find(".SH FILES") - man.find(".SH EXIT STATUS"));
  const std::string listed = usage.substr(usage.find("Exit codes:"));
  std::size_t codes = 0;
  for (int code = 0; code < 256; ++code) {
    const std::string number = std::to_string(code);
    // A code in the usage text stands after ": ", ", " or a line break.
    const bool inUsage = listed.find(": " + number + " ") != std::string::npos ||
                         listed.find(", " + number + " ") != std::string::npos ||
                         listed.find("\n" + number + " ") != std::string::npos;
    if (!inUsage) continue;
    ++codes;
    EXPECT_NE(exits.find(".TP\n.B " + number + "\n"), std::string::npos)
        << number << " has no EXIT STATUS entry";
  }
  EXPECT_GE(codes, 10u) << listed;
  for (const int code : {kExitOk, kExitSomeFailed, kExitUsage, kExitCookie, kExitFolder, kExitUnreachable,
                         kExitInternal, kExitInterrupted}) {
    EXPECT_NE(exits.find(".TP\n.B " + std::to_string(code) + "\n"), std::string::npos) << code;
  }
}

TEST(PackagingTest, VersionNeedsNoOtherOption) {
  for (const char* arg : {"--version", "--help"}) {
    SCOPED_TRACE(arg);
    const auto parsed = ParseOptions({arg}, "https://gallery.invalid");
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->version, std::string(arg) == "--version");
  }
  EXPECT_FALSE(ParseOptions({"--version=1"}, "https://gallery.invalid").options);
  EXPECT_EQ(VersionText(), "lumbrin-export " LUMBRIN_VERSION " (commit " LUMBRIN_COMMIT ")\n");
}

}  // namespace
}  // namespace lumbrin::cli

// The message prefix and the program name behind it.
#include <gtest/gtest.h>

#include <string>

#include "archive/temp_files.h"
#include "base/messages.h"

namespace {

TEST(Messages, PrefixIsTheProgramName) {
  const std::string saved = program_name();
  set_program_name("qdr_probe");
  EXPECT_STREQ(program_name(), "qdr_probe");
  EXPECT_EQ(qdr_test::capture_stderr([] { print_error("x %d: %s\n", 5, "y"); }),
            "qdr_probe: x 5: y\n");
  // A message longer than any fixed buffer arrives whole.
  const std::string long_text(3000, 'z');
  EXPECT_EQ(qdr_test::capture_stderr([&] { print_error("%s\n", long_text.c_str()); }),
            "qdr_probe: " + long_text + "\n");
  set_program_name(saved.c_str());
}

// A name given on the command line reaches the message as the user typed it;
// its control bytes must not forge a second line or drive the terminal.
TEST(Messages, ControlBytesInTheTextAreEscaped) {
  const struct {
    const char* arg;
    const char* shown;
  } cases[] = {
      {"plain name", "plain name"},
      {"back\\slash \xc3\xa9", "back\\slash \xc3\xa9"},  // unchanged: nothing to escape
      {"a\nquarn_deep_repair: forged", "a\\nquarn_deep_repair: forged"},
      {"\033[2J\t\x7f", "\\033[2J\\t\\177"},
      {"\xc2\x9b" "31m \x9b", "\\302\\23331m \\233"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qdr_test::capture_stderr([&] { print_error("cannot open %s: gone\n", c.arg); }),
              std::string(program_name()) + ": cannot open " + c.shown + ": gone\n");
  }
  // Only the final newline is kept raw.
  EXPECT_EQ(qdr_test::capture_stderr([] { print_error("%s", "x\n\n"); }),
            std::string(program_name()) + ": x\\n\n");
}

}  // namespace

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

}  // namespace

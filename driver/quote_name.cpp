// Stored names on a terminal: a name from an archive may hold any byte, and
// a raw newline or escape sequence would forge report lines or drive the
// terminal. C0 and C1 controls and DEL become C escapes, as tar prints member
// names by default; a backslash is doubled so the quoting stays unambiguous.
#include <string>
#include <string_view>

#include "base/messages.h"
#include "driver/driver.h"

std::string quote_name(std::string_view name) { return escape_controls(name, true); }

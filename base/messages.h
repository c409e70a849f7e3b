// Program name and the one helper that writes error messages, so every
// message starts with "<program>: ". Also the shared out-of-memory exit.
#pragma once

#include <string>
#include <string_view>

void set_program_name(const char* name);
const char* program_name();
// Text as it may reach a terminal: C0 controls and DEL become C escapes
// (\n, \t, \033 ...), and so do the C1 controls, both a byte 0x80..0x9f
// that is not part of a valid UTF-8 sequence and an encoded U+0080..U+009F
// (\302\233 for CSI); a backslash is doubled when double_backslash is set,
// which makes the quoting reversible. Everything else, valid UTF-8 included,
// stays as it is.
std::string escape_controls(std::string_view text, bool double_backslash);
// The length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII,
// up to 4), or 0 when the bytes there are not one: overlong forms,
// surrogates and code points above U+10FFFF are refused, as a strict decoder
// does.
size_t utf8_length(std::string_view s, size_t i);
// True for the two-byte encodings of the C1 controls U+0080..U+009F at s[i].
bool is_encoded_c1(std::string_view s, size_t i);
// Writes "<program>: " and the formatted text to stderr. Control bytes in the
// text are escaped as escape_controls does (backslashes kept single), all but
// a final newline, so no file name in a message can forge a line or drive
// the terminal; text without control bytes is written as it is.
[[gnu::format(printf, 1, 2)]] void print_error(const char* fmt, ...);
// getopt_long, with its own diagnostics (an unknown option, a missing
// argument) escaped like print_error's text: the scanner quotes the option
// word as typed, and a word from a script may hold a newline or an escape
// sequence. Diagnostics without control bytes read exactly as the scanner's.
struct option;
int getopt_long_escaped(int argc, char** argv, const char* shortopts, const option* longopts);
// The shared out-of-memory exit: "<program>: out of memory", status 2.
[[noreturn]] void fatal_out_of_memory();

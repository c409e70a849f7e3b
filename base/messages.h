// Program name and the one helper that writes error messages, so every
// message starts with "<program>: ". Also the shared out-of-memory exit.
#pragma once

void set_program_name(const char* name);
const char* program_name();
// Writes "<program>: " and the formatted text to stderr.
[[gnu::format(printf, 1, 2)]] void print_error(const char* fmt, ...);
// The shared out-of-memory exit: "<program>: out of memory", status 2.
[[noreturn]] void fatal_out_of_memory();

// Entry point: option scanning and checks, then one run_repair call.
#pragma once

// Scans argv (getopt_long, "l:vo:h" plus --time-budget, --entry, --help) and
// returns the process exit status; may exit directly for -h and usage errors.
int cli_main(int argc, char** argv);
void print_usage();

/*
 * Passes the command line unchanged to inspect_main, whose result becomes the exit status.
 */
#include "inspect/inspect.h"

int main(int argc, char** argv) { return inspect_main(argc, argv); }

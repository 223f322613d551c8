// One executable for every role: the client, the core (`serve`), the holder (`hold`) and the stdio
// bridge (`connect`). The role follows from the subcommand alone.
#include "cli/main.hpp"

int main(int argc, char** argv) { return zc::cli::main(argc, argv); }

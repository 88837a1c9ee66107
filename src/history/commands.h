#pragma once
// The station's subcommands that read or send its history; argv[0] is the
// subcommand's name. Each returns the process's exit code.

namespace history {

int run_history(int argc, char** argv);
int run_sync(int argc, char** argv);

}  // namespace history

// The handlers of the command table, one per subcommand; each lives in its command's file.
#pragma once

#include "cli/command.hpp"
#include "cli/output.hpp"

namespace zc::cli {

// Terminals and their listing.
Answer ls_command(Context&, CliCommand&);
Answer get_command(Context&, CliCommand&);
Answer kill_command(Context&, CliCommand&);
Answer rm_command(Context&, CliCommand&);
Answer label_command(Context&, CliCommand&);
Answer keep_command(Context&, CliCommand&);
Answer templates_command(Context&, CliCommand&);

// Running and talking to programs.
Answer run_command(Context&, CliCommand&);
Answer send_command(Context&, CliCommand&);
Answer wait_command(Context&, CliCommand&);
Answer keys_command(Context&, CliCommand&);
Answer interrupt_command(Context&, CliCommand&);
Answer read_command(Context&, CliCommand&);
Answer put_command(Context&, CliCommand&);
// The attach session (cli/attach/attach.hpp holds its entry points).
Answer attach_command(Context&, CliCommand&);

// The side tools: a command without a terminal, and files.
Answer exec_command(Context&, CliCommand&);
Answer file_command(Context&, CliCommand&);

// The core itself, its API description and the other roles.
Answer server_command(Context&, CliCommand&);
Answer schema_command(Context&, CliCommand&);
Answer serve_command(Context&, CliCommand&);
Answer hold_command(Context&, CliCommand&);
// Swapping this executable for another build (cli/update/).
Answer update_command(Context&, CliCommand&);
// The stdio bridge another machine's core runs here (cli/connect.hpp).
Answer connect_command(Context&, CliCommand&);

// Following the core live, and `zc` alone: the picker, or the list when there is no console.
Answer events_command(Context&, CliCommand&);
Answer plain_command(Context&);

}  // namespace zc::cli

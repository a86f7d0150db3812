// Process entry of zeph: parses the command line once and runs exactly one command.
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "base/memory_reserve.h"
#include "base/output_files.h"
#include "base/program_allocator.h"
#include "cli/command_line.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  zeph::hold_memory_reserve();
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = zeph::cli::parse_command_line(args, std::cout, std::cerr);
  if (!parsed.cli) {
    std::cout.flush();
    return parsed.exit_status;
  }
  // A file command stopped with Ctrl-C or a kill leaves no temporary beside its outputs, as a failed one does not.
  // The server installs its own: the first signal stops it cleanly (server/serve.cpp), a second one removes the
  // temporaries and ends it as this handler does.
  if (!std::holds_alternative<zeph::cli::RunArgs>(parsed.cli->command)) zeph::remove_temporaries_on_termination();
  try {
    auto r = zeph::cli::run_command(*parsed.cli, std::cout, std::cerr);
    std::cout.flush();
    if (!r) {
      // A driver that already printed its own failure line (the server's bind error) leaves the message empty.
      if (!r.error().message.empty()) std::cerr << "Error: " << r.error().describe() << "\n";
      return 1;
    }
  } catch (const std::bad_alloc&) {
    // A bare "std::bad_alloc" tells the user nothing about what to change.
    std::cout.flush();
    std::cerr << "Error: "
              << zeph::Error::msg("out of memory: the input is too large for this machine or malformed").describe()
              << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << zeph::Error::msg(e.what()).describe() << "\n";
    return 1;
  }
  return 0;
}

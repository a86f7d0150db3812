// Process entry of zeph: parses the command line once and runs exactly one command.
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = zeph::cli::parse_command_line(args, std::cout, std::cerr);
  if (!parsed.cli) {
    std::cout.flush();
    return parsed.exit_status;
  }
  try {
    auto r = zeph::cli::run_command(*parsed.cli, std::cout, std::cerr);
    std::cout.flush();
    if (!r) {
      // A driver that already printed its own failure line (the server's bind error) leaves the message empty.
      if (!r.error().message.empty()) std::cerr << "Error: " << r.error().describe() << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << zeph::Error::msg(e.what()).describe() << "\n";
    return 1;
  }
  return 0;
}

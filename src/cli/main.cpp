// Process entry of zeph: parses the command line once and runs exactly one command.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "base/crypto_setup.h"
#include "base/error.h"
#include "base/memory_reserve.h"
#include "base/output_files.h"
#include "base/program_allocator.h"
#include "base/test_gate.h"
#include "cli/command_line.h"
#include "cli/commands.h"

namespace {

// What a command that ran out of memory ends with, made before any work: ending must not need memory. Never freed:
// a worker may still end the command with it while the exit of the command's own thread destroys what is static.
const std::string& out_of_memory_line() {
  static const std::string* const line = new std::string("Error: " + zeph::out_of_memory_error().describe() + "\n");
  return *line;
}
std::terminate_handler g_default_terminate = nullptr;

// Ends the command as running out of memory anywhere does: one line, status 1, no temporary left behind. Memory may
// run out on several threads at once (the command's own and the pool's workers): the first to get here ends the
// process, and any other waits for it, so the line is said once.
[[noreturn]] void end_out_of_memory() noexcept {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true))
    for (;;) ::pause();
  zeph::end_process_between_holds(1, std::chrono::seconds(5), out_of_memory_line());
}

// A worker of the thread pool that cannot start another thread, or that runs out of memory itself, has nothing
// above it to catch what it throws: such a failure ends the command as running out of memory does.
[[noreturn]] void end_on_terminate() noexcept {
  bool memory = false;
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      memory = zeph::is_out_of_memory(x);
    } catch (...) {  // not ours to name
    }
  }
  if (!memory) g_default_terminate();
  end_out_of_memory();
}

// The command's failure line, made whole before any of it is written: memory that runs out while it is made ends the
// command with the out-of-memory line alone, never after a line begun.
void say_failure(const zeph::Error& e) {
  std::string line;
  try {
    line = "Error: " + e.describe() + "\n";
  } catch (const std::bad_alloc&) {
    end_out_of_memory();
  }
  std::cerr << line;
}

// The commands that start a server: its secrets, its agents' ids and the digest of every dataset it loads use the
// crypto library. No other command does.
bool serves(const zeph::cli::Cli& cli) {
  if (const auto* rules = std::get_if<zeph::cli::RulesArgs>(&cli.command)) return rules->dashboard;
  return std::holds_alternative<zeph::cli::RunArgs>(cli.command);
}

}  // namespace

int main(int argc, char** argv) {
  zeph::hold_memory_reserve();
  // Learnt now, while there is memory to ask with: a JSON value freed when memory is short needs to know it.
  (void)zeph::learn_thread_stack();
  try {
    (void)out_of_memory_line();
    // A test reads the command's size here, before anything of it has begun.
    zeph::test_gate("command-start");
    std::ios::sync_with_stdio(false);
  } catch (const std::bad_alloc&) {
    // Not even the streams could be set up (they may be half made): the line goes out as it is.
    end_out_of_memory();
  }
  zeph::install_crypto_faults();
  try {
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
    // A server sets up the crypto library before anything else it does; a command that never uses it leaves it be.
    if (serves(*parsed.cli) && !zeph::set_up_crypto()) end_out_of_memory();
    // The server too: a thread of a library's pool that cannot start as the server starts has nothing above it.
    g_default_terminate = std::set_terminate(end_on_terminate);
    auto r = zeph::cli::run_command(*parsed.cli, std::cout, std::cerr);
    std::cout.flush();
    if (!r) {
      // A driver that already printed its own failure line (the server's bind error) leaves the message empty.
      if (!r.error().message.empty()) say_failure(r.error());
      return 1;
    }
  } catch (const std::exception& e) {
    std::cout.flush();
    // A bare "std::bad_alloc" or a thread that could not start tells the user nothing about what to change.
    if (zeph::is_out_of_memory(e)) end_out_of_memory();
    say_failure(zeph::Error::msg(e.what()));
    return 1;
  }
  return 0;
}

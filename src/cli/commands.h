// The command drivers: each runs one command to completion, printing its progress lines, and returns its error
// to the entry, which prints the one error line.
#pragma once

#include <expected>
#include <iosfwd>

#include "base/error.h"
#include "cli/command_line.h"

namespace zeph::cli {

std::expected<void, Error> run_command(const Cli& cli, std::ostream& out, std::ostream& err);

}  // namespace zeph::cli

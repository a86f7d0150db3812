// The rules-backtest command: a simple-rules or graph strategy document run over bars and feature rows read from
// CSV, .chunk and .fchunk files, with the console summary and the optional result file.
#pragma once

#include <expected>
#include <iosfwd>

#include "base/error.h"
#include "cli/command_line.h"

namespace zeph::cli {

std::expected<void, Error> rules_backtest(const RulesArgs& args, std::ostream& out, std::ostream& err);

}  // namespace zeph::cli

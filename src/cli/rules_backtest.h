// The rules-backtest command: a simple-rules or graph strategy document run over bars and feature rows read from
// CSV, .chunk and .fchunk files, with the console summary and the optional result file.
#pragma once

#include <expected>
#include <iosfwd>

#include "base/error.h"
#include "cli/command_line.h"

namespace zeph::cli {

// Warnings go to `err`. A document the run could not use (it does not parse or compile, or its feature rows do not
// match the bars) fails the command, after the result file recording it is written; one the planner refuses (no
// entry rule, no object, a level out of bounds) fails it before any run.
std::expected<void, Error> rules_backtest(const RulesArgs& args, std::ostream& out, std::ostream& err);

}  // namespace zeph::cli

// The two judgements of a research run: the cheap screen of one backtest row, and the evidence class of a
// validated candidate from its walk-forward and Monte Carlo results. Pure functions of a sweep row.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "research/sweep.h"

namespace zeph {

// Nothing when the row passes every gate, else why it was rejected.
std::optional<std::string> screen_reason(const SweepRow& row);

struct ValidationVerdict {
  std::string classification;  // "PROMOTED", "WATCH" or "OVERFIT"
  std::string reason;
  nlohmann::json scores;  // the six evidence scores and their `total`
};

// `frictionless`: the run charges no costs (`charges_costs`).
ValidationVerdict validation_classification(const SweepRow& row, bool frictionless);

}  // namespace zeph

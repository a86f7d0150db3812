// A saved candlestick pattern followed live: the similarity of the caller's newest candles to the saved ones becomes
// the pattern's feature on the newest bar, and a one-rule strategy (feature >= threshold) is what the live signal
// route then evaluates.
#pragma once

#include <expected>
#include <filesystem>

#include "backtest_api/live_signal.h"

namespace zeph {

class AppStateCli;

// Reads the library of `store` on every call (nothing cached); the failures carry their status and message.
std::expected<PatternSignalPreparation, SignalFailure> prepare_pattern_signal(const SignalRequestCli& req,
                                                                              const std::filesystem::path& store);

// The live signal route's pattern hook: the library of the server's store folder.
std::expected<PatternSignalPreparation, SignalFailure> prepare_pattern_signal_cli(const SignalRequestCli& req,
                                                                                  AppStateCli& state);

}  // namespace zeph

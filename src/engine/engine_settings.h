// The one road from settings to an engine: the dataset's (or the command's) settings, a document's and a
// request's overrides laid over them in that order, and the engine built from the result. Every run goes through
// it, so a setting given once acts alike on every path.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "engine/config.h"
#include "engine/engine.h"
#include "engine/exit_controller.h"

namespace zeph {

// The settings table holds at most this many settings (a static check there says when to raise it).
inline constexpr std::size_t kSettingCapacity = 16;

// What a document or a request may set over the dataset's settings, one value per setting of the settings table
// (by its place there: a Bool as 0 or 1, a Timing as its code); an absent value keeps what lies below it.
struct EngineOverrides {
  std::array<std::optional<double>, kSettingCapacity> values{};

  // The value of the setting named `key`, which must be in the table.
  std::optional<double>& operator[](std::string_view key);
  const std::optional<double>& operator[](std::string_view key) const;
  bool operator==(const EngineOverrides&) const = default;
};

// `base` with each given override in place (the settings table says where each one lands).
EngineConfig resolve_engine_config(EngineConfig base, const EngineOverrides& overrides);
// `config` with a commission: the one place that sets both fee rates with it.
void set_commission(EngineConfig& config, double commission);
// The settings of a command-line run: its flags' values (a command's arguments start from `command_defaults`),
// and every other setting as a new engine has it.
EngineConfig command_engine_config(const EngineOverrides& flags);
// The later layer's values win where it gives them.
EngineOverrides layered(EngineOverrides lower, const EngineOverrides& upper);

// A flat engine with every setting of `config` (the fee rates as the config gives them).
BaseTradingEngine make_engine(const EngineConfig& config, std::optional<ExitController> controller = std::nullopt);

}  // namespace zeph

// Bars and feature rows from an uploaded CSV held in memory, validated like a dataset file and capped in size.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "data/dataset_reader.h"

namespace zeph {

// At most `max_bars` bars: one record more is refused before any of its fields is read, so an oversized upload
// costs no more than the cap. Messages name the source "Uploaded CSV".
std::expected<DatasetRows, std::string> load_online_csv_dataset(std::string_view csv_bytes, std::uint64_t max_bars);

}  // namespace zeph

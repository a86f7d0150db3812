// Uploaded CSV datasets: the dataset reader's CSV rules over bytes in memory, with a bar cap.
#include "data/upload_csv.h"

namespace zeph {

std::expected<DatasetRows, std::string> load_online_csv_dataset(std::string_view csv_bytes, std::uint64_t max_bars) {
  return detail::read_validated_csv_parallel(csv_bytes, "Uploaded CSV", max_bars);
}

}  // namespace zeph

// Uploaded CSV datasets: the bytes a client posts as a market-data file, read under the upload's bar cap. Any
// bytes either give bars with their feature rows or a message; the upload reads exactly what the sequential
// validating reader reads (bars bit for bit, cells and their presence, the same message), and the cap either
// leaves the rows as they are or refuses the upload: never a silently shortened dataset.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "data/dataset_reader.h"
#include "data/upload_csv.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "upload csv fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool same_rows(const zeph::DatasetRows& a, const zeph::DatasetRows& b) {
  if (a.bars.size() != b.bars.size() || a.features.rows() != a.bars.size() || b.features.rows() != b.bars.size())
    return false;
  if (!a.bars.empty() && std::memcmp(a.bars.data(), b.bars.data(), a.bars.size() * sizeof(zeph::Bar)) != 0)
    return false;
  if (a.features.names() != b.features.names()) return false;
  for (std::size_t c = 0; c < a.features.column_count(); ++c)
    for (std::size_t r = 0; r < a.features.rows(); ++r) {
      if (a.features.present(c, r) != b.features.present(c, r)) return false;
      const double x = a.features.value(c, r), y = b.features.value(c, r);
      if (a.features.present(c, r) && std::memcmp(&x, &y, sizeof x) != 0 && !(x != x && y != y)) return false;
    }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the cap, small enough that the inputs reach it.
  const std::uint64_t cap = data[0] % 64;
  const std::string_view csv(reinterpret_cast<const char*>(data + 1), size - 1);

  auto upload = zeph::load_online_csv_dataset(csv, cap);
  auto sequential = zeph::detail::read_validated_csv(csv, "Uploaded CSV", cap);
  if (upload.has_value() != sequential.has_value()) fail("the upload and the sequential reader disagree");
  if (!upload) {
    if (upload.error().empty()) fail("a refusal without a message");
    if (upload.error() != sequential.error()) fail("messages differ:", upload.error() + " | " + sequential.error());
  } else {
    if (upload->bars.size() > cap) fail("more bars than the cap");
    if (!same_rows(*upload, *sequential)) fail("the upload and the sequential reader read different rows");
    for (const zeph::Bar& b : upload->bars)
      if (!(b.low <= b.high)) fail("a bar whose low is above its high was accepted");
  }

  // Without the cap the same bytes read the same rows when they fit, and more bars than the cap when refused
  // for size.
  auto whole = zeph::load_online_csv_dataset(csv, UINT64_MAX);
  if (upload && (!whole || !same_rows(*upload, *whole))) fail("the cap changed rows that fit under it");
  return 0;
}

// The result file's byte stream: large aligned buffers written by a thread of their own, direct where the file
// system allows it, with the unaligned end and refused direct writes going through the cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/result_file.h"
#include "test_support.h"

namespace zeph::cli {
namespace {

constexpr std::size_t kBuffer = StagedFileWriter::kBufferBytes;

// Text whose every byte tells its position, so a buffer written twice, out of order or short shows up.
std::string numbered_text(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

void write_in_pieces(const std::filesystem::path& path, const std::string& text) {
  { std::ofstream(path, std::ios::binary); }
  auto w = StagedFileWriter::open(path);
  ASSERT_TRUE(w) << w.error().message;
  // Pieces of awkward sizes: single bytes, a few across a block boundary, and one longer than a whole buffer.
  const std::size_t sizes[] = {1, 7, 4089, 1, 65536, kBuffer + 3, 1 << 20};
  std::size_t at = 0;
  for (std::size_t k = 0; at < text.size(); ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], text.size() - at);
    ASSERT_TRUE((*w)->append(std::string_view(text).substr(at, n)));
    at += n;
  }
  ASSERT_TRUE((*w)->finish());
}

TEST(StagedFileWriter, WritesEveryByteInOrder) {
  zeph::testing::TempDir dir;
  std::vector<std::filesystem::path> folders = {dir.path()};
  // A memory file system, where direct I/O may be refused at the open or at the first write.
  const std::filesystem::path shm = std::filesystem::path("/dev/shm") / dir.path().filename();
  std::error_code ec;
  if (std::filesystem::create_directory(shm, ec)) folders.push_back(shm);
  for (const auto& folder : folders) {
    // Empty, shorter than a block, whole blocks, one block more, a full buffer, and past every buffer of the
    // ring so that each is written more than once.
    for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{4096}, std::size_t{4097}, kBuffer,
                          4 * kBuffer + 12345}) {
      const auto path = folder / ("out-" + std::to_string(n));
      const std::string text = numbered_text(n);
      write_in_pieces(path, text);
      EXPECT_TRUE(zeph::testing::slurp(path) == text) << folder << " " << n << " bytes";
    }
  }
  if (folders.size() > 1) std::filesystem::remove_all(shm, ec);
}

TEST(StagedFileWriter, AFailedWriteIsReported) {
  // Every write to /dev/full fails with ENOSPC, direct or not.
  auto w = StagedFileWriter::open("/dev/full");
  ASSERT_TRUE(w) << w.error().message;
  const std::string text = numbered_text(kBuffer + 100);
  bool accepted = true;
  for (int k = 0; k < 4 && accepted; ++k) accepted = (*w)->append(text);
  EXPECT_FALSE(accepted);  // the ring is full by the fourth piece, so the first buffer's failure is known
  auto done = (*w)->finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "No space left on device (os error 28)");

  auto missing = StagedFileWriter::open("/no-such-folder/result.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zeph::cli

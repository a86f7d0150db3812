// The common CSV file read straight into its final rows: ranges counted, then parsed in place, on the pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/files.h"
#include "base/large_buffer.h"
#include "data/csv_text.h"
#include "data/csv_reader.h"

namespace zeph {

namespace {

struct RowRange {
  std::size_t begin = 0, end = 0;
  std::size_t first_row = 0, records = 0;
  bool plain = true;  // ASCII without quotes
};

inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// A task's bytes of the file: what is kept from the last piece, then the next piece. Never cleared on growth,
// since every byte is read into it before it is looked at.
struct PieceBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t cap = 0, len = 0;
  char* data() const { return bytes.get(); }
  bool empty() const { return len == 0; }
  void clear() { len = 0; }
  // Room for n more bytes after the kept ones.
  char* grow(std::size_t n) {
    if (len + n > cap) {
      const std::size_t want = std::max(len + n, cap * 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(want);
      if (len > 0) std::memcpy(bigger.get(), bytes.get(), len);
      bytes = std::move(bigger);
      cap = want;
    }
    return bytes.get() + len;
  }
  // Drops the first n bytes.
  void drop_front(std::size_t n) {
    if (n < len) std::memmove(bytes.get(), bytes.get() + n, len - n);
    len = n < len ? len - n : 0;
  }
};

// The bytes after the header, held by the caller or read from a file in pieces. A file is read with pread into a
// small buffer per task rather than mapped: mapping a large file costs a page fault per few pages, several times
// the copy out of the page cache.
class RowsSource {
 public:
  // Small enough to stay in a core's cache between the copy and the parse.
  static constexpr std::size_t kPiece = std::size_t{256} << 10;

  RowsSource(std::string_view text) : text_(text), size_(text.size()) {}  // NOLINT: text held by the caller
  RowsSource(int fd, std::size_t offset, std::size_t size) : fd_(fd), offset_(offset), size_(size) {}

  std::size_t size() const { return size_; }
  // How much of the body one task looks at at a time: text held by the caller is one piece.
  std::size_t piece() const { return fd_ < 0 ? size_ : kPiece; }
  // Bytes [at, at + n) (fewer only if the file shrank), appended to `buf` when read from a file.
  std::string_view fetch(std::size_t at, std::size_t n, PieceBuffer& buf) const {
    if (fd_ < 0) return text_.substr(at, n);
    char* into = buf.grow(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, into + got, n - got, static_cast<off_t>(offset_ + at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    buf.len += got;
    return {into, got};
  }
  // The split point at or after `at`, the end if there is none.
  std::size_t split_at_or_after(std::size_t at, PieceBuffer& buf) const {
    while (at < size_) {
      // Two bytes before `at` decide whether it is a split point.
      const std::size_t from = at >= 2 ? at - 2 : 0;
      buf.clear();
      const std::string_view v = fetch(from, std::min(kPiece, size_ - from), buf);
      if (v.size() <= at - from) return size_;
      if (auto i = first_split(v, at - from)) return from + *i;
      at = from + v.size();
    }
    return size_;
  }

 private:
  std::string_view text_;
  int fd_ = -1;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// The body is split into ranges of at least this many bytes; a file of less than two is one range.
constexpr std::size_t kRangeBytes = 256 * 1024;
constexpr std::size_t kSmallFileBytes = 2 * kRangeBytes;

// Records in [begin, end), a range that starts at the body's start or right after a line end: a record is a
// stretch of bytes between line ends (empty lines are no records), as the tokenizer reads quote-free text.
void scan_range(const RowsSource& src, RowRange& r, PieceBuffer& buf) {
  std::size_t records = 0;
  bool plain = true;
  bool after_line_end = true;
  for (std::size_t at = r.begin; at < r.end && plain; at += src.piece()) {
    buf.clear();
    const std::string_view v = src.fetch(at, std::min(src.piece(), r.end - at), buf);
    if (v.empty()) break;
    const char* p = v.data();
    const std::size_t n = v.size();
    plain = std::memchr(p, '"', n) == nullptr && is_ascii(p, n);
    // A record starts where a byte that is no line end follows a line end; written without a carried flag, so
    // the loop vectorises. Counted a byte wide, 255 bytes at a time: with a wider count clang's vectors widened to
    // it, four bytes per step instead of sixteen.
    std::size_t starts = after_line_end && !is_line_end(p[0]);
    for (std::size_t i = 1; i < n;) {
      const std::size_t block_end = std::min(n, i + 255);
      std::uint8_t block = 0;
      for (; i < block_end; ++i)
        block += static_cast<std::uint8_t>(static_cast<unsigned>(!is_line_end(p[i])) &
                                           static_cast<unsigned>(is_line_end(p[i - 1])));
      starts += block;
    }
    records += starts;
    after_line_end = is_line_end(p[n - 1]);
  }
  r.records = records;
  r.plain = plain;
}

// The sequential reader refuses a record (with the line ends before it) longer than kCsvMaxRecordBytes; any record
// near that is left to it.
constexpr std::size_t kLongRecord = kCsvMaxRecordBytes / 2;

// Parses the whole records of [q, e) into rows from `row` on. Unless `at_end`, a record not ended by a line end
// is left for the next piece: the return value is where it starts. Null when a record does not fit.
const char* parse_records(const char* q, const char* const e, bool at_end, std::size_t width, std::size_t& row,
                          std::size_t row_end, CsvRecord& rec, CsvRowsSink& sink) {
  for (;;) {
    const char* const from = q;
    while (q < e && is_line_end(*q)) ++q;
    if (q == e) return static_cast<std::size_t>(q - from) > kLongRecord ? nullptr : (at_end ? q : from);
    // A record that runs past the piece is read again from its start with the next one; with no line end ahead it
    // is only measured here, so that a long one costs a search per piece rather than a second walk of its bytes.
    if (!at_end && std::memchr(q, '\n', static_cast<std::size_t>(e - q)) == nullptr &&
        std::memchr(q, '\r', static_cast<std::size_t>(e - q)) == nullptr)
      return static_cast<std::size_t>(e - from) > kLongRecord ? nullptr : from;
    rec.fields.clear();
    const char* fs = q;
    bool ended = false;
    for (;;) {
      while (q < e && !kSpecial.v[static_cast<unsigned char>(*q)]) ++q;
      rec.fields.emplace_back(fs, static_cast<std::size_t>(q - fs));
      if (q == e) break;
      if (*q++ == ',') {
        fs = q;
        continue;
      }
      ended = true;
      break;
    }
    if (static_cast<std::size_t>(q - from) > kLongRecord) return nullptr;
    if (!ended && !at_end) return from;
    // A record beyond the count (the file changed between the passes) would land in another range's rows.
    if (rec.fields.size() != width || row == row_end || !sink.record(row, rec)) return nullptr;
    ++row;
  }
}

bool parse_rows(std::string_view header_text, const RowsSource& src, std::size_t body_at, CsvRowsSink& sink) {
  CsvReader reader = CsvReader::from_text(header_text);
  auto header = reader.header();
  if (!header || (*header)->size() == 0 || !sink.header(**header)) return false;
  // The header must end inside the text read for it, before the body begins.
  if (reader.resume_point().pos.byte != body_at) return false;
  const std::size_t width = (*header)->size();
  const std::size_t n = src.size();
  if (n == 0) return false;

  // A file of one range is read on this thread alone: the pool's start (its threads, its allocator, the libraries
  // it looks for) would cost a small file's command more than its whole read.
  const std::size_t want =
      n < kSmallFileBytes
          ? 1
          : std::min<std::size_t>(
                static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())) * 4, n / kRangeBytes);
  std::vector<RowRange> ranges(want);
  // One buffer per thread, kept through the passes: a fresh one per task would be fresh pages each time.
  std::optional<tbb::enumerable_thread_specific<PieceBuffer>> per_thread;
  PieceBuffer alone;
  if (want > 1) per_thread.emplace();
  const auto local = [&]() -> PieceBuffer& { return per_thread ? per_thread->local() : alone; };
  const auto each_range = [&](std::size_t first, const auto& body) {
    if (want == 1) {
      for (std::size_t r = first; r < ranges.size(); ++r) body(r);
    } else {
      tbb::parallel_for(first, ranges.size(), body);
    }
  };
  each_range(1, [&](std::size_t s) { ranges[s].begin = src.split_at_or_after(n / want * s, local()); });
  for (std::size_t s = 0; s < want; ++s) ranges[s].end = s + 1 < want ? ranges[s + 1].begin : n;
  std::erase_if(ranges, [](const RowRange& r) { return r.begin >= r.end; });
  each_range(0, [&](std::size_t r) { scan_range(src, ranges[r], local()); });
  const std::size_t first = sink.header_is_data() ? 1 : 0;
  std::size_t rows = first;
  for (RowRange& r : ranges) {
    if (!r.plain) return false;
    r.first_row = rows;
    rows += r.records;
  }
  if (rows == 0 || !sink.start(rows)) return false;
  if (first == 1 && !sink.record(0, **header)) return false;

  std::atomic<bool> failed{false};
  each_range(0, [&](std::size_t ri) {
    const RowRange& r = ranges[ri];
    const std::size_t row_end = r.first_row + r.records;
    CsvRecord rec;
    rec.fields.reserve(width);
    PieceBuffer& buf = local();
    buf.clear();
    std::size_t row = r.first_row;
    for (std::size_t at = r.begin; at < r.end && !failed.load(std::memory_order_relaxed);) {
      const std::size_t take = std::min(src.piece(), r.end - at);
      // The start of a record cut by the last piece is still at the front of the buffer.
      const std::string_view got = src.fetch(at, take, buf);
      if (got.size() != take) {
        failed = true;
        break;
      }
      at += take;
      const char* const begin = buf.empty() ? got.data() : buf.data();
      const char* const end = got.data() + got.size();
      const char* const stop = parse_records(begin, end, at == r.end, width, row, row_end, rec, sink);
      if (stop == nullptr) {
        failed = true;
        break;
      }
      // Text held by the caller is one piece; a file's unfinished record moves to the front of the buffer.
      if (!buf.empty()) buf.drop_front(static_cast<std::size_t>(stop - buf.data()));
    }
    if (row != row_end) failed = true;
  });
  return !failed.load();
}

}  // namespace

bool read_csv_rows(const std::filesystem::path& path, CsvRowsSink& sink) {
  auto fd = open_regular_file(path);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_size <= 0) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  // A file of one range is read whole, once, and parsed as text: read in pieces it would be read once for its
  // header, once to count its records and once to parse them, each into fresh buffers of its own.
  if (size < kSmallFileBytes) {
    PieceBuffer whole;
    // Its pages are made in one call rather than a fault each as the read fills them.
    populate_large(whole.grow(size), size);
    const std::string_view text = RowsSource(fd->get(), 0, size).fetch(0, size, whole);
    return text.size() == size && read_csv_text_rows(text, sink);
  }
  // The header is read from the file's first bytes; a header longer than those is left to the ordinary read.
  PieceBuffer head;
  const std::string_view first = RowsSource(fd->get(), 0, size).fetch(0, std::min(size, RowsSource::kPiece), head);
  CsvReader reader = CsvReader::from_text(first);
  if (!reader.header()) return false;
  const auto body_at = static_cast<std::size_t>(reader.resume_point().pos.byte);
  if (body_at >= first.size()) return false;
  return parse_rows(first.substr(0, body_at), RowsSource(fd->get(), body_at, size - body_at), body_at, sink);
}

bool read_csv_text_rows(std::string_view text, CsvRowsSink& sink) {
  CsvReader reader = CsvReader::from_text(text);
  if (!reader.header()) return false;
  const auto body_at = static_cast<std::size_t>(reader.resume_point().pos.byte);
  if (body_at >= text.size()) return false;
  return parse_rows(text.substr(0, body_at), RowsSource(text.substr(body_at)), body_at, sink);
}

}  // namespace zeph

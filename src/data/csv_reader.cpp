// Streaming CSV reader: a small state machine fed from a 64 KiB buffer, positions counted the way the error texts
// report them, UTF-8 checked per record. Also the parallel driver that splits quote-free files into segments.
#include "data/csv_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <optional>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>

#include "base/files.h"
#include "base/unicode.h"
#include "data/csv_text.h"

namespace zeph {

namespace {

// The byte-level state machine: fields unescaped into one buffer, their ends recorded. Line ends between records
// are consumed at the start of the next record, so a record's position is where the previous one stopped.
struct CsvTokenizer {
  enum class State : std::uint8_t { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
  State state = State::StartRecord;
  std::uint64_t newlines = 0;  // LF bytes consumed so far (lines are counted by LF only)
  std::string bytes;
  std::vector<std::size_t> ends;

  // Consumes bytes until a record completes (done) or the input runs out; returns the bytes consumed.
  std::size_t feed(const char* p, std::size_t n, bool& done);
  // End of input: completes a pending record; false when there was none.
  bool finish();
  void clear_record();
  void fill(CsvRecord& rec) const;
};

inline std::size_t count_newlines(const char* p, std::size_t n) {
  return static_cast<std::size_t>(std::count(p, p + n, '\n'));
}

std::size_t CsvTokenizer::feed(const char* p, std::size_t n, bool& done) {
  done = false;
  std::size_t i = 0;
  while (i < n) {
    switch (state) {
      case State::StartRecord: {
        // Line ends between records are empty lines and are skipped; a CR after a record's CR LF lands here too.
        const char c = p[i];
        if (c == '\n') {
          ++newlines;
          ++i;
        } else if (c == '\r') {
          ++i;
        } else {
          state = State::StartField;
        }
        break;
      }
      case State::StartField:
        if (p[i] == '"') {
          state = State::InQuoted;
          ++i;
        } else {
          state = State::InField;
        }
        break;
      case State::InField: {
        std::size_t j = i;
        while (j < n && !kSpecial.v[static_cast<unsigned char>(p[j])]) ++j;
        bytes.append(p + i, j - i);
        i = j;
        if (i == n) return i;
        const char c = p[i++];
        ends.push_back(bytes.size());
        if (c == ',') {
          state = State::StartField;
          break;
        }
        if (c == '\n') ++newlines;
        state = State::StartRecord;
        done = true;
        return i;
      }
      case State::InQuoted: {
        const void* q = std::memchr(p + i, '"', n - i);
        const std::size_t j = q ? static_cast<std::size_t>(static_cast<const char*>(q) - p) : n;
        newlines += count_newlines(p + i, j - i);
        bytes.append(p + i, j - i);
        i = j;
        if (i == n) return i;
        ++i;
        state = State::QuoteInQuoted;
        break;
      }
      case State::QuoteInQuoted:
        if (p[i] == '"') {
          bytes.push_back('"');
          ++i;
          state = State::InQuoted;
        } else {
          // Text after a closing quote continues the field as plain bytes.
          state = State::InField;
        }
        break;
    }
  }
  return i;
}

bool CsvTokenizer::finish() {
  if (state == State::StartRecord) return false;
  ends.push_back(bytes.size());
  state = State::StartRecord;
  return true;
}

void CsvTokenizer::clear_record() {
  bytes.clear();
  ends.clear();
}

void CsvTokenizer::fill(CsvRecord& rec) const {
  rec.fields.resize(ends.size());
  std::size_t start = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    rec.fields[k] = std::string_view(bytes.data() + start, ends[k] - start);
    start = ends[k];
  }
}

std::optional<Error> check_record_utf8(const CsvTokenizer& tok, const CsvPosition& pos) {
  if (is_ascii(tok.bytes.data(), tok.bytes.size())) return std::nullopt;
  std::size_t start = 0;
  for (std::size_t f = 0; f < tok.ends.size(); ++f) {
    const std::string_view field(tok.bytes.data() + start, tok.ends[f] - start);
    const std::size_t up_to = utf8_valid_prefix(field);
    if (up_to != field.size()) {
      return Error::csv(fmt::format(
          "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {} "
          "near byte index {}",
          pos.record, pos.line, f, pos.byte, f, up_to));
    }
    start = tok.ends[f];
  }
  return std::nullopt;
}

Error unequal_lengths(const CsvPosition& pos, std::size_t found, std::size_t expected) {
  return Error::csv(fmt::format(
      "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has {} fields",
      pos.record, pos.line, pos.byte, found, expected));
}

}  // namespace

struct CsvReader::Impl {
  static constexpr std::size_t kBufferSize = 64 * 1024;

  int fd = -1;
  std::function<void(std::string_view)> on_read;
  std::string_view text;  // when reading from memory
  bool from_memory = false;
  std::size_t text_pos = 0;

  std::vector<char> buf;
  std::size_t buf_pos = 0, buf_len = 0;
  bool eof = false;
  bool at_file_start = true;

  CsvTokenizer tok;
  std::uint64_t base_line = 1;  // line at the first byte handed to the tokenizer
  CsvPosition cur;              // where the next record read starts

  bool header_done = false;
  CsvRecord header;
  std::string header_bytes;
  std::optional<Error> header_error;
  std::size_t expected_fields = 0;
  bool have_expected = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  std::expected<void, Error> refill() {
    buf_pos = 0;
    buf_len = 0;
    if (buf.empty()) buf.resize(kBufferSize);
    for (;;) {
      const ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::io(os_error_text(errno)));
      }
      if (got == 0) eof = true;
      buf_len = static_cast<std::size_t>(got);
      if (on_read && got > 0) on_read(std::string_view(buf.data(), buf_len));
      return {};
    }
  }

  const char* data() const { return from_memory ? text.data() + text_pos : buf.data(); }

  void consume(std::size_t n) {
    buf_pos += n;
    cur.byte += n;
    if (from_memory && buf_pos == buf_len) {
      text_pos += buf_len;
      buf_pos = buf_len = 0;
    }
  }

  // Reads one raw record into the tokenizer. False at the end of the input.
  std::expected<bool, Error> read_raw(CsvPosition& pos) {
    tok.clear_record();
    pos = cur;
    for (;;) {
      if (buf_pos == buf_len) {
        if (eof) break;
        if (from_memory) {
          if (text_pos >= text.size()) {
            eof = true;
            break;
          }
          buf_len = std::min(kBufferSize, text.size() - text_pos);
        } else if (auto r = refill(); !r) {
          return std::unexpected(r.error());
        }
        if (eof) break;
        if (at_file_start) {
          at_file_start = false;
          // A byte-order mark is not part of the first field.
          const char* d = data();
          if (buf_len - buf_pos >= 3 && static_cast<unsigned char>(d[0]) == 0xEF &&
              static_cast<unsigned char>(d[1]) == 0xBB && static_cast<unsigned char>(d[2]) == 0xBF)
            consume(3);
          continue;
        }
      }
      bool done = false;
      const std::size_t used = tok.feed(data() + buf_pos, buf_len - buf_pos, done);
      consume(used);
      cur.line = base_line + tok.newlines;
      // A file without line ends (binary data, a lost quote) would otherwise grow one record until memory runs out.
      if (cur.byte - pos.byte > kCsvMaxRecordBytes) {
        return std::unexpected(Error::csv(
            fmt::format("CSV error: record {} (line: {}, byte: {}): record is longer than {} MiB", pos.record, pos.line,
                        pos.byte, kCsvMaxRecordBytes >> 20)));
      }
      if (done) {
        ++cur.record;
        return true;
      }
    }
    if (tok.finish()) {
      ++cur.record;
      return true;
    }
    return false;
  }

  std::expected<void, Error> read_header() {
    if (header_done) return {};
    header_done = true;
    CsvPosition pos;
    auto got = read_raw(pos);
    if (!got) return std::unexpected(got.error());
    header.pos = pos;
    if (!*got) return {};
    header_bytes = tok.bytes;
    header.fields.clear();
    std::size_t start = 0;
    for (std::size_t e : tok.ends) {
      header.fields.emplace_back(header_bytes.data() + start, e - start);
      start = e;
    }
    expected_fields = tok.ends.size();
    have_expected = true;
    header_error = check_record_utf8(tok, pos);
    return {};
  }
};

CsvReader::CsvReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CsvReader::CsvReader(CsvReader&&) noexcept = default;
CsvReader& CsvReader::operator=(CsvReader&&) noexcept = default;
CsvReader::~CsvReader() = default;

std::expected<CsvReader, Error> CsvReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io(os_error_text(errno)));
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return CsvReader(std::move(impl));
}

std::expected<CsvReader, Error> CsvReader::open_at(const std::filesystem::path& path, const CsvResume& resume,
                                                   std::function<void(std::string_view)> on_read) {
  auto r = open(path);
  if (!r) return r;
  Impl& impl = *r->impl_;
  impl.on_read = std::move(on_read);
  if (::lseek(impl.fd, static_cast<off_t>(resume.pos.byte), SEEK_SET) < 0)
    return std::unexpected(Error::io(os_error_text(errno)));
  impl.at_file_start = resume.pos.byte == 0;
  impl.cur = resume.pos;
  impl.base_line = resume.pos.line;
  impl.header_done = true;
  impl.expected_fields = resume.expected_fields;
  impl.have_expected = true;
  return r;
}

CsvReader CsvReader::from_fd(int fd, std::function<void(std::string_view)> on_read) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->on_read = std::move(on_read);
  return CsvReader(std::move(impl));
}

CsvReader CsvReader::from_text(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  impl->from_memory = true;
  impl->text = text;
  return CsvReader(std::move(impl));
}

CsvReader CsvReader::from_text_at(std::string_view text, const CsvResume& resume) {
  auto impl = std::make_unique<Impl>();
  impl->from_memory = true;
  impl->text = text;
  impl->text_pos = static_cast<std::size_t>(resume.pos.byte);
  impl->at_file_start = resume.pos.byte == 0;
  impl->cur = resume.pos;
  impl->base_line = resume.pos.line;
  impl->header_done = true;
  impl->expected_fields = resume.expected_fields;
  impl->have_expected = true;
  return CsvReader(std::move(impl));
}

std::expected<const CsvRecord*, Error> CsvReader::header() {
  if (auto r = impl_->read_header(); !r) return std::unexpected(r.error());
  if (impl_->header_error) return std::unexpected(*impl_->header_error);
  return &impl_->header;
}

std::expected<bool, Error> CsvReader::next(CsvRecord& record) {
  if (auto r = impl_->read_header(); !r) return std::unexpected(r.error());
  auto got = impl_->read_raw(record.pos);
  if (!got) return std::unexpected(got.error());
  if (!*got) {
    record.fields.clear();
    return false;
  }
  const std::size_t count = impl_->tok.ends.size();
  if (impl_->have_expected && count != impl_->expected_fields)
    return std::unexpected(unequal_lengths(record.pos, count, impl_->expected_fields));
  if (auto bad = check_record_utf8(impl_->tok, record.pos)) return std::unexpected(*bad);
  impl_->tok.fill(record);
  return true;
}

CsvResume CsvReader::resume_point() const { return {impl_->cur, impl_->expected_fields}; }

namespace {

struct Segment {
  std::size_t begin = 0, end = 0;
  std::uint64_t records = 0, newlines = 0;
  bool failed = false;
};

// How much of a block holds whole records that can be read in parallel: all of it at the end of the input, else up
// to its last split point; 0 when the block must be read sequentially (no split point, or quoted text).
std::size_t parallel_limit(const char* d, std::size_t filled, bool eof) {
  std::size_t limit = filled;
  if (!eof) {
    limit = 0;
    for (std::size_t p = filled; p >= 2; --p)
      if (is_split(d, p)) {
        limit = p;
        break;
      }
    if (limit == 0) return 0;
  }
  if (std::memchr(d, '"', limit) != nullptr) return 0;
  return limit;
}

// Reads the records of d[0, limit) into one batch of the sink, segments on the pool. On success the resume point
// moves past them; a failed batch is dropped and the caller reads on sequentially from the unchanged resume point.
bool parse_block(const char* d, std::size_t limit, bool final_block, CsvRecordSink& sink, CsvResume& resume,
                 std::vector<Segment>& segments) {
  const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t want = std::min<std::size_t>(threads * 4, std::max<std::size_t>(1, limit / (64 * 1024)));
  segments.clear();
  std::size_t begin = 0;
  for (std::size_t s = 1; s <= want && begin < limit; ++s) {
    std::size_t end = limit;
    if (s < want) {
      end = std::max(begin + 1, limit / want * s);
      while (end < limit && !is_split(d, end)) ++end;
    }
    segments.push_back({begin, end});
    begin = end;
  }

  sink.begin_batch(segments.size());
  const std::size_t expected = resume.expected_fields;
  tbb::parallel_for(std::size_t{0}, segments.size(), [&](std::size_t si) {
    Segment& seg = segments[si];
    const bool last = final_block && si + 1 == segments.size();
    CsvRecord rec;
    if (is_ascii(d + seg.begin, seg.end - seg.begin)) {
      // Quote-free ASCII: fields are views into the block, no copy and no per-record UTF-8 check.
      const char* q = d + seg.begin;
      const char* const e = d + seg.end;
      std::uint64_t newlines = 0;
      for (;;) {
        while (q < e && (*q == '\n' || *q == '\r')) newlines += *q++ == '\n';
        if (q == e) break;
        rec.fields.clear();
        const char* fs = q;
        for (;;) {
          while (q < e && !kSpecial.v[static_cast<unsigned char>(*q)]) ++q;
          rec.fields.emplace_back(fs, static_cast<std::size_t>(q - fs));
          if (q == e) break;  // only at the end of the input: other segments end right after a line end
          const char c = *q++;
          if (c == ',') {
            fs = q;
            continue;
          }
          newlines += c == '\n';
          break;
        }
        ++seg.records;
        if (rec.fields.size() != expected || !sink.record(si, rec)) {
          seg.failed = true;
          return;
        }
      }
      seg.newlines = newlines;
      return;
    }
    CsvTokenizer tok;
    std::size_t i = seg.begin;
    for (;;) {
      tok.clear_record();
      bool done = false;
      if (i < seg.end) i += tok.feed(d + i, seg.end - i, done);
      if (!done && !(last && tok.finish())) break;
      ++seg.records;
      if (tok.ends.size() != expected || check_record_utf8(tok, rec.pos)) {
        seg.failed = true;
        return;
      }
      tok.fill(rec);
      if (!sink.record(si, rec)) {
        seg.failed = true;
        return;
      }
    }
    seg.newlines = tok.newlines;
  });
  bool failed = false;
  for (const Segment& seg : segments) failed = failed || seg.failed;
  sink.end_batch(!failed);
  if (failed) return false;
  for (const Segment& seg : segments) {
    resume.pos.record += seg.records;
    resume.pos.line += seg.newlines;
  }
  resume.pos.byte += limit;
  return true;
}

// Everything after the header, read sequentially: quoted text, over-long lines and the exact error of a failed
// parallel batch.
std::expected<void, Error> read_rest_sequentially(CsvReader reader, CsvRecordSink& sink) {
  sink.begin_sequential();
  CsvRecord rec;
  for (;;) {
    auto more = reader.next(rec);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto r = sink.record(0, rec); !r) return r;
  }
  sink.end_batch(true);
  return {};
}

// A first record that is data goes to the sink before the rest, exactly as a sequential read would give it.
std::expected<void, Error> header_as_record(CsvRecordSink& sink, const CsvRecord& header) {
  if (header.size() == 0 || !sink.header_is_data()) return {};
  sink.begin_sequential();
  auto r = sink.record(0, header);
  sink.end_batch(r.has_value());
  return r;
}

}  // namespace

std::expected<void, Error> read_csv_parallel(const std::filesystem::path& path, CsvRecordSink& sink,
                                             std::size_t block_bytes,
                                             const std::function<void(std::string_view)>& on_parsed) {
  // The bytes the header reader took in, kept only for `on_parsed`: the header is what they begin with.
  std::string head;
  auto opened = on_parsed ? [&]() -> std::expected<CsvReader, Error> {
    const int hfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (hfd < 0) return std::unexpected(Error::io(os_error_text(errno)));
    return CsvReader::from_fd(hfd, [&head](std::string_view b) { head.append(b); });
  }()
                          : CsvReader::open(path);
  if (!opened) return std::unexpected(opened.error());
  CsvReader reader = std::move(*opened);
  auto header = reader.header();
  if (!header) return std::unexpected(header.error());
  if (auto r = sink.header(**header); !r) return r;
  CsvResume resume = reader.resume_point();
  if (on_parsed) on_parsed(std::string_view(head).substr(0, static_cast<std::size_t>(resume.pos.byte)));
  if ((*header)->size() == 0) return {};  // empty input: no data records either
  if (auto r = header_as_record(sink, **header); !r) return r;

  // Everything from here on is read again from the file, block by block, starting where the header ended.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io(os_error_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::lseek(fd, static_cast<off_t>(resume.pos.byte), SEEK_SET) < 0)
    return std::unexpected(Error::io(os_error_text(errno)));

  auto sequential = [&]() -> std::expected<void, Error> {
    auto seq = CsvReader::open_at(path, resume, on_parsed);
    if (!seq) return std::unexpected(seq.error());
    return read_rest_sequentially(std::move(*seq), sink);
  };

  // Small files need no large block: one byte more than what is left lets the first read see the end.
  struct stat st {};
  std::uint64_t left = block_bytes;
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= resume.pos.byte)
    left = static_cast<std::uint64_t>(st.st_size) - resume.pos.byte + 1;
  std::vector<char> block(std::max<std::size_t>(std::min<std::uint64_t>(block_bytes, left), 4096));
  std::size_t filled = 0;
  bool eof = false;
  std::vector<Segment> segments;

  for (;;) {
    while (!eof && filled < block.size()) {
      const ssize_t got = ::read(fd, block.data() + filled, block.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::io(os_error_text(errno)));
      }
      if (got == 0) eof = true;
      filled += static_cast<std::size_t>(got);
    }
    if (filled == 0) return {};
    const char* d = block.data();
    const std::size_t limit = parallel_limit(d, filled, eof);
    if (limit == 0 || !parse_block(d, limit, eof, sink, resume, segments)) return sequential();
    if (on_parsed) on_parsed(std::string_view(d, limit));
    if (eof) return {};
    std::memmove(block.data(), block.data() + limit, filled - limit);
    filled -= limit;
  }
}

std::expected<void, Error> read_csv_text_parallel(std::string_view text, CsvRecordSink& sink, std::size_t block_bytes) {
  CsvReader reader = CsvReader::from_text(text);
  auto header = reader.header();
  if (!header) return std::unexpected(header.error());
  if (auto r = sink.header(**header); !r) return r;
  if ((*header)->size() == 0) return {};
  if (auto r = header_as_record(sink, **header); !r) return r;
  CsvResume resume = reader.resume_point();
  std::vector<Segment> segments;
  // The text is already in memory: each block is a view of it, nothing is copied.
  while (resume.pos.byte < text.size()) {
    const std::string_view rest = text.substr(static_cast<std::size_t>(resume.pos.byte));
    const bool eof = rest.size() <= block_bytes;
    const std::size_t limit = parallel_limit(rest.data(), eof ? rest.size() : block_bytes, eof);
    if (limit == 0 || !parse_block(rest.data(), limit, eof, sink, resume, segments))
      return read_rest_sequentially(CsvReader::from_text_at(text, resume), sink);
  }
  return {};
}

}  // namespace zeph

// Writers of the binary data files: the buffered temporary file (write-back, fsync, rename) and what it writes.
#include "data/bar_file_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/files.h"
#include "base/output_files.h"
#include "base/json_writer.h"
#include "data/data_file_io.h"
#include "data/feature_chunks.h"

namespace zeph {

using data_files::io_error;

BinaryFileWriter::BinaryFileWriter(int fd, OutputPlace place, std::string temp_name)
    : fd_(fd), place_(std::move(place)), temp_name_(std::move(temp_name)), temp_(place_.dir_path / temp_name_) {
  buf_.reserve(64 * 1024);
}

BinaryFileWriter::BinaryFileWriter(BinaryFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      place_(std::move(other.place_)),
      temp_name_(std::move(other.temp_name_)),
      temp_(std::move(other.temp_)),
      buf_(std::move(other.buf_)),
      written_(other.written_),
      writeback_from_(other.writeback_from_),
      committed_(std::exchange(other.committed_, true)),
      finished_(other.finished_),
      sum_(std::move(other.sum_)) {}

BinaryFileWriter::~BinaryFileWriter() { discard(); }

void BinaryFileWriter::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!committed_ && !temp_name_.empty()) {
    ::unlinkat(place_.dir.get(), temp_name_.c_str(), 0);
    unregister_temporary(temp_);
  }
  committed_ = true;
}

std::expected<BinaryFileWriter, Error> BinaryFileWriter::create(const std::filesystem::path& output) {
  // A link is written through and a special file refused up front: the rename at the end would replace either,
  // and a folder would only fail there, after all the work.
  auto place = output_place(output);
  if (!place) return std::unexpected(Error::io(std::move(place.error())));
  return create(std::move(*place));
}

std::expected<BinaryFileWriter, Error> BinaryFileWriter::create(OutputPlace place) {
  struct stat old_st {};
  const bool exists = ::fstatat(place.dir.get(), place.name.c_str(), &old_st, 0) == 0;
  auto temp = create_temporary_at(place.dir.get(), place.dir_path);
  if (!temp) return std::unexpected(Error::io(os_error_text(temp.error())));
  // A replaced file keeps its permissions: a file the user made private stays private.
  if (exists && S_ISREG(old_st.st_mode)) ::fchmod(temp->fd.get(), old_st.st_mode & 07777);
  return BinaryFileWriter(temp->fd.release(), std::move(place), std::move(temp->name));
}

std::expected<void, Error> BinaryFileWriter::flush() {
  if (sum_) sum_->add(reinterpret_cast<const unsigned char*>(buf_.data()), buf_.size());
  std::size_t off = 0;
  while (off < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error());
    }
    off += static_cast<std::size_t>(n);
  }
  buf_.clear();
  start_writeback();
  return {};
}

std::expected<void, Error> BinaryFileWriter::write(const void* data, std::size_t n) {
  if (fd_ < 0) return std::unexpected(Error::io(os_error_text(EBADF)));
  const char* p = static_cast<const char*>(data);
  if (buf_.size() + n > buf_.capacity()) {
    if (auto r = flush(); !r) return r;
  }
  if (n >= buf_.capacity()) {
    // Large blocks go straight to the file: copying them through the buffer gains nothing.
    if (sum_) sum_->add(reinterpret_cast<const unsigned char*>(p), n);
    while (n > 0) {
      const ssize_t k = ::write(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error());
      }
      p += k;
      n -= static_cast<std::size_t>(k);
      written_ += static_cast<std::uint64_t>(k);
    }
    start_writeback();
    return {};
  } else {
    buf_.insert(buf_.end(), p, p + n);
  }
  written_ += n;
  return {};
}

void BinaryFileWriter::start_writeback() noexcept {
  // Large files are handed to the disk as they grow rather than all at the final fsync, so the disk works while
  // the rest is still being formatted. Only a hint: the fsync still decides.
  constexpr std::uint64_t kWriteback = std::uint64_t{8} << 20;
  if (written_ - writeback_from_ < kWriteback) return;
  ::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(written_ - writeback_from_),
                    SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_;
}

std::expected<void, Error> BinaryFileWriter::finish() {
  if (finished_) return {};
  if (fd_ < 0) return std::unexpected(Error::io(os_error_text(EBADF)));
  if (auto r = flush(); !r) return r;
  if (const auto fault = injected_fault("write", std::filesystem::path(place_.name)))
    return std::unexpected(Error::io(os_error_text(*fault)));
  if (::fsync(fd_) != 0) return std::unexpected(io_error());
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(io_error());
  finished_ = true;
  return {};
}

std::expected<void, Error> BinaryFileWriter::rename_into_place() {
  // Through the folder opened at the start: the file lands where it was judged to go.
  if (::renameat(place_.dir.get(), temp_name_.c_str(), place_.dir.get(), place_.name.c_str()) != 0)
    return std::unexpected(io_error());
  committed_ = true;
  unregister_temporary(temp_);
  // A rename is durable only once its folder is synced.
  sync_folder(place_.dir.get());
  return {};
}

std::expected<void, Error> BinaryFileWriter::commit() {
  if (auto r = finish(); !r) return r;
  return rename_into_place();
}

std::expected<void, PairFailure> commit_pair(BinaryFileWriter& first, BinaryFileWriter& second) {
  const auto fail = [&](std::size_t file, Error e) {
    first.discard();
    second.discard();
    return std::unexpected(PairFailure{file, std::move(e)});
  };
  if (auto r = first.finish(); !r) return fail(0, std::move(r.error()));
  if (auto r = second.finish(); !r) return fail(1, std::move(r.error()));
  // The replacement takes both temporaries over: once it has begun, one may hold the only copy of a file.
  first.committed_ = second.committed_ = true;
  const auto form = [](const BinaryFileWriter& w) -> std::optional<FileForm> {
    if (!w.sum_) return std::nullopt;
    return FileForm{w.written_, w.sum_->value()};
  };
  return replace_pair(
      PairFile{first.place_.dir.get(), first.place_.dir_path, first.place_.name, first.temp_name_, form(first)},
      PairFile{second.place_.dir.get(), second.place_.dir_path, second.place_.name, second.temp_name_, form(second)});
}

std::expected<void, Error> write_bar_chunk(const std::filesystem::path& path, std::span<const Bar> bars) {
  auto w = BinaryFileWriter::create(path);
  if (!w) return std::unexpected(w.error());
  if (auto r = w->write(bars.data(), bars.size_bytes()); !r) return r;
  return w->commit();
}

std::string features_headers_text(const std::vector<std::string>& names, HeadersLayout layout) {
  std::string out = "[";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ',';
    if (layout == HeadersLayout::Pretty) out += "\n  ";
    append_json_string(out, names[k]);
  }
  if (layout == HeadersLayout::Pretty && !names.empty()) out += '\n';
  out += ']';
  return out;
}

std::expected<void, Error> write_features_chunk(const std::filesystem::path& path,
                                                const std::vector<std::string>& names,
                                                std::span<const double> values) {
  auto w = BinaryFileWriter::create(path);
  if (!w) return std::unexpected(w.error());
  w->sum_contents();
  auto h = BinaryFileWriter::create(cli_features_headers_path(path));
  if (!h) return std::unexpected(h.error());
  if (auto r = w->write(values.data(), values.size_bytes()); !r) return r;
  const std::string headers = features_headers_text(names, HeadersLayout::Pretty);
  if (auto r = h->write(headers.data(), headers.size()); !r) return r;
  if (auto r = commit_pair(*w, *h); !r) return std::unexpected(std::move(r.error().error));
  return {};
}

}  // namespace zeph

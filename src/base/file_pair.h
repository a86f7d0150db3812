// Two files replaced as one (a data file and the file that describes it, such as a .fchunk and its column list):
// every reader sees the earlier pair or the new one, whatever stops the replacement, a kill or a power cut included.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/content_sum.h"
#include "base/error.h"
#include "base/files.h"

namespace zeph {

// One file of a pair: where it goes (its folder, opened (O_PATH will do), the folder's real path and the entry) and
// the finished, synced temporary file in that folder that is to replace it, with what it holds when its writer
// summed it as it wrote (otherwise it is read to be summed).
struct PairFile {
  int dir = -1;
  std::filesystem::path dir_path;
  std::string name;
  std::string temp;
  std::optional<FileForm> form;
};

// Which file of a pair failed (0 the data file, 1 the file describing it), and why.
struct PairFailure {
  std::size_t file = 0;
  Error error;
};

// Puts both temporaries in place. Before the first rename a record of the replacement is made durable beside the
// data file, saying what both files held before and are to hold after; it goes once both files are in place. A
// replacement stopped part-way (a kill, a crash, a power cut) leaves that record, and the next reader or writer of
// the pair finishes it (when the data file was already replaced) or undoes it, judging the files by what they hold,
// in the folder or in a copy of it. One of this user's that cannot be settled (damaged, or its files gone) is taken
// over: this replacement puts both files in place and removes what the stopped one left. Another user's is refused,
// and so is a folder at the record's name (the refusal says to remove it). The record names the described file's
// folder relative to its own, so that a copy of both folders is settled within the copy.
// First of all, the temporaries that writers killed before their commit left in either folder (no record naming
// them) are removed. A described file in another folder than the data file (a link) has its temporary renamed, once
// the record names it, out of the dead writers' names: a sweep of that folder cannot see the record.
// Writers of one folder take turns, and a replacement waits for the readers that are opening the pair (see
// hold_pair_for_reading), each wait bounded. SIGINT and SIGTERM are held from the record to its removal. On failure
// both targets are as they were. Either way both temporaries are taken over: the caller neither renames nor removes
// them.
std::expected<void, PairFailure> replace_pair(const PairFile& data, const PairFile& described);

// Held by a reader while it opens the two files of a pair: no replacement can begin or be under way meanwhile, so
// what it opens is one whole pair. Files once open stay what they are (writers only rename).
class PairReading {
 public:
  PairReading() = default;
  explicit PairReading(UniqueFd held) : held_(std::move(held)) {}

 private:
  UniqueFd held_;  // the data file, with a shared lock
};

// Waits out a replacement of the pair whose data file `data` names (links followed) that another thread or process
// is making, and settles one that was stopped part-way. `described`: the path the reader reads the described file
// at; a record that names another described file (a copy holding an earlier version's record, which names the
// original's folder) changes nothing, and the pair is read only when it is whole as it lies there. When that cannot be
// done here (no right to write the folder, another user's record, files that match neither pair, a record that does not
// read) and the files are not one whole pair, the refusal names the file and the record and says who can settle it and
// how. A wait for another process that holds the pair is bounded (30 s), then refused naming the file. Nothing to hold
// (and no error) when the data file cannot be opened: the reader's own open says why.
std::expected<PairReading, std::string> hold_pair_for_reading(const std::filesystem::path& data,
                                                              const std::filesystem::path& described);

// The column list beside a .fchunk. The command line replaces the last extension with "fchunk.headers"
// (prices.bin -> prices.fchunk.headers); the server appends ".headers" (prices.bin -> prices.bin.headers).
std::filesystem::path cli_features_headers_path(const std::filesystem::path& fchunk);
std::filesystem::path server_features_headers_path(const std::filesystem::path& fchunk);

// The record that a stopped replacement leaves (a name of the writers' temporary files, ".zeph.tmp-pair-…"), and
// its settling, for a sweep of a folder that meets one: why it was left as it is, when it was. Only a record whose
// described file is where a reader of the data file beside it looks (either column-list name, links followed) is
// settled; a pair read through a link into this folder is left to its next reader.
bool is_pair_record_name(std::string_view name);
std::optional<std::string> settle_pair_record(const std::filesystem::path& record);

// The temporary files that stopped replacements' records (anyone's) still name, which no clean-up may remove; a
// folder holding a record that does not read (or anything else at a record's name) keeps all its temporary files,
// as which it needs is unknown.
class PairRecordClaims {
 public:
  void add_record(const std::filesystem::path& record);
  // The record of the pair whose data file a link names, which lies beside the link's target.
  void add_link(const std::filesystem::path& link);
  bool claims(const std::filesystem::path& file) const;

 private:
  std::set<std::tuple<dev_t, ino_t, std::string>> files_;
  std::set<std::pair<dev_t, ino_t>> folders_;
};

}  // namespace zeph

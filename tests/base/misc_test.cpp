// Elapsed-time text, error-line quoting, content sums, float ordering, saturating casts, durable writes, store folder, ids.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <csignal>
#include <expected>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/content_sum.h"
#include "base/correlation.h"
#include "base/error.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/large_buffer.h"
#include "base/numeric.h"
#include "base/text.h"
#include "test_support.h"

namespace zeph {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zeph::testing::slurp;
using zeph::testing::TempDir;
using zeph::testing::write_text;

TEST(Elapsed, CompactForm) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {850us, "850\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {1ms, "1ms"},
      {12034567ns, "12.034567ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {1000000001ns, "1.000000001s"},
      {3723s, "3723s"},
      {-5ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.d), c.text) << c.d.count();
}

TEST(QuoteMessage, EscapesLikeTheErrorLine) {
  const struct {
    // Held as a std::string with an explicit length where needed, so that the NUL inside
    // "nul\0here" reaches quote_message instead of ending the text.
    std::string in;
    const char* out;
  } cases[] = {
      {"CSV features are required", R"("CSV features are required")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\data\\x.csv", R"("C:\\data\\x.csv")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {std::string("nul\0here", 8), R"("nul\0here")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"it's", R"("it's")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88\""},
      {"e\xcc\x81", R"("e\u{301}")"},           // a combining mark on its own is made visible
      {"\xe2\x80\x8b", R"("\u{200b}")"},         // zero-width space
      {"bad\xff byte", "\"bad\xef\xbf\xbd byte\""},  // not UTF-8: the replacement character
      {"\xc3", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_message(c.in), c.out) << c.in;
}

TEST(ErrorDescribe, OwnMessagesQuotedOthersNamed) {
  EXPECT_EQ(Error::msg("Signal column 'sig' not found").describe(), R"d("Signal column 'sig' not found")d");
  // The raw strings use the delimiter d because a text such as (os error 2)" contains the two
  // characters that would end a plain raw string.
  EXPECT_EQ(Error::io("No such file or directory (os error 2)").describe(),
            R"d(Io("No such file or directory (os error 2)"))d");
  EXPECT_EQ(Error::number("invalid float literal").describe(), R"d(ParseFloat("invalid float literal"))d");
  // Error::number covers both kinds of parse failure: the text about a digit is described as
  // ParseInt, the one about a float literal as ParseFloat.
  EXPECT_EQ(Error::number("invalid digit found in string").describe(),
            R"d(ParseInt("invalid digit found in string"))d");
  EXPECT_EQ(Error::csv("found \"x\"").describe(), R"d(Csv("found \"x\""))d");
  EXPECT_EQ(Error::json("EOF while parsing").describe(), R"d(Json("EOF while parsing"))d");
}

// Comparing representations tells -0.0 from 0.0 and lets a NaN equal itself, neither of which ==
// on doubles does.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A file summed as its writer hands it over, in pieces of any size, has the sum of the file read whole: a pair's
// record holds the one and a reader compares it with the other. One byte changed, moved or added changes it.
TEST(ContentSum, PiecesOfAnySizeGiveTheSumOfTheWhole) {
  std::vector<unsigned char> bytes(1000);
  // The shifted term keeps the pattern from repeating every 256 bytes: index 0 gives 0, index 256
  // gives 32.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 3));
  const auto sum = [](std::span<const unsigned char> b, std::size_t piece) {
    ContentSum s;
    // The last piece is cut to what remains. A piece of 0 would never advance through a non-empty
    // span.
    for (std::size_t at = 0; at < b.size(); at += piece) s.add(b.data() + at, std::min(piece, b.size() - at));
    return s.value();
  };
  // Sizes and pieces both fall just below, at and just above 32, so input is split before, on and
  // after that length. Size 0 adds nothing, which leaves the value of a fresh ContentSum.
  for (const std::size_t size : {0, 1, 31, 32, 33, 100, 1000}) {
    const std::span<const unsigned char> part(bytes.data(), size);
    const std::uint64_t whole = sum(part, std::max<std::size_t>(size, 1));
    for (const std::size_t piece : {1, 3, 8, 31, 32, 33, 64, 999})
      EXPECT_EQ(sum(part, piece), whole) << size << " " << piece;
  }
  std::vector<unsigned char> changed = bytes;
  changed[500] ^= 1;
  std::vector<unsigned char> longer = bytes;
  // The added byte is zero, so the sum has to reflect the length as well as the nonzero content.
  longer.push_back(0);
  std::vector<unsigned char> swapped = bytes;
  // Bytes 10 and 11 hold 31 and 162, so the swap really changes the data while the set of bytes
  // stays the same.
  std::swap(swapped[10], swapped[11]);
  for (const auto* other : {&changed, &longer, &swapped}) EXPECT_NE(sum(*other, 7), sum(bytes, 7));
}

TEST(FloatOrder, TotalOrderSortsEverything) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v = {1.0, nan, -0.0, -inf, 0.0, -nan, inf, -1.0, 5e-324, -5e-324, 0.0, -0.0};
  // Sorting with plain < would be undefined here, since NaN breaks the ordering std::sort
  // requires. total_order_less places NaNs by sign, at the two ends.
  std::sort(v.begin(), v.end(), total_order_less);
  const std::vector<double> want = {-nan, -inf, -1.0, -5e-324, -0.0, -0.0, 0.0, 0.0, 5e-324, 1.0, inf, nan};
  ASSERT_EQ(v.size(), want.size());
  // Bits are compared because == would accept the zeros in the wrong order and reject each NaN.
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(bits(v[i]), bits(want[i])) << i;
  // A comparison handed to std::sort must be false for an element against itself, NaN included.
  EXPECT_FALSE(total_order_less(nan, nan));
  EXPECT_TRUE(total_order_less(-0.0, 0.0));
  EXPECT_FALSE(total_order_less(0.0, -0.0));
}

TEST(FloatOrder, NanLastPutsEveryNanAtTheEnd) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v;
  // Each third entry is a NaN, negative at even indexes and positive at odd ones. The numbers
  // between them run downwards from 99, so the sort has to reverse them.
  for (int i = 0; i < 200; ++i) v.push_back(i % 3 == 0 ? (i % 2 ? nan : -nan) : static_cast<double>(100 - i));
  std::sort(v.begin(), v.end(), nan_last_less);
  const auto first_nan = std::find_if(v.begin(), v.end(), [](double x) { return std::isnan(x); });
  EXPECT_TRUE(std::all_of(first_nan, v.end(), [](double x) { return std::isnan(x); }));
  EXPECT_TRUE(std::is_sorted(v.begin(), first_nan));
  // Indexes 0, 3, ... 198 hold the NaNs, which makes 67; none may be lost or turned into a number.
  EXPECT_EQ(v.end() - first_nan, 67);
}

// In C++ converting a NaN or an out-of-range double to an integer is undefined. Here NaN gives 0
// and the rest stop at the nearest limit.
TEST(SaturatingCast, NeverUndefined) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturating_cast<std::int64_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::int64_t>(inf), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
  // The largest signed 64-bit value is about 9.22e18, so this finite input is already out of
  // range.
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  // Values in range are cut towards zero, not rounded, as in a plain cast.
  EXPECT_EQ(saturating_cast<std::int64_t>(-1.7), -1);
  EXPECT_EQ(saturating_cast<std::int32_t>(3e9), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(saturating_add(std::numeric_limits<std::int64_t>::max(), 1), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_mul(std::numeric_limits<std::int64_t>::min(), 2), std::numeric_limits<std::int64_t>::min());
}

// No file named like a temporary write is left in the folder.
bool no_temp_files(const fs::path& dir) {
  // Only the direct entries are looked at, which is enough because the temporary file is made in
  // the folder of the target.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return false;
  return true;
}

TEST(AtomicWrite, CreatesAndReplaces) {
  TempDir dir;
  const fs::path p = dir / "reports.json";
  ASSERT_TRUE(write_file_atomic(p, "first").has_value());
  EXPECT_EQ(slurp(p), "first");
  ASSERT_TRUE(write_file_atomic(p, "second, longer").has_value());
  EXPECT_EQ(slurp(p), "second, longer");
  // An empty text is a real write: it leaves a file of no bytes, not the previous content.
  ASSERT_TRUE(write_file_atomic(p, "").has_value());
  EXPECT_EQ(slurp(p), "");
  EXPECT_TRUE(no_temp_files(dir.path()));
  EXPECT_EQ(read_file(p).value(), "");
}

TEST(AtomicWrite, KeepsPermissionsOfTheReplacedFile) {
  TempDir dir;
  const fs::path p = dir / "private.json";
  write_text(p, "old");
  // Owner-only access is narrower than what a new file gets under a usual umask, so a replacement
  // that ignored the old mode would show in the check below.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomic(p, "new").has_value());
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicWrite, NewFileFollowsUmaskAndReportsWhatWasWritten) {
  TempDir dir;
  const fs::path p = dir / "new.json";
  // The umask belongs to the whole process, so it is put back before the first assertion can leave
  // the test.
  const mode_t old_mask = ::umask(002);
  WrittenFile written;
  auto r = write_file_atomic(p, "hello", &written);
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // A new file asks for 0666, and the mask 002 takes away write access for others: 0664.
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // A rename keeps the inode, so what was recorded about the written file must match what stat
  // finds under the final name.
  EXPECT_EQ(written.inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(written.size, 5u);
  // The seconds are widened to 64 bits before the multiplication, and the nanoseconds then fit
  // beside them.
  EXPECT_EQ(written.mtime_ns, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemp) {
  TempDir dir;
  // The target is a non-empty folder: the rename cannot replace it.
  const fs::path p = dir / "store";
  fs::create_directory(p);
  write_text(p / "inner.json", "precious");
  auto r = write_file_atomic(p, "new data");
  ASSERT_FALSE(r.has_value());
  // Only the common part of the system error text is checked, which leaves the error number open.
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  EXPECT_EQ(slurp(p / "inner.json"), "precious");
  EXPECT_TRUE(no_temp_files(dir.path()));
}

TEST(AtomicWrite, MissingFolderIsAnError) {
  TempDir dir;
  auto r = write_file_atomic(dir / "absent" / "x.json", "data");
  ASSERT_FALSE(r.has_value());
  // The missing parent folder is reported, not created.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(AtomicWrite, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const fs::path p = dir / "hypotheses.json";
  write_text(p, "old content");
  // A file-size limit makes the data write itself fail part way, as a full disk would.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. When it is ignored, the write that passes the limit
  // returns an error instead, and that is the path under test.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so the process may raise it again without privileges. 4096
  // bytes are far fewer than the 100000 to be written, so the failure comes after some data has
  // gone out.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(p, std::string(100000, 'x'));
  // The limit and the handler apply to the whole process. They are restored before the checks,
  // because a failing ASSERT returns at once and would leave them in force for the tests that
  // follow.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(slurp(p), "old content");
  EXPECT_TRUE(no_temp_files(dir.path()));
}

// The check before the replacement sees the new file complete beside the old one; its error, or its exception,
// ends the write with the old file in place and no temporary file left.
TEST(AtomicWrite, TheCheckBeforeReplacingCanStopTheWrite) {
  TempDir dir;
  const fs::path p = dir / "runs.json";
  write_text(p, "old");
  std::string seen_temp, seen_target;
  // Runs inside write_file_atomic, between the temporary file being written and the rename, and
  // records what both files hold at that moment.
  const auto look = [&] {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) seen_temp = slurp(e.path());
    seen_target = slurp(p);
  };
  // The third argument, the report on the written file, is not wanted here. The fourth is the
  // check, and an empty expected lets the replacement go ahead.
  ASSERT_TRUE(write_file_atomic(p, "new", nullptr, [&]() -> std::expected<void, std::string> {
                look();
                return {};
              }).has_value());
  EXPECT_EQ(seen_temp, "new");
  EXPECT_EQ(seen_target, "old");
  EXPECT_EQ(slurp(p), "new");

  auto refused = write_file_atomic(p, "newer", nullptr, [&]() -> std::expected<void, std::string> {
    look();
    return std::unexpected(std::string("stale"));
  });
  // The text returned by the check comes back unchanged as the error of the write.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "stale");
  // The temporary file was already complete when the check refused it, so it had to be removed
  // afterwards.
  EXPECT_EQ(seen_temp, "newer");
  EXPECT_EQ(slurp(p), "new");
  EXPECT_TRUE(no_temp_files(dir.path()));

  // An exception from the check reaches the caller with its type intact, and the cleanup must
  // happen on that way out too.
  EXPECT_THROW(write_file_atomic(p, "newest", nullptr,
                                 []() -> std::expected<void, std::string> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(slurp(p), "new");
  EXPECT_TRUE(no_temp_files(dir.path()));
}

TEST(AtomicWrite, ConcurrentWritersNeverTear) {
  TempDir dir;
  const fs::path p = dir / "runs.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes one repeated letter of its own, so a file mixed from two writers would
      // hold two different letters.
      const std::string body(10000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(p, body).has_value());
    });
  for (auto& th : threads) th.join();
  const std::string final_text = slurp(p);
  ASSERT_EQ(final_text.size(), 10000u);
  // Which thread finishes last is not fixed, so the text is compared with its own first letter.
  EXPECT_EQ(std::count(final_text.begin(), final_text.end(), final_text[0]), 10000);
  EXPECT_TRUE(no_temp_files(dir.path()));
}

TEST(ReadFile, SystemErrorTexts) {
  TempDir dir;
  EXPECT_EQ(read_file(dir / "nope").error(), "No such file or directory (os error 2)");
  // On Linux a folder can be opened for reading and the error comes from the read itself, so both
  // steps have to report failure.
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory (os error 21)");
  write_text(dir / "a", std::string(200000, 'z'));
  EXPECT_EQ(read_file(dir / "a").value().size(), 200000u);
}

// Sets or clears an environment variable for the life of the object.
class EnvOverride {
 public:
  // The name is kept as a pointer, not copied, so it must outlive the object; the string literals
  // used here do.
  EnvOverride(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was not set at all. The destructor then removes it, which is not the
  // same as setting it to an empty string.
  std::optional<std::string> old_;
};

TEST(StoreDir, DataFolderThenHome) {
  {
    // An absolute XDG_DATA_HOME wins over HOME. Each block restores the environment at its end, so
    // the cases do not affect one another.
    EnvOverride xdg("XDG_DATA_HOME", "/srv/data");
    EnvOverride home("HOME", "/home/ann");
    EXPECT_EQ(store_dir(), fs::path("/srv/data/mervo"));
  }
  {
    EnvOverride xdg("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EnvOverride home("HOME", "/home/ann");
    EXPECT_EQ(store_dir(), fs::path("/home/ann/.local/share/mervo"));
  }
  {
    EnvOverride xdg("XDG_DATA_HOME", nullptr);
    EnvOverride home("HOME", "/home/ann");
    EXPECT_EQ(store_dir(), fs::path("/home/ann/.local/share/mervo"));
    // store_dir only names the folder; asking for it must not create it.
    EXPECT_FALSE(fs::exists("/home/ann/.local/share/mervo"));
  }
}

TEST(SetAsideCorrupt, RenamesAndKeepsBothCopies) {
  TempDir dir;
  const fs::path p = dir / "reports.json";
  write_text(p, "{broken");
  const fs::path first = set_aside_corrupt(p, "expected value at line 1 column 2");
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(slurp(first), "{broken");
  // rfind with position 0 tests for a prefix: the original name stays in front, so the copy can be
  // matched to its file.
  EXPECT_EQ(first.filename().string().rfind("reports.json.corrupt-", 0), 0u) << first;
  write_text(p, "{broken again");
  const fs::path second = set_aside_corrupt(p, "again");
  ASSERT_FALSE(second.empty());
  // The two calls can follow each other at once, so the names must differ even then; a shared name
  // would let the second rename replace the first copy.
  EXPECT_NE(first, second);
  EXPECT_EQ(slurp(first), "{broken");
  EXPECT_EQ(slurp(second), "{broken again");
  // An empty path means that nothing was set aside, here because there was no file to rename.
  EXPECT_TRUE(set_aside_corrupt(dir / "missing.json", "gone").empty());
}

TEST(RecordIds, PrefixMillisAndSequence) {
  // The counter belongs to the caller, and each make_record_id call advances it by one.
  std::atomic<std::uint64_t> seq{0};
  const std::int64_t before = unix_millis_now();
  const std::string id = make_record_id("rpt_", seq);
  const std::int64_t after = unix_millis_now();
  ASSERT_EQ(id.rfind("rpt_", 0), 0u);
  // The prefix itself ends in "_", so the last one has to be searched for. The milliseconds lie
  // between the four characters of "rpt_" and it.
  const auto underscore = id.rfind('_');
  const std::int64_t ms = std::stoll(id.substr(4, underscore - 4));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // The number after the last "_": this process's part plus the counter, digits only, as ids always read.
  const std::string number = id.substr(underscore + 1);
  ASSERT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << id;
  const std::uint64_t first = std::stoull(number);
  // The process part sits above the low 32 bits and the counter within them. With a process part
  // of 5 and the counter at 0 the number is 5 * 2^32 = 21474836480, and the next id ends in
  // 21474836481.
  EXPECT_GE(first, std::uint64_t{1} << 32) << "no process part in " << id;
  EXPECT_EQ(first % (std::uint64_t{1} << 32), 0u);
  // The prefix plays no part in the numbering: ids of different kinds drawn from one counter
  // continue the same sequence.
  const std::string next = make_record_id("hyp_", seq);
  EXPECT_EQ(next.rfind("hyp_", 0), 0u);
  EXPECT_EQ(std::stoull(next.substr(next.rfind('_') + 1)), first + 1);
  // record_id_from takes its sequence number as an argument and leaves the counter alone, which is
  // why the counter still reads 2 below.
  const std::string seventh = record_id_from("note_", 7);
  EXPECT_EQ(seventh.substr(seventh.rfind('_') + 1), std::to_string(first + 7));
  EXPECT_EQ(seq.load(), 2u);
  const std::int64_t s = unix_seconds_now();
  // The two clock readings are taken at different moments, so a second may turn over between them.
  EXPECT_LE(std::abs(s - after / 1000), 1);
}

TEST(RecordIds, UniqueAcrossThreads) {
  std::atomic<std::uint64_t> seq{0};
  // Each thread appends to its own vector, so the counter is the only thing the threads share.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) per_thread[t].push_back(make_record_id("job_", seq));
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : per_thread) all.insert(v.begin(), v.end());
  // Many ids fall in the same millisecond, where only the counter keeps them apart. The set drops
  // duplicates, so one repeat would leave fewer than 4 * 500.
  EXPECT_EQ(all.size(), 2000u);
}

// The inline forms must agree with the library's bit for bit, signed zeros and NaN operands included.
TEST(MaxMinNum, SameAsTheLibrary) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0, -0.0, 1.0, -1.0, 2.5, inf, -inf, nan, 5e-324};
  // volatile makes the operands be read at run time, so the compiler cannot work out the calls
  // beforehand and compare its own constants.
  for (volatile double a : values) {
    for (volatile double b : values) {
      const double lib_max = std::fmax(a, b), lib_min = std::fmin(a, b);
      const double our_max = max_num(a, b), our_min = min_num(a, b);
      // With == the zeros would pass whatever their sign, and NaN against NaN would fail.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(our_max), std::bit_cast<std::uint64_t>(lib_max)) << a << " " << b;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(our_min), std::bit_cast<std::uint64_t>(lib_min)) << a << " " << b;
    }
  }
}

// Large and small buffers behave as ordinary vectors whichever path serves them, including a reallocation that
// crosses the threshold and a copy.
TEST(Pearson, ExactOnLinesAndZeroWhereASideDoesNotVary) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> x, y;
    double r;
  };
  // In the third case the deviations from the mean are -1, 0, 1 and -1, 1, 0. Their products sum
  // to 1 and each side's squares to 2, so r is 1 / 2.
  const Case cases[] = {
      {{1, 2, 3, 4}, {10, 20, 30, 40}, 1.0},
      {{1, 2, 3, 4}, {8, 6, 4, 2}, -1.0},
      {{1, 2, 3}, {1, 3, 2}, 0.5},
      {{}, {}, 0.0},                   // no pairs
      {{5}, {7}, 0.0},                 // one pair
      {{2, 2, 2}, {1, 2, 3}, 0.0},     // a constant side
      {{1, 2, 3}, {4, kNaN, 6}, 0.0},  // an unknown value
      {{1, 2, 3}, {4, -5, kNaN}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.x) + " " + ::testing::PrintToString(c.y));
    const double r = pearson_correlation(c.x, c.y);
    // An expected 0 marks the inputs for which no correlation is defined, and there the result
    // must be exactly zero. The others may be off by rounding.
    if (c.r == 0.0)
      EXPECT_EQ(r, 0.0);
    else
      EXPECT_NEAR(r, c.r, 1e-15);
  }
}

TEST(LargeBuffer, VectorsAcrossTheThreshold) {
  std::vector<double, LargeBufferAllocator<double>> v(1000, 1.5);
  // Grows past the threshold, so the 1000 elements already there must be carried from a small
  // block into a large one.
  v.resize(kLargeBufferBytes / sizeof(double) + 12345, 2.5);
  v.back() = -1.0;
  EXPECT_EQ(v.front(), 1.5);
  EXPECT_EQ(v[999], 1.5);
  EXPECT_EQ(v[1000], 2.5);
  const auto copy = v;
  EXPECT_EQ(copy, v);
  // resize keeps the large block; shrink_to_fit then asks for a smaller one, which takes the data
  // back across the threshold.
  v.resize(10);
  v.shrink_to_fit();
  EXPECT_EQ(v.size(), 10u);
  // Small ones come from the heap, and start on a cache line all the same: the vector kernels load rows from them.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u);
  // The elements are single bytes, so 1 and 3 request far less than a cache line and must still
  // start on one.
  for (std::size_t n : {1, 3, 1000, 15360}) {
    std::vector<char, LargeBufferAllocator<char>> c(n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.data()) % 64, 0u) << n;
  }
  struct alignas(64) Wide {
    double x[8];
  };
  // One element more than the threshold holds, so an element type that itself needs 64-byte
  // alignment is tried on the large path.
  std::vector<Wide, LargeBufferAllocator<Wide>> w(kLargeBufferBytes / sizeof(Wide) + 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.data()) % 64, 0u);
}

// Mapping pages ahead is advice: what is written stays, wherever the range starts.
TEST(LargeBuffer, PopulatingKeepsTheContents) {
  const std::size_t bytes = kLargeBufferBytes + 3 * kHugePageBytes / 2;
  auto* p = static_cast<unsigned char*>(allocate_large(bytes, 64));
  // Steps just under 4096 leave no whole 4 KiB page between two marks, and the marks run from 1 to
  // 251. None is zero, so a page replaced by a fresh zeroed one would be noticed.
  for (std::size_t i = 0; i < bytes; i += 4093) p[i] = static_cast<unsigned char>(i % 251 + 1);
  populate_large(p + 100, bytes - 100);  // an unaligned start takes its whole page
  // An empty range and a null pointer must both be accepted without effect.
  populate_large(p, 0);
  populate_large(nullptr, bytes);
  for (std::size_t i = 0; i < bytes; i += 4093) EXPECT_EQ(p[i], i % 251 + 1) << i;
  // The block goes back with the same size and alignment it was allocated with.
  deallocate_large(p, bytes, 64);
}

}  // namespace
}  // namespace zeph

// One process-wide lock per library file spans load, change and rename, so concurrent saves and deletes never lose
// each other's entries; the shared store writer sets an unreadable file aside before a save replaces it.
#include "patterns/library.h"

#include <fmt/format.h>

#include <mutex>

#include "base/crypto_setup.h"
#include "base/ids.h"
#include "base/json_list_reader.h"
#include "base/unicode.h"
#include "patterns/names.h"
#include "reports/store_file.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "strategy/graph_strategy.h"

namespace zeph {

namespace {

// Validates, stores and serves the saved patterns, with the library file as the only state between
// calls. A save request is checked before the lock is taken; under the lock the whole list is
// loaded, one entry is replaced or added, and the whole list is written back. A delete takes the
// same locked path, while a listing only loads. The reader that parses the file on load is also
// handed to the store writer as its check, so both sides use these same read options.
constexpr JsonReadOptions kLibraryRead{.null_float_as_nan = true, .max_depth = kStoreJsonMaxDepth};

// Sixteen random bytes become 32 hex digits after the 8-character prefix, 40 characters in all.
// The result fits the length and alphabet of valid_id_text, so a client can send it back as an id.
// A failed generator throws rather than returning a predictable id.
std::string random_pattern_id() {
  unsigned char b[16];
  if (!random_bytes(b)) throw std::runtime_error("the system random generator failed");
  // Keeps the low four bits and sets the high ones to 4: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Forces the top two bits to 10: 0xff becomes 0xbf, so the first digit of this byte is 8, 9, a
  // or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string id = "pattern_";
  static constexpr char hex[] = "0123456789abcdef";
  // The unsigned type keeps c >> 4 within 0..15; a negative char would index outside the digit
  // table.
  for (unsigned char c : b) {
    id.push_back(hex[c >> 4]);
    id.push_back(hex[c & 15]);
  }
  return id;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): the two bytes C3 A9 count as
// one. It does not validate the text.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// An empty id passes here; check_save rules out blank ids before it calls.
bool valid_id_text(std::string_view id) {
  if (id.size() > 96) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// An absent value passes, since both limits are optional. Both ends are excluded: 0.05 passes,
// while 0, 1 and 5 are refused.
std::optional<std::string> fraction_error(const std::optional<double>& v, std::string_view key) {
  if (v && !(std::isfinite(*v) && *v > 0.0 && *v < 1.0))
    return fmt::format("{} must be a decimal fraction greater than 0 and less than 1", key);
  return std::nullopt;
}

// The save's checks in their order; on success the chosen feature name and the lower-cased direction.
struct CheckedSave {
  std::string name;
  std::string feature_name;
  std::string direction;
  std::optional<std::string> id;  // trimmed, not blank
};
// The first failing check decides the message, and nothing here touches the file, so a refused
// request leaves the library as it was.
std::expected<CheckedSave, std::string> check_save(const SavePatternSignalRequest& r) {
  CheckedSave out;
  out.name = std::string(trim_unicode_whitespace(r.name));
  // Measured after trimming, so a name of blanks alone has length 0 and is refused.
  const std::size_t name_len = scalar_count(out.name);
  if (name_len < 1 || name_len > 80) return std::unexpected("name must contain between 1 and 80 characters");
  // The two sides are equal when both lists are empty or both are filled. Past this line exactly
  // one is filled, which the choice of name generator below relies on.
  if (r.candles.empty() == r.channels.empty())
    return std::unexpected("provide exactly one pattern type: candles or channels");
  if (r.channels.size() > 8) return std::unexpected("channels must contain at most 8 sketches");
  for (const auto& [channel, values] : r.channels) {
    // all_of is true for an empty list, so the size test below is what refuses a channel without
    // values.
    const bool finite = std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
    if (values.size() < 2 || values.size() > 400 || !finite)
      return std::unexpected(fmt::format("channel '{}' must contain 2..400 finite values", channel));
  }
  // Only the upper bound needs testing: an empty list here means the request is a sketch.
  if (r.candles.size() > 10) return std::unexpected("candlestick combinations must contain between 1 and 10 candles");
  for (std::size_t i = 0; i < r.candles.size(); ++i)
    if (auto e = validate_candlestick(r.candles[i], i)) return std::unexpected(std::move(*e));
  if (!(std::isfinite(r.similarity_threshold) && r.similarity_threshold >= -1.0 && r.similarity_threshold <= 1.0))
    return std::unexpected("similarity_threshold must be between -1 and 1");
  std::string dir(trim_unicode_whitespace(r.direction));
  // Folds case but does not merge synonyms: " Long " is stored as "long", and "bullish" stays
  // "bullish".
  for (char& c : dir)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (dir != "bullish" && dir != "bearish" && dir != "long" && dir != "short")
    return std::unexpected("direction must be bullish, bearish, long, or short");
  out.direction = std::move(dir);
  if (r.max_hold_bars < 1 || r.max_hold_bars > 10000)
    return std::unexpected("max_hold_bars must be between 1 and 10000");
  if (!(std::isfinite(r.position_size) && r.position_size > 0.0 && r.position_size <= 1.0))
    return std::unexpected("position_size must be greater than 0 and at most 1");
  if (auto e = fraction_error(r.stop_loss_pct, "stop_loss_pct")) return std::unexpected(std::move(*e));
  if (auto e = fraction_error(r.take_profit_pct, "take_profit_pct")) return std::unexpected(std::move(*e));
  // An absent name and a blank one are treated alike; both lead to a generated name, which must
  // pass the same two checks as a sent one.
  std::string feature(r.feature_name ? trim_unicode_whitespace(*r.feature_name) : std::string_view());
  if (feature.empty())
    feature = r.candles.empty() ? generated_composite_pattern_feature_name(r.channels, r.channel_weights, r.constraints,
                                                                           r.available_from_timestamp)
                                : generated_candlestick_pattern_feature_name(r.candles, r.available_from_timestamp);
  // Live evaluation pastes this name unquoted into the text of a condition, so it has to read
  // there as a plain feature name.
  if (!valid_pattern_feature_name(feature)) return std::unexpected("feature_name is not expression-safe");
  // The live signal hands the saved name to a condition as the bar's feature.
  if (auto fault = reserved_column_name_fault("feature_name", feature)) return std::unexpected(std::move(*fault));
  out.feature_name = std::move(feature);
  if (r.id) {
    std::string id(trim_unicode_whitespace(*r.id));
    if (!id.empty()) {
      if (!valid_id_text(id)) return std::unexpected("id must use only letters, numbers, underscores, or hyphens");
      out.id = std::move(id);
    }
  }
  return out;
}

std::string library_text(const std::vector<SavedPatternSignal>& entries) {
  return to_json(entries, JsonLayout::Pretty);
}

}  // namespace

// Encoding is checked before parsing, so bad bytes get their own message. An error from the parser
// carries the path to the offending value.
std::expected<std::vector<SavedPatternSignal>, std::string> read_pattern_library(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected("not UTF-8 text");
  auto v = read_json_list<SavedPatternSignal>(text, kLibraryRead);
  if (!v) return std::unexpected(v.error().text_with_path());
  return std::move(*v);
}

std::filesystem::path pattern_library_path(const std::filesystem::path& store) {
  return store_file_path(StoreFile::PatternLibrary, store);
}

// Never reports failure to its caller: the reason goes to remember_stamp and the list comes back
// empty. It takes no lock, so a caller that means to write the list back must already hold it.
std::vector<SavedPatternSignal> load_pattern_library(const std::filesystem::path& store) {
  const auto file = pattern_library_path(store);
  auto text = read_store_text(file);
  if (!text) {
    remember_stamp(file, file_stamp(file), false, text.error());
    return {};
  }
  auto entries = read_pattern_library(text->text);
  // Uses the stamp that came with the text, not a fresh one, so the verdict belongs to the content
  // that was parsed even if the file has changed since.
  remember_stamp(file, text->stamp, entries.has_value(), entries ? std::string_view() : entries.error());
  return entries ? std::move(*entries) : std::vector<SavedPatternSignal>{};
}

// Replaces the whole file with these entries and takes no lock itself. The caller must have held
// the lock since before its load.
std::expected<void, std::string> persist_pattern_library(const std::vector<SavedPatternSignal>& entries,
                                                         const std::filesystem::path& store) {
  return replace_store_file(pattern_library_path(store), library_text(entries),
                            [](std::string_view text) -> std::expected<void, std::string> {
                              auto v = read_pattern_library(text);
                              if (!v) return std::unexpected(v.error());
                              return {};
                            });
}

HttpResponse pattern_library_list_handler_cli(const std::filesystem::path& store) {
  return success_envelope(load_pattern_library(store));
}

// Creates or updates one entry. Answers 400 for a failed check, 500 when the lock or the write
// fails, and otherwise the entry as stored.
HttpResponse pattern_library_save_handler_cli(const std::filesystem::path& store, const SavePatternSignalRequest& r) {
  auto checked = check_save(r);
  if (!checked) return error_envelope(400, checked.error());
  // Must come before the load and live until return: a list read outside the lock could already be
  // stale when it is written back.
  auto lock = lock_store_file(pattern_library_path(store));
  if (!lock) return error_envelope(500, store_save_error(pattern_library_path(store), lock.error()));
  const std::int64_t now = unix_seconds_now();
  std::vector<SavedPatternSignal> entries = load_pattern_library(store);

  // The id is tried first and the feature name only if that finds nothing. With an unknown id "a"
  // and a feature name held by entry "b", the save updates "b".
  auto found = entries.end();
  if (checked->id)
    found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == *checked->id; });
  if (found == entries.end())
    found = std::find_if(entries.begin(), entries.end(),
                         [&](const auto& e) { return e.feature_name == checked->feature_name; });

  SavedPatternSignal saved;
  // A found entry keeps its id even if the request sent another. A sent id is used for a new
  // entry, and a random one only when none was sent.
  saved.id = found != entries.end() ? found->id : (checked->id ? *checked->id : random_pattern_id());
  saved.name = std::move(checked->name);
  saved.feature_name = std::move(checked->feature_name);
  saved.created_at = found != entries.end() ? found->created_at : now;
  saved.updated_at = now;
  // The request replaces the old contents in full, with no merging: saving again without
  // stop_loss_pct clears the stored one.
  saved.channels = r.channels;
  saved.candles = r.candles;
  saved.channel_weights = r.channel_weights;
  saved.constraints = r.constraints;
  saved.available_from_timestamp = r.available_from_timestamp;
  saved.similarity_threshold = r.similarity_threshold;
  saved.direction = std::move(checked->direction);
  saved.max_hold_bars = r.max_hold_bars;
  saved.stop_loss_pct = r.stop_loss_pct;
  saved.take_profit_pct = r.take_profit_pct;
  saved.position_size = r.position_size;
  saved.symbol = r.symbol;
  saved.interval = r.interval;
  saved.dataset_sha256 = r.dataset_sha256;

  // Erasing invalidates found, so its id and created_at have to be read before this.
  if (found != entries.end()) entries.erase(found);
  // An updated entry moves to the front as well, which keeps the most recently saved first.
  entries.insert(entries.begin(), saved);
  // Cuts from the back: a new entry on top of 200 makes 201, and the last one is dropped.
  if (entries.size() > kPatternLibraryCap) entries.resize(kPatternLibraryCap);
  if (auto w = persist_pattern_library(entries, store); !w) {
    const std::string error = store_save_error(pattern_library_path(store), w.error());
    std::fprintf(stderr, "zeph: %s\n", error.c_str());
    return error_envelope(500, error);
  }
  return success_envelope(saved);
}

// The id is compared exactly, without trimming or case folding. A library that cannot be read
// loads as empty, so the answer is then 404.
HttpResponse pattern_library_delete_handler_cli(const std::filesystem::path& store, std::string_view id) {
  auto lock = lock_store_file(pattern_library_path(store));
  if (!lock) return error_envelope(500, store_save_error(pattern_library_path(store), lock.error()));
  std::vector<SavedPatternSignal> entries = load_pattern_library(store);
  const auto removed = std::erase_if(entries, [&](const auto& e) { return e.id == id; });
  // Returns before the write, so a miss leaves the file untouched.
  if (removed == 0) return error_envelope(404, "pattern signal not found");
  if (auto w = persist_pattern_library(entries, store); !w) {
    const std::string error = store_save_error(pattern_library_path(store), w.error());
    std::fprintf(stderr, "zeph: %s\n", error.c_str());
    return error_envelope(500, error);
  }
  return success_envelope(std::string(id));
}

}  // namespace zeph

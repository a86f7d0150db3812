// Notebook decisions: cards, canvas, map, analysis, curation, context pack and suggestions.
#include "notebook/notebook_logic.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/ids.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/unicode.h"
#include "reports/families.h"
#include "reports/report_tools.h"

using namespace std::string_view_literals;

namespace zeph {
namespace {

using json = nlohmann::json;

// Descending, with NaN last: the one comparator for rankings by a number.
bool desc_nan_last(double a, double b) { return nan_last_less(-a, -b); }

// Rounded forms for sentences people read: two decimals for returns, Sharpe and scores, one for
// win rates. Figures that go out as JSON numbers, as in metric_summary, are not passed through
// these.
std::string f2(double v) { return fixed_float(v, 2); }
std::string f1(double v) { return fixed_float(v, 1); }

// The flag selects between two notions of a word. Titles are compared with digits and "_" inside
// words, so "rsi_14" is one word; feature names are cut at them, so "rsi_14" leaves just "rsi".
bool word_char(UChar32 c, bool numbers_and_underscore) {
  // ASCII answers without the property tables: its Alphabetic characters are the letters, its numbers the digits.
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return numbers_and_underscore && ((c >= '0' && c <= '9') || c == '_');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  if (!numbers_and_underscore) return false;
  if (c == '_') return true;
  // Besides the decimal digits of any script this takes in other numeric characters such as "²".
  // It is reached by characters that are neither ASCII nor alphabetic.
  const auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// Maximal runs of word characters of already lower-cased text, each at least 3 bytes long.
template <class F>
void for_each_run(std::string_view text, bool numbers_and_underscore, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // Offsets are 32-bit signed numbers, with -1 in `start` for "no run open", so the text has to be
  // shorter than 2 GiB.
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0, start = -1;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    // U8_NEXT moves `i` past one whole character and yields a negative value for malformed bytes,
    // which therefore end a run like any separator. `at` keeps where the character began, since
    // `i` is already beyond it when the run is closed.
    U8_NEXT(s, i, n, c);
    const bool w = c >= 0 && word_char(c, numbers_and_underscore);
    if (w && start < 0) start = at;
    if (!w && start >= 0) {
      // The minimum counts bytes, not characters: "ab" is too short, while "éa" has three bytes
      // and passes.
      if (at - start >= 3) f(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    }
  }
  // A run that reaches the end of the text meets no separator that would close it, so it is handed
  // over here.
  if (start >= 0 && n - start >= 3) f(text.substr(static_cast<std::size_t>(start)));
}

// A title's word set: distinct words (views into its lower-cased text) in one fixed order, by a hash of each word
// first and the text only where hashes meet, so sorting and comparing rarely read the words themselves. Reused
// across titles, so scanning a thousand cards allocates next to nothing.
struct WordSet {
  struct Word {
    std::size_t hash;
    std::string_view text;
    // The order is arbitrary to a reader but the same for equal words in any set, which is what
    // the binary search in may_reach and the merge in jaccard need. Falling back to the text keeps
    // two different words with one hash apart.
    bool operator<(const Word& o) const { return hash != o.hash ? hash < o.hash : text < o.text; }
    bool operator==(const Word& o) const { return hash == o.hash && text == o.text; }
  };
  // `words` holds views into this buffer. The two are refilled together in assign, and changing
  // the buffer alone would leave the views pointing at other text. A copied set would still point
  // into the buffer of its source.
  std::string lower;
  std::vector<Word> words;

  void add(std::string_view w) { words.push_back(Word{std::hash<std::string_view>{}(w), w}); }

  // Replaces the set's content with the words of `title`. The old words go first, because the
  // buffer they point into is about to be overwritten; both containers keep their capacity for the
  // next title.
  void assign(std::string_view title) {
    words.clear();
    if (std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // ASCII (most titles): lower-cased and cut into runs byte by byte in the reused buffer, as the general
      // road would.
      lower.assign(title);
      std::size_t start = std::string::npos;
      // The loop runs one step past the last character. In that step `w` stays false, so a word
      // that ends the title is closed by the same code as any other.
      for (std::size_t i = 0; i <= lower.size(); ++i) {
        bool w = false;
        if (i < lower.size()) {
          // A letter is lower-cased in place before the word holding it is closed, and the buffer
          // does not change size during the loop. The views taken below therefore show finished
          // text and stay valid.
          char& c = lower[i];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          w = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        }
        if (w && start == std::string::npos) start = i;
        if (!w && start != std::string::npos) {
          if (i - start >= 3) add(std::string_view(lower).substr(start, i - start));
          start = std::string::npos;
        }
      }
    } else {
      lower = to_lower_unicode(title);
      for_each_run(lower, true, [&](std::string_view w) { add(w); });
    }
    // Sorted and free of repeats is the state that may_reach and jaccard rely on: the first
    // searches by halving, the second walks two sets side by side and takes the set's size as its
    // number of distinct words.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
  }
};

// Bit min(n, 63) set for each word length n of `mine`: most runs of other titles are ruled out by length alone.
std::uint64_t word_lengths(const WordSet& mine) {
  // For the words "mean" and "reversion" bits 4 and 9 are set, giving 16 + 512 = 528. A run of 5
  // bytes is then dismissed without hashing it. Words of 63 bytes or more share the top bit, which
  // can let a run through but does not dismiss a true match.
  std::uint64_t lengths = 0;
  for (const auto& w : mine.words) lengths |= std::uint64_t{1} << std::min<std::size_t>(w.text.size(), 63);
  return lengths;
}

// Whether an ASCII title could reach `threshold` against `mine` (non-empty), without building its word set: it
// counts the title's runs that are words of `mine`, repeats included. The shared words are at most that count and
// at most mine's size, the union at least mine's size, and the rounded division is monotonic, so a title ruled out
// here is below the threshold by the exact measure too. Non-ASCII titles are never ruled out.
bool may_reach(const WordSet& mine, std::uint64_t lengths, std::string_view title, double threshold) {
  // A fixed buffer on the stack for the lower-cased run, so that testing a title allocates
  // nothing.
  char lower[256];
  std::size_t matched = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i <= title.size(); ++i) {
    bool w = false;
    if (i < title.size()) {
      const char c = title[i];
      if (static_cast<unsigned char>(c) >= 0x80) return true;
      w = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (w && start == std::string_view::npos) start = i;
    if (w || start == std::string_view::npos) continue;
    const std::size_t len = i - start;
    const std::size_t from = start;
    start = std::string_view::npos;
    // The shift binds tighter than "&", so this tests the single bit for the run's length. Runs
    // under 3 bytes are left out first because a word set does not contain them.
    if (len < 3 || !(lengths >> std::min<std::size_t>(len, 63) & 1)) continue;
    if (len > sizeof lower) return true;  // rare: left to the exact measure
    for (std::size_t k = 0; k < len; ++k) {
      const char c = title[from + k];
      lower[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view run(lower, len);
    // The probe is built exactly as WordSet::add builds its words, the same hash over the same
    // lower-cased text. Any difference would make the search miss real matches and rule out true
    // duplicates.
    const WordSet::Word probe{std::hash<std::string_view>{}(run), run};
    matched += std::binary_search(mine.words.begin(), mine.words.end(), probe);
  }
  const std::size_t size = mine.words.size();
  // With 5 words in `mine` and a threshold of 0.8, 3 matching runs give 3/5 = 0.6 and the title is
  // dropped, while 4 give 0.8 and it goes on to the exact measure. The cap at `size` keeps a title
  // that repeats one word from exceeding 1. `mine` must hold a word, or this would divide by zero.
  return static_cast<double>(std::min(matched, size)) / static_cast<double>(size) >= threshold;
}

// Shared words divided by distinct words of both, found in one parallel walk over the two sorted
// sets. Sets of 4 and 5 words with 4 in common give 4 / (4 + 5 - 4) = 0.8.
double jaccard(const WordSet& a, const WordSet& b) {
  // A title without usable words is similar to nothing, not even to another such title. This also
  // keeps the divisor below from being zero.
  if (a.words.empty() || b.words.empty()) return 0.0;
  std::size_t both = 0;
  auto i = a.words.begin(), j = b.words.begin();
  while (i != a.words.end() && j != b.words.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++both;
      ++i;
      ++j;
    }
  }
  return static_cast<double>(both) / static_cast<double>(a.words.size() + b.words.size() - both);
}

// The first open card whose title is a near duplicate of `mine`, else npos. Bound by memory, not by the words: a
// creation comes after the list has left the cache, and each card's record and title lie apart, so cards a little
// ahead are fetched to keep several misses in flight.
std::size_t first_near_duplicate(const std::vector<Hypothesis>& cards, const WordSet& mine, std::uint64_t lengths) {
  constexpr std::size_t kAhead = 16;
  const std::size_t end = cards.size();
  const auto fetch_record = [&](std::size_t i) {
    __builtin_prefetch(&cards[i].title);
    __builtin_prefetch(&cards[i].status);
  };
  // The loop fetches the record 16 places ahead of the current one, so the first 16 have to be
  // asked for here.
  for (std::size_t i = 0; i < std::min(kAhead, end); ++i) fetch_record(i);
  // Declared outside the loop so that its text buffer and word list are reused from card to card.
  WordSet theirs;
  for (std::size_t i = 0; i < end; ++i) {
    if (i + kAhead < end) fetch_record(i + kAhead);
    // The title's characters are fetched in a second stage, 8 cards ahead. Reading the pointer to
    // them touches the record itself, which was asked for 8 steps earlier and has had time to
    // arrive.
    if (i + kAhead / 2 < end) __builtin_prefetch(cards[i + kAhead / 2].title.data());
    const Hypothesis& h = cards[i];
    // Closed cards do not block a new one, so an idea that was archived or rejected can be entered
    // again under the same title.
    if (h.status == "archived"sv || h.status == "rejected"sv) continue;
    // Most titles share too few words to matter: ruled out without lower-casing and sorting their words.
    if (!may_reach(mine, lengths, h.title, 0.8)) continue;
    theirs.assign(h.title);
    // The limit must not be lower than the one given to may_reach above: the quick test would then
    // discard titles that this one would accept as duplicates.
    if (jaccard(theirs, mine) >= 0.8) return i;
  }
  return std::string_view::npos;
}

// The status filter: pieces split at every "," and trimmed of surrounding white space.
std::vector<std::string> status_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty filter gives one empty
    // piece. Such a piece matches cards whose status is empty.
    const std::size_t comma = text.find(',', start);
    out.emplace_back(trim_unicode_whitespace(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// An exact comparison, case included: the pieces have been trimmed but not lower-cased.
bool status_in(const std::vector<std::string>& pieces, std::string_view status) {
  return std::find(pieces.begin(), pieces.end(), status) != pieces.end();
}

// The caller passes the search text already lower-cased, so that it is converted once and not per
// card. An empty text matches any card; otherwise it must occur inside the title or the summary.
bool text_matches(const Hypothesis& h, const std::string& q_lower) {
  if (q_lower.empty()) return true;
  return to_lower_unicode(h.title).find(q_lower) != std::string::npos ||
         to_lower_unicode(h.summary).find(q_lower) != std::string::npos;
}

// Tells whether a report shows trades without entry rules in its stored strategy. A non-empty
// "entry_rules" list or a non-empty "entry_long" text is enough to count as having them. A report
// with no trades is not a shell, whatever its strategy looks like.
bool is_shell_report(const Report& r) {
  if (r.trades == 0) return false;
  const json& s = r.strategy_config;
  // With trades on record, a strategy that is not a JSON object cannot name its rules. The
  // look-ups below need an object in any case.
  if (!s.is_object()) return true;
  auto er = s.find("entry_rules");
  if (er != s.end() && er->is_array() && !er->empty()) return false;
  auto el = s.find("entry_long");
  if (el != s.end() && el->is_string() && !el->get_ref<const std::string&>().empty()) return false;
  return true;
}


// Lower ranks come first in the map and so survive its card limit longest. An unknown or empty
// status gets 2, as does "archived", which puts it behind "active" and ahead of "rejected".
int status_rank(std::string_view s) {
  if (s == "robust" || s == "promoted" || s == "promising") return 0;
  if (s == "active") return 1;
  if (s == "rejected") return 3;
  return 2;
}

// Returns the first report with the id, or null. The pointer leads into the caller's vector and
// holds as long as that vector is not changed.
const Report* find_report(const std::vector<Report>& reports, std::string_view id) {
  for (const Report& r : reports)
    if (r.id == id) return &r;
  return nullptr;
}

const Hypothesis* find_card(const std::vector<Hypothesis>& cards, std::string_view id) {
  for (const Hypothesis& h : cards)
    if (h.id == id) return &h;
  return nullptr;
}

// Puts into the first `k` places of `order` (positions, ascending) what a stable sort by `less` would put there, in
// that order, without sorting the rest: ties go to the earlier position.
template <class Less>
void stable_first(std::vector<std::size_t>& order, std::size_t k, Less less) {
  // partial_sort does not keep equal elements in order, so the position is added as a last
  // criterion. For scores 5, 7, 5 and k = 2 under a descending `less`, the first places become
  // positions 1 and 0.
  const auto total = [&](std::size_t a, std::size_t b) { return less(a, b) || (!less(b, a) && a < b); };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(k, order.size())),
                    order.end(), total);
}

// Every occurrence of `from`, left to right in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // `from` must not be empty, since the position would then never advance. Text that was inserted
  // is not searched again, so a replacement containing `from` does not repeat.
  for (std::size_t at; (at = text.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(text.substr(pos, at - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- cards

double hypothesis_title_similarity(std::string_view existing, std::string_view candidate) {
  // Word order, letter case and words under 3 bytes do not matter: "RSI mean reversion" and "Mean
  // reversion RSI v2" score 1.0, because "v2" is too short to count.
  WordSet a, b;
  a.assign(existing);
  b.assign(candidate);
  return jaccard(a, b);
}

// Returns the reason to refuse a new card, or nullopt when it may be created. Nothing is changed
// here, so the answer holds only while the list stays the same.
std::optional<std::string> hypothesis_create_refusal(const std::vector<Hypothesis>& cards,
                                                     const HypothesisCreate& request) {
  // A card with a parent is meant to resemble it, so once the parent is found the duplicate check
  // is skipped. An unknown parent is refused even with allow_duplicate, because this test comes
  // first.
  if (request.parent_id) {
    if (!find_card(cards, *request.parent_id))
      return fmt::format("parent_id '{}' not found; call list_hypotheses for valid ids", *request.parent_id);
    return std::nullopt;
  }
  if (request.allow_duplicate) return std::nullopt;
  WordSet mine;
  mine.assign(request.title);
  // A title such as "A/B" has no word of 3 bytes, so there is nothing to compare it with. Leaving
  // here also guarantees may_reach the non-empty set it divides by.
  if (mine.words.empty()) return std::nullopt;
  const std::uint64_t lengths = word_lengths(mine);
  const std::size_t first = first_near_duplicate(cards, mine, lengths);
  if (first == std::string_view::npos) return std::nullopt;
  const Hypothesis& h = cards[first];
  return fmt::format(
      "near-duplicate of existing hypothesis '{}' (id {}). Use derive_hypothesis with parent_id + a one-line "
      "mutation to evolve it, update_hypothesis to amend it, or pass allow_duplicate=true if this is genuinely a new "
      "idea.",
      h.title, h.id);
}

// Turns a request into a stored card. The request is taken by value and its texts and lists are
// moved out of it. Whether the card is allowed at all is the business of
// hypothesis_create_refusal, and is not tested here.
Hypothesis build_hypothesis_card(HypothesisCreate request, std::string id, std::int64_t now_s) {
  Hypothesis h;
  h.id = std::move(id);
  h.title = std::move(request.title);
  h.summary = std::move(request.summary);
  h.status = request.status ? std::move(*request.status) : std::string("active");
  h.family = request.family ? std::move(*request.family) : std::string();
  h.report_ids = std::move(request.report_ids);
  h.evidence = std::move(request.evidence);
  h.next_experiment = std::move(request.next_experiment);
  h.parent_id = std::move(request.parent_id);
  h.mutation = std::move(request.mutation);
  h.lessons = std::move(request.lessons);
  h.flags = std::move(request.flags);
  // The caller's single time value goes into both fields, so a card that was never changed has
  // equal times.
  h.created_at = now_s;
  h.updated_at = now_s;
  return h;
}

// Fields present in the patch replace the card's value as a whole, lists included: sending one
// evidence line drops the earlier ones. Absent fields leave the card alone.
void apply_hypothesis_patch(Hypothesis& h, const HypothesisPatch& p, std::int64_t now_s) {
  if (p.title) h.title = *p.title;
  if (p.summary) h.summary = *p.summary;
  if (p.status) h.status = *p.status;
  if (p.family) h.family = *p.family;
  if (p.report_ids) h.report_ids = *p.report_ids;
  if (p.evidence) h.evidence = *p.evidence;
  if (p.next_experiment) h.next_experiment = *p.next_experiment;
  if (p.parent_id) {
    // An unset field already means "leave it", so the empty text serves as the request to clear.
    // The card then holds no parent at all, and the key disappears from its JSON. The mutation
    // below follows the same rule.
    if (p.parent_id->empty())
      h.parent_id.reset();
    else
      h.parent_id = *p.parent_id;
  }
  if (p.mutation) {
    if (p.mutation->empty())
      h.mutation.reset();
    else
      h.mutation = *p.mutation;
  }
  if (p.lessons) h.lessons = *p.lessons;
  if (p.flags) h.flags = *p.flags;
  // The time moves forward even for a patch that sets nothing, which also lifts the card among
  // those of equal rank in the map.
  h.updated_at = now_s;
}

// Cuts the list down to the cap and keeps the order of what stays. The first `spared` cards are
// not candidates for removal, so a list may stay above the cap when more than that many are
// spared.
std::vector<Hypothesis> apply_hypothesis_cap(std::vector<Hypothesis>& cards, std::size_t spared) {
  if (cards.size() <= kMaxHypotheses || cards.size() <= spared) return {};
  // The cards that going one at a time would take: the "rejected" or "archived" ones nearest the end first, then
  // the last of the rest. Chosen in one pass from the end and removed in one more, so a list far over the cap (a
  // file from elsewhere) costs no more than a list one over it.
  const std::size_t excess = cards.size() - std::max(kMaxHypotheses, spared);
  std::vector<std::uint8_t> gone(cards.size(), 0);
  std::size_t chosen = 0;
  // `i-- > spared` compares first and then decrements, so `i` runs from the last card down to
  // `spared` without wrapping below zero. With a cap of 3 and the cards A, B (rejected), C, D, E,
  // two must go: this pass takes B, the next one E, and A, C, D remain.
  for (std::size_t i = cards.size(); i-- > spared && chosen < excess;)
    if (cards[i].status == "rejected"sv || cards[i].status == "archived"sv) {
      gone[i] = 1;
      ++chosen;
    }
  // This pass can always find what is still missing: the excess is at most the number of cards
  // behind the spared ones.
  for (std::size_t i = cards.size(); i-- > spared && chosen < excess;)
    if (!gone[i]) {
      gone[i] = 1;
      ++chosen;
    }
  // The kept cards move to storage of their own; the old storage, the evicted cards in it, goes to the caller.
  std::vector<Hypothesis> kept;
  kept.reserve(cards.size() - chosen);
  for (std::size_t i = 0; i < cards.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(cards[i]));
  // After the swap `kept` is the old storage at its old length. The evicted cards in it are whole,
  // while the slots of the surviving cards have been moved from, so it is not a list of just the
  // evicted ones.
  cards.swap(kept);
  return kept;
}

std::vector<Hypothesis> add_hypothesis_at_front(std::vector<Hypothesis>& cards, Hypothesis card) {
  // A list over the cap (a file from elsewhere) is cut before the card goes in, not after: the same cards go, and
  // a list of many thousands is never moved up one place into fresh memory only to be cut.
  std::vector<Hypothesis> evicted;
  // This brings the list to exactly the cap, so the branch for a shorter list is then skipped and
  // one more card gives way to the new one.
  if (cards.size() > kMaxHypotheses) evicted = apply_hypothesis_cap(cards);
  if (cards.size() != kMaxHypotheses) {
    cards.insert(cards.begin(), std::move(card));
    apply_hypothesis_cap(cards, 1);
    return evicted;
  }
  // At the cap one card goes, chosen as the cap does: the cards before it move up one place, over it, and the
  // others stay where they are.
  std::size_t victim = cards.size() - 1;
  for (std::size_t i = cards.size(); i-- > 0;)
    if (cards[i].status == "rejected"sv || cards[i].status == "archived"sv) {
      victim = i;
      break;
    }
  const auto at = cards.begin() + static_cast<std::ptrdiff_t>(victim);
  // Shifts the cards in front of the victim one place towards the end, over it. The ranges overlap
  // with the target to the right, so the move has to start at the back. With A, B (rejected), C
  // and a new card N the result is N, A, C. The overwritten card does not appear in `evicted`.
  std::move_backward(cards.begin(), at, at + 1);
  cards.front() = std::move(card);
  return evicted;
}

// Returns copies of the matching cards in list order. The cheap comparisons come before the text
// search, which has to lower-case a title and perhaps a summary for each card it sees.
std::vector<Hypothesis> filter_hypotheses(const std::vector<Hypothesis>& cards, const HypothesisListQuery& query) {
  const std::string q = query.q ? to_lower_unicode(*query.q) : std::string();
  const auto pieces = query.status ? status_pieces(*query.status) : std::vector<std::string>{};
  std::vector<Hypothesis> out;
  // The offset counts matching cards, not places in the list: with matches A, B, C, D, an offset
  // of 1 and a limit of 2 give B and C.
  std::uint64_t skip = query.offset.value_or(0);
  const std::uint64_t limit = query.limit.value_or(std::numeric_limits<std::uint64_t>::max());
  for (const Hypothesis& h : cards) {
    // Tested before a card is looked at, so the scan ends as soon as the page is full, and a limit
    // of 0 returns nothing.
    if (out.size() >= limit) break;
    if (query.family && h.family != *query.family) continue;
    if (query.status && !status_in(pieces, h.status)) continue;
    if (!text_matches(h, q)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(h);
  }
  return out;
}

// True when a status changes into one of the five listed outcomes. Saving the same status again
// does not count, and neither does going back to, say, "active".
bool is_brain_worthy_transition(std::string_view previous, std::string_view next) {
  if (previous == next) return false;
  return next == "robust" || next == "promoted" || next == "rejected" || next == "promising" || next == "validated";
}

std::optional<Report> strongest_linked_report(const Hypothesis& card, const std::vector<Report>& reports) {
  const Report* best = nullptr;
  double best_score = 0.0;
  for (const std::string& id : card.report_ids) {
    const Report* r = find_report(reports, id);
    if (!r) continue;
    // WFE weighs ten times as much as Sharpe, and a missing one counts as 0. A report with Sharpe
    // 1.2 and WFE 0.6 scores 7.2 and beats one with Sharpe 2.0 and no WFE. On a tie the id listed
    // later on the card wins.
    const double score = r->sharpe + 10.0 * r->wfe.value_or(0.0);
    if (!best || score >= best_score) {
      best = r;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  // A copy is returned, so the result stays usable after the report list changes.
  return *best;
}

// ---------------------------------------------------------------- canvas

CanvasNote build_canvas_note(CanvasNoteCreate request, std::string id, std::int64_t now_s) {
  CanvasNote n;
  n.id = std::move(id);
  // A note without a type becomes an "idea". The linked card and report ids are stored as given;
  // nothing here looks up whether they exist.
  n.note_type = request.note_type ? std::move(*request.note_type) : std::string("idea");
  n.title = std::move(request.title);
  n.body = std::move(request.body);
  n.hypothesis_id = std::move(request.hypothesis_id);
  n.report_ids = std::move(request.report_ids);
  n.tags = std::move(request.tags);
  n.created_at = now_s;
  n.updated_at = now_s;
  return n;
}

// Works like the card patch: a present field replaces the whole value, and the time is renewed in
// any case.
void apply_canvas_note_patch(CanvasNote& n, const CanvasNotePatch& p, std::int64_t now_s) {
  if (p.note_type) n.note_type = *p.note_type;
  if (p.title) n.title = *p.title;
  if (p.body) n.body = *p.body;
  if (p.hypothesis_id) n.hypothesis_id = *p.hypothesis_id;
  if (p.report_ids) n.report_ids = *p.report_ids;
  if (p.tags) n.tags = *p.tags;
  n.updated_at = now_s;
}

// Applies the keys it recognises and passes over the rest, so a partial body changes part of the
// settings. A flag or a list of the wrong type is ignored and the old value stays.
void apply_canvas_settings_body(CanvasSettings& s, const json& body) {
  if (!body.is_object()) return;
  if (auto it = body.find("exclude_rl"); it != body.end() && it->is_boolean()) s.exclude_rl = it->get<bool>();
  if (auto it = body.find("highlight_node_ids"); it != body.end() && it->is_array()) {
    // The list is replaced, not extended, and elements that are not strings are dropped. An empty
    // array therefore clears the highlights.
    s.highlight_node_ids.clear();
    for (const json& e : *it)
      if (e.is_string()) s.highlight_node_ids.push_back(e.get<std::string>());
  }
  // Here the type matters in another way: {"focus_node_id": null}, or any other non-string value,
  // removes the focus, while a body without the key leaves it.
  if (auto it = body.find("focus_node_id"); it != body.end()) {
    if (it->is_string())
      s.focus_node_id = it->get<std::string>();
    else
      s.focus_node_id.reset();
  }
}

// ---------------------------------------------------------------- map

namespace {

// Nodes and edges are most of a map's text: in the compact layout they are appended as text, their constant keys
// copied rather than escaped one by one; `nested` (a writer on `o` at its top level) writes the other values in
// the writer's forms. Other layouts go through the writer.
void append_text_list(std::string& o, const std::vector<std::string>& list) {
  o += '[';
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k) o += ',';
    append_json_string(o, list[k]);
  }
  o += ']';
}

// The pointer that is set on the node picks the form of its metrics: report, card or note, and for
// a family node, which has none, an empty object. Keys are written by hand in byte order, so a new
// one must be put in its sorted place.
void append_node_metrics(std::string& o, JsonWriter& nested, const HypothesisNode& n) {
  if (const Report* r = n.report) {
    o += "{\"drift\":"sv;
    const json* drift = nullptr;
    // The verification record can be present without being an object, and an object can lack
    // "drift". Both are written as null rather than leaving the key out.
    if (r->last_verified && r->last_verified->is_object())
      if (auto it = r->last_verified->find("drift"); it != r->last_verified->end()) drift = &*it;
    if (drift)
      nested.value(*drift);
    else
      o += "null"sv;
    o += ",\"max_dd\":"sv;
    append_json_float(o, r->max_dd);
    o += ",\"return_pct\":"sv;
    append_json_float(o, r->return_pct);
    o += ",\"risk_of_ruin\":"sv;
    // `nested` writes into the same string `o`, right behind the key just appended. Keys and
    // values have to be issued strictly in turn.
    nested.value(r->risk_of_ruin);
    o += ",\"sharpe\":"sv;
    append_json_float(o, r->sharpe);
    o += ",\"trades\":"sv;
    nested.value(r->trades);
    o += ",\"wfe\":"sv;
    nested.value(r->wfe);
    o += ",\"win_rate\":"sv;
    append_json_float(o, r->win_rate);
    o += '}';
  } else if (const Hypothesis* h = n.card) {
    o += "{\"evidence\":"sv;
    append_text_list(o, h->evidence);
    o += ",\"flags\":"sv;
    append_text_list(o, h->flags);
    o += ",\"lessons\":"sv;
    append_text_list(o, h->lessons);
    o += ",\"missing_reports\":"sv;
    // The pointer is null when the map noted no missing links under the card's id. Links are
    // checked for cards that are not archived, so an empty list on an archived card does not mean
    // that its reports exist.
    if (n.missing)
      append_text_list(o, *n.missing);
    else
      o += "[]"sv;
    o += ",\"mutation\":"sv;
    nested.value(h->mutation);
    o += ",\"next_experiment\":"sv;
    nested.value(h->next_experiment);
    o += ",\"parent_id\":"sv;
    nested.value(h->parent_id);
    o += ",\"summary\":"sv;
    append_json_string(o, h->summary);
    o += '}';
  } else if (const CanvasNote* note = n.note) {
    o += "{\"body\":"sv;
    append_json_string(o, note->body);
    o += ",\"hypothesis_id\":"sv;
    nested.value(note->hypothesis_id);
    o += ",\"note_type\":"sv;
    append_json_string(o, note->note_type);
    o += ",\"report_ids\":"sv;
    append_text_list(o, note->report_ids);
    o += ",\"tags\":"sv;
    append_text_list(o, note->tags);
    o += '}';
  } else {
    o += "{}"sv;
  }
}

// `kind:id` as one string literal, its opening quote written already. Kinds are this file's own plain ASCII words,
// which escaping leaves as they are, so only the id goes through the escaper: its opening quote becomes the ':'.
void append_node_ref_after_quote(std::string& o, std::string_view kind, std::string_view id) {
  o += kind;
  // For kind "report" and id "r1" the text grows from "report to "report"r1", and the quote at
  // this position is then turned into the colon, leaving "report:r1" with a single pair of quotes.
  const std::size_t at = o.size();
  append_json_string(o, id);
  o[at] = ':';
}

// One of this file's own plain ASCII words (kinds, fixed statuses and labels), which escaping leaves as it is.
void append_word(std::string& o, std::string_view word) {
  o += '"';
  o += word;
  o += '"';
}

void append_node(std::string& o, JsonWriter& nested, const HypothesisNode& n) {
  // The id's opening quote is part of this literal because append_node_ref_after_quote expects it
  // to be there. Key order and names must match the field-by-field branch in write_json for nodes,
  // or the two layouts would differ in more than spacing.
  o += "{\"id\":\""sv;
  append_node_ref_after_quote(o, n.kind, n.id);
  o += ",\"label\":"sv;
  append_json_string(o, n.label);
  o += ",\"kind\":\""sv;
  o += n.kind;
  // A card's status and a note's type are stored text; report and family nodes have the map's own words.
  if (n.card || n.note) {
    o += "\",\"status\":"sv;
    append_json_string(o, n.status);
  } else {
    o += "\",\"status\":\""sv;
    o += n.status;
    o += '"';
  }
  o += ",\"family\":"sv;
  append_json_string(o, n.family);
  o += ",\"metrics\":"sv;
  append_node_metrics(o, nested, n);
  o += '}';
}

void append_edge(std::string& o, JsonWriter& nested, const HypothesisEdge& e) {
  // These keys also appear in write_json for edges, in the same order; a change here has to be
  // made there as well.
  o += "{\"from\":\""sv;
  append_node_ref_after_quote(o, e.from_kind, e.from_id);
  o += ",\"to\":\""sv;
  append_node_ref_after_quote(o, e.to_kind, e.to_id);
  if (e.kind != "derived"sv && e.metrics.is_null()) {
    // All but the derived edges: the rest is the map's own words, in one run of text.
    o += ",\"label\":\""sv;
    o += e.label;
    o += "\",\"kind\":\""sv;
    o += e.kind;
    o += "\",\"metrics\":null}"sv;
    return;
  }
  o += ",\"label\":"sv;
  // A derived edge's label is the child's mutation: stored text.
  if (e.kind == "derived"sv)
    append_json_string(o, e.label);
  else
    append_word(o, e.label);
  o += ",\"kind\":"sv;
  append_word(o, e.kind);
  o += ",\"metrics\":"sv;
  // A derived edge without metrics and any other edge that carries some both come through this
  // slower road, so null has to be handled here again.
  if (e.metrics.is_null())
    o += "null"sv;
  else
    nested.value(e.metrics);
  o += '}';
}

// Writes one node or edge: appended as text in the compact layout, straight to the writer's buffer.
template <class T, class Append>
void write_appended(JsonWriter& w, const T& v, Append append) {
  // The append function must leave exactly one complete JSON value in the buffer, because the
  // outer writer goes on behind it as if it had written that value itself.
  std::string& text = w.raw_buffer();
  JsonWriter nested(text);
  append(text, nested, v);
}

}  // namespace

// The compact layout takes the short road through append_node. The other layouts write field by
// field, but reuse append_node_metrics, so the form of the metrics is defined once.
void write_json(JsonWriter& w, const HypothesisNode& n) {
  if (w.layout() == JsonLayout::Compact) return write_appended(w, n, append_node);
  w.begin_object();
  // Each thread has its own buffer, which keeps its capacity from node to node: joining kind and
  // id rarely allocates, and threads writing at the same time do not share it.
  thread_local std::string ref;
  ref.assign(n.kind).append(":").append(n.id);
  w.field("id", ref);
  w.field("label", n.label);
  w.field("kind", n.kind);
  w.field("status", n.status);
  w.field("family", n.family);
  w.key("metrics");
  // The metrics object is compact in every layout.
  thread_local std::string metrics;
  metrics.clear();
  JsonWriter nested(metrics);
  append_node_metrics(metrics, nested, n);
  w.raw(metrics);
  w.end_object();
}

void write_json(JsonWriter& w, const HypothesisEdge& e) {
  if (w.layout() == JsonLayout::Compact) return write_appended(w, e, append_edge);
  thread_local std::string end;
  // Both ends of the edge use the one buffer `end`, so each reference is written out before the
  // next is put together.
  auto field = [&](std::string_view key, std::string_view kind, std::string_view id) {
    end.assign(kind).append(":").append(id);
    w.field(key, end);
  };
  w.begin_object();
  field("from", e.from_kind, e.from_id);
  field("to", e.to_kind, e.to_id);
  w.field("label", e.label);
  w.field("kind", e.kind);
  w.field("metrics", e.metrics);
  w.end_object();
}

// Keys are written in byte order by hand, at the top level and in the nested objects. A new key
// has to go into its sorted place, not at the end.
void write_json(JsonWriter& w, const HypothesisMapSummary& s) {
  w.begin_object();
  w.field("active_hypotheses", s.active_hypotheses);
  w.field("archived_hypotheses", s.archived_hypotheses);
  w.key("drift");
  w.begin_object();
  for (const auto& [k, v] : s.drift_counts) {
    // "drifted_reports" sorts right after "drifted"; every other count key sorts apart from it.
    w.field(k, v);
    // The list of drifted reports hangs on the presence of the "drifted" count.
    // build_hypothesis_map_from sets that count even when it is zero; without the entry the list
    // would not be written.
    if (k == "drifted") {
      w.key("drifted_reports");
      w.begin_array();
      for (const DriftedReport& d : s.drifted_reports) {
        w.begin_object();
        w.field("drift", d.drift);
        w.field("id", d.report->id);
        w.field("name", d.report->name);
        w.end_object();
      }
      w.end_array();
    }
  }
  // Kept outside the loop since it is a number of its own and not one of the drift counts. It
  // still falls in order, as "unverified" sorts behind "unverifiable".
  w.field("unverified", s.unverified);
  w.end_object();
  w.field("families", s.families);
  w.field("hidden_by_family", s.hidden_by_family);
  w.field("hypotheses", s.hypotheses);
  w.key("integrity");
  w.begin_object();
  w.key("missing_report_refs");
  w.begin_array();
  for (const MissingReportRefs& m : s.missing_report_refs) {
    w.begin_object();
    w.field("hypothesis_id", m.card->id);
    w.field("missing", m.missing);
    w.field("title", m.card->title);
    w.end_object();
  }
  w.end_array();
  w.field("ok", s.ok());
  w.key("shell_reports");
  w.begin_array();
  for (const Report* r : s.shell_reports) {
    w.begin_object();
    w.field("id", r->id);
    w.field("name", r->name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.field("map_limit", s.map_limit);
  w.field("matching_hypotheses", s.matching_hypotheses);
  w.field("notes", s.notes);
  w.field("profitable_reports", s.profitable_reports);
  w.field("reports", s.reports);
  w.field("robust_reports", s.robust_reports);
  w.field("shown_hypotheses", s.shown_hypotheses);
  w.end_object();
}

void write_json(JsonWriter& w, const HypothesisMap& m) {
  w.begin_object();
  if (w.layout() == JsonLayout::Compact) {
    // Each list as one text, with one nested writer, appended straight to the writer's buffer: hundreds of nodes
    // and edges cost neither a writer nor a copy each.
    auto list = [&](std::string_view key, const auto& items, auto append) {
      // The key goes through the outer writer, which puts it in its place among the object's
      // members; only then is the buffer taken and the list appended as text.
      w.key(key);
      std::string& text = w.raw_buffer();
      JsonWriter nested(text);
      text += '[';
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) text += ',';
        append(text, nested, items[k]);
      }
      text += ']';
    };
    list("nodes", m.nodes, append_node);
    list("edges", m.edges, append_edge);
  } else {
    w.field("nodes", m.nodes);
    w.field("edges", m.edges);
  }
  // The map holds pointers to records, and the full records are written here, next to the nodes
  // made from them. The lists of reports, cards and notes it was built from must still be alive
  // and unchanged at this point.
  auto records = [&](std::string_view key, const auto& list) {
    w.key(key);
    w.begin_array();
    for (const auto* r : list) w.value(*r);
    w.end_array();
  };
  records("hypotheses", m.hypotheses);
  records("notes", m.notes);
  records("reports", m.reports);
  w.field("summary", m.summary);
  w.end_object();
}

namespace {

// Report positions by id, in store order, so that lineage over many cards never rescans the whole report list.
// One flat table: the ids' numbers, then each number's positions side by side.
class ReportPositions {
 public:
  // A counting sort by id number. For the ids a, b, a the numbers are 0, 1, 0 and the counts,
  // shifted by one place, are 0, 2, 1. Summed up they become 0, 2, 3: "a" owns places 0 and 1 of
  // `at_`, "b" place 2, and `at_` ends as 0, 2, 1.
  explicit ReportPositions(const std::vector<Report>& reports) : ids_(reports.size()) {
    std::vector<std::uint32_t> number(reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) number[i] = ids_.insert(reports[i].id).first;
    start_.assign(ids_.size() + 1, 0);
    for (std::uint32_t n : number) ++start_[n + 1];
    for (std::size_t n = 1; n < start_.size(); ++n) start_[n] += start_[n - 1];
    // A working copy of the starts is moved forward while the table fills; `start_` itself must
    // stay untouched for later look-ups. The last entry is left out, as it marks the end and not
    // an id.
    std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
    at_.resize(reports.size());
    // Reports are visited in store order, so the positions of one id come out ascending, as `of`
    // promises.
    for (std::size_t i = 0; i < reports.size(); ++i) at_[next[number[i]]++] = static_cast<std::uint32_t>(i);
  }
  // Positions of the reports with this id, ascending; empty when there is none.
  std::span<const std::uint32_t> of(std::string_view id) const {
    const std::uint32_t n = ids_.find(id);
    if (n == IdIndex::npos) return {};
    return std::span(at_).subspan(start_[n], start_[n + 1] - start_[n]);
  }

 private:
  IdIndex ids_;
  std::vector<std::uint32_t> start_, at_;
};

// First card of each id, as a linear scan from the front would find it.
class FirstCards {
 public:
  explicit FirstCards(const std::vector<Hypothesis>& cards) : ids_(cards.size()) {
    first_.reserve(cards.size());
    // The second part of the insert result is true for an id not seen before. `first_` then grows
    // by one, which keeps its index equal to the id's number. Later cards with the same id are
    // passed over.
    for (const Hypothesis& h : cards)
      if (ids_.insert(h.id).second) first_.push_back(&h);
  }
  const Hypothesis* find(std::string_view id) const {
    const std::uint32_t n = ids_.find(id);
    return n == IdIndex::npos ? nullptr : first_[n];
  }

 private:
  IdIndex ids_;
  std::vector<const Hypothesis*> first_;
};

// The comparison of a child card with its parent. The figures mean something only when both sides
// are linked to stored reports; otherwise they keep their defaults and untested() is true.
struct Delta {
  bool child_linked = false;
  bool parent_linked = false;
  double child_sharpe = 0.0;
  double parent_sharpe = 0.0;
  // Set when both sides have a WFE. It stays empty, rather than zero, when one is lacking, so that
  // "no change" and "not known" can be told apart.
  std::optional<double> delta_wfe;
  bool improved = false;
  bool untested() const { return !child_linked || !parent_linked; }
  double delta_sharpe() const { return child_sharpe - parent_sharpe; }
};

}  // namespace

// What lineage weighs of one card: its linked reports' best Sharpe and best WFE. Worked out once per card of
// `cards`, since a parent is weighed for each of its children and the pack weighs each child twice; a map keeps it
// for the pack built from the same lists.
class NotebookLineage {
 public:
  // The best Sharpe and the best WFE may come from two different reports of the card. `sharpe` is
  // meaningful only with `linked`, since 0.0 is also a possible result.
  struct Side {
    bool linked = false;
    double sharpe = 0.0;
    std::optional<double> wfe;
    // Over the card's ids, the first report of each (as a scan from the front finds it): the best
    // sharpe + 10 x wfe, -inf when none is stored. What the pack's proposed direction ranks promising cards by.
    double strength = -std::numeric_limits<double>::infinity();
  };

  // Both lists are held by reference, so they must outlive this object and stay as they are: the
  // positions and the remembered figures are tied to places in them.
  NotebookLineage(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards)
      : reports_(reports), positions_(reports), cards_(cards), memo_(cards.size()) {}

  const ReportPositions& positions() const { return positions_; }
  // Whether this was built from these very lists (not copies of them).
  bool built_from(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards) const {
    // Addresses are compared, not contents, because `of` finds a card's remembered figures by its
    // address within the list.
    return &reports == &reports_ && &cards == &cards_;
  }

  // Returns the figures of a card, working them out at the first request. A card outside the list
  // is accepted too, but its result sits in one shared place and is overwritten by the next such
  // call.
  const Side& of(const Hypothesis& h) {
    const Hypothesis* begin = cards_.data();
    // std::less orders unrelated pointers reliably, which the plain operator does not promise.
    // With an empty list the second test is true for any card, so each one takes the road through
    // `scratch_`.
    if (std::less<>{}(&h, begin) || !std::less<>{}(&h, begin + cards_.size())) {
      scratch_ = work_out(h, nullptr);
      return scratch_;
    }
    const auto k = static_cast<std::size_t>(&h - begin);
    if (!memo_[k]) memo_[k] = work_out(h, nullptr);
    return *memo_[k];
  }

  // Weighs the k-th card now and appends to `missing` the ids of its links that no report has: one look-up per
  // link serves both.
  void weigh(std::size_t k, std::vector<std::string>& missing) { memo_[k] = work_out(cards_[k], &missing); }

  Delta figures(const Hypothesis& parent, const Hypothesis& child) {
    Delta d;
    // The child's figures are copied, not referenced. If neither card belongs to the list,
    // weighing the parent would overwrite the place the child's reference points to.
    const Side c = of(child);
    d.child_linked = c.linked;
    // Leaving here keeps parent_linked false without having looked at the parent. The result then
    // says "untested" and nothing about the parent's reports.
    if (!c.linked) return d;
    const Side& p = of(parent);
    d.parent_linked = p.linked;
    if (!p.linked) return d;
    d.child_sharpe = c.sharpe;
    d.parent_sharpe = p.sharpe;
    d.improved = d.delta_sharpe() > 0;
    if (c.wfe && p.wfe) {
      d.delta_wfe = *c.wfe - *p.wfe;
      // When both WFE values are known and differ by more than 1e-9, they overrule the Sharpe
      // comparison. A child going from Sharpe 1.0 to 1.5 while WFE falls from 0.6 to 0.4 has not
      // improved.
      if (std::fabs(*d.delta_wfe) > 1e-9) d.improved = *d.delta_wfe > 0;
    }
    return d;
  }

 private:
  // Gathers the positions of the card's reports, brings them into store order without repeats, and
  // then takes the best figures over them. When `missing` is given, ids without a report are added
  // to it in the card's order.
  Side work_out(const Hypothesis& h, std::vector<std::string>* missing) {
    Side s;
    linked_.clear();
    for (const std::string& id : h.report_ids) {
      const auto at = positions_.of(id);
      if (at.empty()) {
        if (missing) missing->push_back(id);
        continue;
      }
      const Report& first = reports_[at.front()];
      // This uses the first report of the id, while the line below collects every report sharing
      // it. So `strength` and `sharpe` can differ in what they looked at when a store holds an id
      // twice.
      s.strength = max_num(s.strength, first.sharpe + 10.0 * first.wfe.value_or(0.0));
      linked_.insert(linked_.end(), at.begin(), at.end());
    }
    // Most cards link a report or two: those need no sort.
    if (linked_.size() == 2) {
      if (linked_[1] < linked_[0]) std::swap(linked_[0], linked_[1]);
      if (linked_[0] == linked_[1]) linked_.pop_back();
    } else if (linked_.size() > 2) {
      std::sort(linked_.begin(), linked_.end());
      linked_.erase(std::unique(linked_.begin(), linked_.end()), linked_.end());
    }
    // The positions are ascending and distinct by now, which the tie rule below depends on. A card
    // that lists one report twice has it counted once.
    for (std::uint32_t i : linked_) {
      const Report& r = reports_[i];
      // Highest Sharpe, a tie to the later report: ">=" over store order.
      if (!s.linked || !(r.sharpe < s.sharpe)) s.sharpe = r.sharpe;
      s.linked = true;
      // The best WFE is searched on its own, independent of which report had the best Sharpe.
      // Reports without one are passed over, so it stays empty when none has it.
      if (r.wfe && (!s.wfe || *r.wfe > *s.wfe)) s.wfe = *r.wfe;
    }
    return s;
  }

  const std::vector<Report>& reports_;
  ReportPositions positions_;
  const std::vector<Hypothesis>& cards_;
  std::vector<std::optional<Side>> memo_;
  std::vector<std::uint32_t> linked_;
  Side scratch_;
};

namespace {

// Objects here are built member by member: the brace form builds each member as a two-element array first.
json delta_json(const Delta& d) {
  json::object_t o;
  // Three forms come out: the full figures when both sides are linked, a note plus "untested" when
  // the parent has no reports, and "untested" alone when the child has none. A reader of the
  // object must not expect the figures to be there.
  if (d.child_linked && d.parent_linked) {
    o.emplace("child_sharpe", d.child_sharpe);
    o.emplace("delta_sharpe", d.delta_sharpe());
    o.emplace("delta_wfe", d.delta_wfe ? json(*d.delta_wfe) : json());
    o.emplace("improved", d.improved);
    o.emplace("parent_sharpe", d.parent_sharpe);
  } else if (d.child_linked) {
    o.emplace("note", "parent has no linked reports");
  }
  o.emplace("untested", d.untested());
  return json(std::move(o));
}

}  // namespace

// Compares two cards that need not belong to any list. The empty list is static because
// NotebookLineage keeps a reference to it. Each call indexes the whole report list anew, so for
// many pairs one shared NotebookLineage is the cheaper way.
json lineage_delta(const Hypothesis& parent, const Hypothesis& child, const std::vector<Report>& reports) {
  static const std::vector<Hypothesis> no_cards;
  NotebookLineage sides(reports, no_cards);
  return delta_json(sides.figures(parent, child));
}

// Builds the map in one pass per kind of record: reports, cards, derived edges, notes, then the
// totals. The result is full of pointers and views into the three lists given and into its own
// report_families. It can be moved, since the vectors' contents stay in place, but the lists must
// outlive it unchanged.
HypothesisMap build_hypothesis_map_from(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                        const std::vector<CanvasNote>& notes, const HypothesisMapQuery& query) {
  HypothesisMap m;
  const std::optional<std::string> q = query.q ? std::optional<std::string>(to_lower_unicode(*query.q)) : std::nullopt;
  // A filter counts as set when the parameter was given, even as an empty text. This matters for
  // notes without a card, which are shown on an unfiltered map.
  const bool filtered = query.q || query.family || query.status;

  // Each report's family, once.
  std::vector<std::string>& families = m.report_families;  // never grown after this: edges point into it
  families.reserve(reports.size());
  for (const Report& r : reports) families.push_back(classify_report_family(r));

  // The reports by id, for the missing references here and lineage further down; kept with the map for a pack
  // of the same lists.
  m.lineage = std::make_shared<NotebookLineage>(reports, cards);
  NotebookLineage& sides = *m.lineage;

  HypothesisMapSummary& sum = m.summary;
  // Card id -> its entry in missing_report_refs (the first card of that id, as before).
  IdIndex missing_ids;
  std::vector<std::size_t> missing_entry;
  std::vector<char> archived(cards.size(), 0);  // read by three passes over the cards: compared once
  for (std::size_t k = 0; k < cards.size(); ++k) {
    const Hypothesis& h = cards[k];
    if (h.status == "archived"sv) {
      archived[k] = 1;
      ++sum.archived_hypotheses;
      continue;
    }
    std::vector<std::string> missing;
    // Weighing the card here collects its missing links and also stores its figures, so the
    // derived edges further down, and a pack built later, find them ready.
    sides.weigh(k, missing);
    if (missing.empty()) continue;
    // The entry's index is kept, not its address, because the vector is still growing and may
    // move. Addresses into it are taken further down, once it is complete.
    if (missing_ids.insert(h.id).second) missing_entry.push_back(sum.missing_report_refs.size());
    sum.missing_report_refs.push_back(MissingReportRefs{&h, std::move(missing)});
  }

  // The shell test reads the strategy's JSON, so its answer is kept per report: it is used for the
  // summary list here and for the node status below.
  std::vector<char> shell(reports.size(), 0);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (!is_shell_report(reports[i])) continue;
    shell[i] = 1;
    sum.shell_reports.push_back(&reports[i]);
  }

  // Reports shown.
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (query.family && families[i] != *query.family) continue;
    if (q && !q->empty() && to_lower_unicode(reports[i].name).find(*q) == std::string::npos) continue;
    shown.push_back(i);
  }
  // A stable sort leaves reports with equal returns in store order, so the same store gives the
  // same 80 reports. The family and text filters have been applied before the cut, so the places
  // go to matching reports.
  std::stable_sort(shown.begin(), shown.end(), [&](std::size_t a, std::size_t b) {
    return desc_nan_last(reports[a].return_pct, reports[b].return_pct);
  });
  if (shown.size() > 80) shown.resize(80);

  std::vector<std::string_view> family_names;  // views into the labels above and the cards; sorted further down
  // A store has a handful of families over hundreds of records: each name is kept once as it comes, so the sort
  // below sees a few names, not every record's.
  auto add_family_name = [](std::vector<std::string_view>& names, std::string_view f) {
    if (names.size() < 64) {
      if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
    } else {
      names.push_back(f);  // many families: left to the sort and unique below
    }
  };
  family_names.reserve(shown.size() + 150);
  m.nodes.reserve(shown.size());
  for (std::size_t i : shown) {
    const Report& r = reports[i];
    add_family_name(family_names, families[i]);
    std::string_view status;
    // The shell test overrides the figures. Of the others, 4% return with Sharpe 0.5 is
    // "promising", 4% with Sharpe 0.3 is "watch", and 4% with Sharpe -0.1 is "rejected", since one
    // negative figure is enough.
    if (shell[i])
      status = "shell";
    else if (r.return_pct > 0 && r.sharpe >= 0.5)
      status = "promising";
    else if (r.return_pct < 0 || r.sharpe < 0)
      status = "rejected";
    else
      status = "watch";
    m.nodes.push_back(HypothesisNode{.kind = "report",
                                     .id = r.id,
                                     .label = r.name,
                                     .status = status,
                                     .family = families[i],
                                     .report = &r});
    m.edges.push_back(HypothesisEdge{"family", families[i], "report", r.id, "tested by", "tested_by", json()});
    m.reports.push_back(&r);
  }

  // Cards shown.
  const auto pieces = query.status ? status_pieces(*query.status) : std::vector<std::string>{};
  const bool with_archived = query.include_archived.value_or(false);
  std::vector<const Hypothesis*> kept;
  kept.reserve(cards.size());
  for (std::size_t k = 0; k < cards.size(); ++k) {
    const Hypothesis& h = cards[k];
    // Archived cards need include_archived; naming "archived" in the status filter alone does not
    // bring them in.
    if (archived[k] && !with_archived) continue;
    if (query.family && h.family != *query.family) continue;
    if (query.status && !status_in(pieces, h.status)) continue;
    if (q && !text_matches(h, *q)) continue;
    kept.push_back(&h);
  }
  // A limit of 0 is raised to 1, and without a limit 150 cards are shown. The number matching is
  // noted before the cut, so the summary can say how many were left out.
  const std::size_t cap = query.limit ? std::max<std::uint64_t>(*query.limit, 1) : 150;
  const std::size_t matching = kept.size();
  {
    // Ranks once per card, not once per comparison, with the card's time beside it.
    struct Ranked {
      int rank;
      std::int64_t updated_at;
      const Hypothesis* card;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(kept.size());
    for (const Hypothesis* h : kept) ranked.push_back(Ranked{status_rank(h->status), h->updated_at, h});
    // Ties keep list order: the cards point into one list in its order, so the address breaks them. That makes the
    // order total, so the cards past the cap are one set however they lie, and only those shown need sorting.
    auto before = [](const Ranked& a, const Ranked& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
      return std::less<>{}(a.card, b.card);
    };
    const auto shown_end = ranked.begin() + static_cast<std::ptrdiff_t>(std::min(cap, ranked.size()));
    // nth_element gathers the cards to be shown in front without ordering them, and the sort then
    // has just those to arrange. When everything fits there is nothing to separate.
    if (shown_end != ranked.end()) std::nth_element(ranked.begin(), shown_end, ranked.end(), before);
    std::sort(ranked.begin(), shown_end, before);
    // The whole list is written back, not just the part shown: the cards behind the cap are
    // counted by family next, and for that their order does not matter.
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = ranked[i].card;
  }
  {
    // Counted by view first: a store has few families and hundreds of hidden cards. Past a handful of families
    // the rest go to the map directly, so the scan stays short.
    std::vector<std::pair<std::string_view, std::uint64_t>> hidden;
    hidden.reserve(16);
    // Starts behind the last card shown: with 200 matches and a cap of 150, fifty cards are
    // counted. The list is cut to the cap only after this loop.
    for (std::size_t i = cap; i < kept.size(); ++i) {
      const std::string_view f = kept[i]->family.empty() ? std::string_view("(no family)") : kept[i]->family;
      auto it = std::find_if(hidden.begin(), hidden.end(), [&](const auto& e) { return e.first == f; });
      if (it != hidden.end())
        ++it->second;
      else if (hidden.size() < 16)
        hidden.emplace_back(f, 1);
      else
        ++sum.hidden_by_family[std::string(f)];
    }
    for (const auto& [f, n] : hidden) sum.hidden_by_family[std::string(f)] += n;
  }
  if (kept.size() > cap) kept.resize(cap);
  for (const Hypothesis* h : kept)
    if (!h->family.empty()) add_family_name(family_names, h->family);
  // Sorting gives the family nodes a fixed order, whatever order the records came in. The unique
  // step matters once more than 64 names were collected and repeats were no longer filtered out.
  std::sort(family_names.begin(), family_names.end());
  family_names.erase(std::unique(family_names.begin(), family_names.end()), family_names.end());

  for (std::string_view f : family_names)
    m.nodes.push_back(HypothesisNode{.kind = "family", .id = f, .label = f, .status = "context", .family = f});

  {
    // An upper estimate for the cards, each having at most a family edge, a derived edge and one
    // per linked report, and a rough guess for the notes. It spares regrowth; a wrong figure would
    // cost time, not correctness.
    std::size_t edges = m.edges.size() + std::min<std::size_t>(notes.size(), 60) * 3;
    for (const Hypothesis* h : kept) edges += 2 + h->report_ids.size();
    m.edges.reserve(edges);
    m.nodes.reserve(m.nodes.size() + kept.size() + std::min<std::size_t>(notes.size(), 60));
  }
  IdIndex shown_cards(kept.size());
  std::vector<const Hypothesis*> first_shown;  // by shown id number: the first shown card of that id
  first_shown.reserve(kept.size());
  for (const Hypothesis* h : kept) {
    // As in FirstCards, a new id gets the next number and its card the same place in
    // `first_shown`, so a parent can be looked up by id in the pass below.
    if (shown_cards.insert(h->id).second) first_shown.push_back(h);
    // Missing links are found by id, so two cards that share an id both show the list of the first
    // one that had any.
    const std::uint32_t mi = missing_ids.find(h->id);
    m.nodes.push_back(HypothesisNode{
        .kind = "hypothesis",
        .id = h->id,
        .label = h->title,
        .status = h->status,
        .family = h->family,
        .card = h,
        .missing = mi == IdIndex::npos ? nullptr : &sum.missing_report_refs[missing_entry[mi]].missing});
    // A card without a family gets no such edge, in step with the family nodes above, which leave
    // out empty card families.
    if (!h->family.empty())
      m.edges.push_back(HypothesisEdge{"family", h->family, "hypothesis", h->id, "frames", "frames", json()});
    // An edge is made for each linked id without asking whether that report has a node. Reports
    // can be missing from the store, filtered out or behind the limit of 80, so a reader must cope
    // with edges that lead nowhere.
    for (const std::string& rid : h->report_ids)
      m.edges.push_back(HypothesisEdge{"hypothesis", h->id, "report", rid, "evidence", "evidence", json()});
    m.hypotheses.push_back(h);
  }
  // A second pass is needed because a parent may be ranked behind its child: only now are all the
  // shown cards known.
  for (const Hypothesis* h : kept) {
    if (!h->parent_id) continue;
    const std::uint32_t pn = shown_cards.find(*h->parent_id);
    // A parent that is hidden, filtered out or unknown gives no edge, and the child then stands on
    // the map without a visible origin.
    if (pn == IdIndex::npos) continue;
    const Hypothesis* parent = first_shown[pn];
    m.edges.push_back(HypothesisEdge{"hypothesis", parent->id, "hypothesis", h->id,
                                     h->mutation ? std::string_view(*h->mutation) : "derived", "derived",
                                     delta_json(sides.figures(*parent, *h))});
  }

  // Notes shown.
  for (const CanvasNote& n : notes) {
    // The limit counts notes that were shown, not notes looked at, so skipped ones do not use up
    // places.
    if (m.notes.size() >= 60) break;
    // A note tied to a card follows that card: it appears exactly when the card does. A note
    // without one is shown on an unfiltered map only, as there is nothing to test a filter
    // against.
    const bool show = n.hypothesis_id ? shown_cards.contains(*n.hypothesis_id) : !filtered;
    if (!show) continue;
    m.nodes.push_back(HypothesisNode{.kind = "note",
                                     .id = n.id,
                                     .label = n.title,
                                     .status = n.note_type,
                                     .family = n.tags.empty() ? std::string_view() : std::string_view(n.tags.front()),
                                     .note = &n});
    if (n.hypothesis_id)
      m.edges.push_back(
          HypothesisEdge{"note", n.id, "hypothesis", *n.hypothesis_id, "explains", "explains", json()});
    for (const std::string& rid : n.report_ids)
      m.edges.push_back(HypothesisEdge{"note", n.id, "report", rid, "mentions", "mentions", json()});
    m.notes.push_back(&n);
  }

  // Summary over everything given.
  sum.reports = reports.size();
  sum.hypotheses = cards.size();
  sum.notes = notes.size();
  // "Active" here means not archived, so rejected cards are included.
  sum.active_hypotheses = sum.hypotheses - sum.archived_hypotheses;
  // The four keys are set in advance, so that each is reported even at zero. The loop below counts
  // into existing keys only, and an unknown drift text adds none.
  sum.drift_counts = {{"stable", 0}, {"drifted", 0}, {"broken", 0}, {"unverifiable", 0}};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    sum.profitable_reports += r.return_pct > 0;
    sum.robust_reports += r.wfe && *r.wfe >= 0.5;
    ++sum.families[families[i]];
    // A report that was never checked counts as unverified. One with a record that is not an
    // object, or has no "drift" text, falls into neither the drift counts nor this one, so the
    // numbers need not add up to the report total.
    if (!r.last_verified) {
      ++sum.unverified;
      continue;
    }
    if (!r.last_verified->is_object()) continue;
    auto it = r.last_verified->find("drift");
    if (it == r.last_verified->end() || !it->is_string()) continue;
    const auto& d = it->get_ref<const std::string&>();
    if (auto c = sum.drift_counts.find(d); c != sum.drift_counts.end()) ++c->second;
    if (d == "broken" || d == "drifted") sum.drifted_reports.push_back(DriftedReport{&r, d});
  }
  sum.shown_hypotheses = kept.size();
  sum.matching_hypotheses = matching;
  sum.map_limit = cap;
  return m;
}

// ---------------------------------------------------------------- analysis

std::vector<Hypothesis> upsert_analysis_hypotheses(const std::vector<Report>& reports, std::vector<Hypothesis>& cards,
                                                   std::int64_t now_s) {
  // Adds one card per report family that has enough evidence and returns copies of the new ones.
  // Existing cards are not changed, and the cap on the list is not applied here.
  std::vector<Hypothesis> created;
  const auto rows = reports_by_family_summary(reports);
  std::vector<std::string> families;
  // The first five rows are looked at, not the first five that qualify: a family with a single
  // report uses up a place.
  for (std::size_t k = 0; k < rows.size() && k < 5; ++k) {
    const ReportFamilySummary& row = rows[k];
    if (row.count < 2) continue;
    // The families are worked out when the first row needs them, and then kept for the others. If
    // no row qualifies, no report is classified here.
    if (families.empty()) {
      families.reserve(reports.size());
      for (const Report& r : reports) families.push_back(classify_report_family(r));
    }
    std::vector<const Report*> chosen;
    // Takes the first four profitable reports of the family in store order, not the four best. A
    // losing family may have none, and its card then carries no reports or evidence.
    for (std::size_t i = 0; i < reports.size() && chosen.size() < 4; ++i)
      if (families[i] == row.family && reports[i].return_pct > 0) chosen.push_back(&reports[i]);
    const double R = row.mean_return_pct, S = row.mean_sharpe;
    std::string status;
    std::string next;
    // Averages of 3.2% and Sharpe 0.8 make a "promising" card, 3.2% and 0.4 a "watch" card. With
    // Sharpe -0.1 the card is "rejected", because the smaller of the two decides.
    if (R > 0 && S > 0.5) {
      status = "promising";
      next =
          "Create a combo variant from the best entries/exits, then run walk-forward and Monte Carlo before promotion.";
    } else if (std::min(R, S) < 0) {
      status = "rejected";
      next = "Keep as a negative pattern; avoid reusing this family unless regime filters materially change.";
    } else {
      status = "watch";
      next = "Collect more evidence and compare against the best profitable family.";
    }
    std::string title = fmt::format("{} research cluster", row.family);
    // The title is the key for "already there", compared exactly and over cards of any status.
    // Running the analysis again adds nothing for a family whose card still has its title, even if
    // that card was archived.
    if (std::any_of(cards.begin(), cards.end(), [&](const Hypothesis& h) { return h.title == title; })) continue;
    Hypothesis h;
    h.id = make_hypothesis_id();
    h.title = std::move(title);
    h.summary = fmt::format("{} reports in this family average {}% return, Sharpe {}, and {}% win rate.", row.count,
                            f2(R), f2(S), f1(row.mean_win_rate));
    h.status = std::move(status);
    h.family = row.family;
    for (const Report* r : chosen) {
      h.report_ids.push_back(r->id);
      // max_dd is multiplied by 100 for the text, so a stored 0.12 reads as "DD 12.00%".
      // return_pct is printed as stored.
      h.evidence.push_back(fmt::format("{}: {}% return, Sharpe {}, DD {}%, {} trades", r->name, f2(r->return_pct),
                                       f2(r->sharpe), f2(r->max_dd * 100.0), r->trades));
    }
    h.next_experiment = std::move(next);
    h.created_at = now_s;
    h.updated_at = now_s;
    // New cards go to the front one by one, so the family handled last stands first in the list,
    // while `created` keeps the order in which they were made.
    cards.insert(cards.begin(), h);
    created.push_back(std::move(h));
  }
  return created;
}

// ---------------------------------------------------------------- curation

std::string normalize_hypothesis_key(const Hypothesis& h) {
  // Two cards count as duplicates when their keys are equal. Family "Momentum" and title
  // "Promising RSI  research cluster" give "momentum::rsi cluster". Lower-casing has to come
  // first, since the phrases searched for are in lower case.
  const std::string title =
      replace_all(replace_all(to_lower_unicode(h.title), "promising ", ""), "research cluster", "cluster");
  // Words at Unicode white space, joined by single blanks.
  std::string joined;
  const auto* s = reinterpret_cast<const std::uint8_t*>(title.data());
  const auto n = static_cast<std::int32_t>(title.size());
  std::int32_t i = 0, start = -1;
  // Closes the word begun at `start`, if there is one, and puts a blank before it unless it is the
  // first. Several white-space characters in a row find no open word and add nothing.
  auto flush = [&](std::int32_t at) {
    if (start < 0) return;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(title, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    start = -1;
  };
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Malformed bytes have a negative value and count as part of a word, so they stay in the key
    // instead of vanishing. That differs from for_each_run, where they separate words.
    if (c >= 0 && u_isUWhiteSpace(c))
      flush(at);
    else if (start < 0)
      start = at;
  }
  flush(n);
  return fmt::format("{}::{}", to_lower_unicode(h.family), joined);
}

// Keeps the best card of each set of duplicates, archives the others and those without any
// evidence, and puts a fresh brief on top of the notes. Both lists are changed in place; storing
// them is left to the caller.
json curate_hypotheses_and_notes(const std::vector<Report>& reports, std::vector<Hypothesis>& cards,
                                 std::vector<CanvasNote>& notes, std::int64_t now_s) {
  std::unordered_map<std::string_view, const Report*> by_id;
  // Assignment overwrites, so of several reports with one id the last is used for scoring here.
  for (const Report& r : reports) by_id[r.id] = &r;

  // Robust and archived cards stand outside the contest: they are neither archived nor able to
  // displace another card, even one with the same key.
  auto skipped = [](const Hypothesis& h) { return h.status == "robust"sv || h.status == "archived"sv; };
  auto score = [&](const Hypothesis& h) {
    // Status outweighs the other parts for ordinary figures. A promising card with one report of
    // 12% return, Sharpe 1.5 and max_dd 0.1, two evidence lines and a next experiment has 500 + 12
    // + 12 - 0.1 + 8 + 8 = 539.9 before the time is added.
    double s = h.status == "promising"sv                         ? 500.0
               : (h.status == "active"sv || h.status == "watch"sv) ? 100.0
               : h.status == "rejected"sv                        ? -200.0
                                                               : 0.0;
    for (const std::string& id : h.report_ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      s += it->second->return_pct + 8.0 * it->second->sharpe - std::fabs(it->second->max_dd);
    }
    s += 4.0 * static_cast<double>(h.evidence.size());
    if (h.next_experiment && !h.next_experiment->empty()) s += 8.0;
    // The time in seconds is scaled down so far that a whole day adds less than 0.0001. It acts as
    // a tie-break in favour of the card changed last.
    s += static_cast<double>(h.updated_at) / 1e9;
    return s;
  };

  std::vector<std::string> keys(cards.size());
  std::unordered_map<std::string, std::pair<std::size_t, double>> best;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (skipped(cards[i])) continue;
    keys[i] = normalize_hypothesis_key(cards[i]);
    const double s = score(cards[i]);
    // The first card with a key takes the place, and a later one needs a strictly higher score to
    // replace it, so a tie goes to the card nearer the front.
    auto [it, fresh] = best.try_emplace(keys[i], i, s);
    if (!fresh && s > it->second.second) it->second = {i, s};
  }

  std::uint64_t archived_now = 0;
  json titles = json::array();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    Hypothesis& h = cards[i];
    // The same test as in the first pass still gives the same answer, because a card's status
    // changes only at its own turn in this loop. Each card that gets past it has a key in `best`,
    // so `at` does not throw.
    if (skipped(h)) continue;
    const bool survivor = best.at(keys[i]).first == i;
    // Winning against its duplicates is not enough: a card with neither reports nor evidence is
    // archived as well.
    if (survivor && !(h.report_ids.empty() && h.evidence.empty())) continue;
    h.status = "archived";
    h.updated_at = now_s;
    ++archived_now;
    // The titles stop at 12 to keep the answer short, while archived_now counts on.
    if (titles.size() < 12) titles.push_back(h.title);
  }

  // Counted after the archiving, so these totals describe the list as it is being left. As in the
  // map, "active" takes in whatever is not archived.
  std::uint64_t active = 0, robust = 0, promising = 0, archived_total = 0;
  for (const Hypothesis& h : cards) {
    if (h.status == "archived"sv)
      ++archived_total;
    else
      ++active;
    robust += h.status == "robust"sv;
    promising += h.status == "promising"sv;
  }

  const auto rows = reports_by_family_summary(reports);
  const std::string lead =
      rows.empty() ? std::string("No report family has enough evidence yet.")
                   : fmt::format("{} leads the current evidence set: {} reports, {}% average return, Sharpe {}.",
                                 rows[0].family, rows[0].count, f2(rows[0].mean_return_pct), f2(rows[0].mean_sharpe));
  std::string body = fmt::format(
      "Curated the research map for decision-making. Active hypotheses: {}. Promising: {}. Robust: {}. Archived "
      "duplicates/noisy old cards: {}. {} Next: focus on the selected promising cluster, validate exits/stops, then "
      "promote only after walk-forward stability.",
      active, promising, robust, archived_now, lead);

  // Removes the briefs of earlier runs, so they do not pile up. Both the type and the tag must
  // fit, which leaves other agent briefs alone. It has to happen before the new brief is inserted,
  // since that one fits too.
  std::erase_if(notes, [](const CanvasNote& n) {
    return n.note_type == "agent_brief"sv && std::find(n.tags.begin(), n.tags.end(), "curation") != n.tags.end();
  });

  CanvasNote brief;
  brief.id = make_canvas_note_id();
  brief.note_type = "agent_brief";
  brief.title = "Agent brief: curated research map";
  brief.body = body;
  // The brief is tied to the first robust or promising card in list order, not the best one. If
  // there is none it stays without a card.
  for (const Hypothesis& h : cards)
    if (h.status == "robust"sv || h.status == "promising"sv) {
      brief.hypothesis_id = h.id;
      break;
    }
  // The first three reports in store order that pass the test, with no ranking among them.
  for (const Report& r : reports) {
    if (brief.report_ids.size() >= 3) break;
    if (r.return_pct > 0 && r.sharpe > 0.5) brief.report_ids.push_back(r.id);
  }
  brief.tags = {"agent-brief", "curation"};
  if (archived_now > 0) brief.tags.emplace_back("archived-noise");
  brief.created_at = now_s;
  brief.updated_at = now_s;
  // The answer is put together before the brief is moved into the list, as its id and title are
  // read here.
  json result{{"active_hypotheses", active},
              {"archived_count", archived_now},
              {"archived_hypotheses", archived_total},
              {"archived_titles", std::move(titles)},
              {"brief", json{{"body", body}, {"note_id", brief.id}, {"title", brief.title}}}};
  notes.insert(notes.begin(), std::move(brief));
  return result;
}

// ---------------------------------------------------------------- registry

std::vector<FeatureRegistryEntry> read_feature_registry(const std::filesystem::path& store) {
  struct Registry {
    std::vector<FeatureRegistryEntry> entries;
  };
  // A missing or unreadable registry counts as an empty one. Callers cannot tell the cases apart,
  // and the pack is then built without features.
  auto text = read_file(store / "feature_registry.json");
  if (!text) return {};
  auto doc = parse_json(*text);
  if (!doc) return {};
  // Points into `doc`, which therefore has to stay alive until the entries have been read at the
  // end.
  const JsonValue* entries = nullptr;
  if (doc->kind == JsonValue::Kind::Object) {
    // A repeated key makes the registry unreadable, as any record.
    std::size_t seen = 0;
    for (const auto& m : doc->members)
      if (m.key == "entries") {
        ++seen;
        entries = &m.value;
      }
    if (seen > 1) return {};
    if (!entries) return {};
  } else if (doc->kind == JsonValue::Kind::Array) {
    // The array form lists a record's fields by position. This record has one field, so exactly
    // one element is accepted, and that element is itself the list of entries.
    if (doc->items.empty()) return {};
    if (doc->items.size() > 1) return {};
    entries = &doc->items[0];
  } else {
    return {};
  }
  auto list = read_json_value<std::vector<FeatureRegistryEntry>>(*entries);
  return list ? std::move(*list) : std::vector<FeatureRegistryEntry>{};
}

// ---------------------------------------------------------------- context pack

std::optional<json> feature_best_entry(const json& snapshot) {
  // Finds the condition with the strongest mean forward return in a feature's response profile.
  // Named groups are tried first, and the numeric ranges are used only when those give nothing.
  if (!snapshot.is_object()) return std::nullopt;
  auto pit = snapshot.find("response_profile");
  if (pit == snapshot.end()) return std::nullopt;
  const json& p = *pit;
  std::string f;
  if (auto it = snapshot.find("feature"); it != snapshot.end() && it->is_string()) f = it->get<std::string>();
  // Searches one list of the profile. An element without a numeric return or without a usable
  // condition is passed over before the comparison, so it cannot hide a weaker but complete one.
  auto pick = [&](const char* list, auto&& condition_of) -> std::optional<json> {
    if (!p.is_object()) return std::nullopt;
    auto it = p.find(list);
    if (it == p.end() || !it->is_array()) return std::nullopt;
    std::optional<json> best;
    double best_mag = 0.0;
    for (const json& e : *it) {
      if (!e.is_object()) continue;
      auto m = e.find("mean_forward_return_pct");
      if (m == e.end() || !m->is_number()) continue;
      auto cond = condition_of(e);
      if (!cond) continue;
      const double v = m->get<double>();
      // Size counts, not direction: -1.8 beats 1.2, and the result keeps its sign. Of two equally
      // strong elements the later one is taken.
      if (!best || std::fabs(v) >= best_mag) {
        best = json{{"condition", *cond}, {"mean_forward_return_pct", *m}};
        best_mag = std::fabs(v);
      }
    }
    return best;
  };
  auto cat = pick("categorical_groups", [](const json& e) -> std::optional<std::string> {
    auto c = e.find("condition");
    if (c == e.end() || !c->is_string()) return std::nullopt;
    return c->get<std::string>();
  });
  if (cat) return cat;
  return pick("decile_response", [&](const json& e) -> std::optional<std::string> {
    auto lo = e.find("feature_min");
    auto hi = e.find("feature_max");
    if (lo == e.end() || hi == e.end() || !lo->is_number() || !hi->is_number()) return std::nullopt;
    // The condition is written as a range over the feature's name, with both ends included. If the
    // snapshot has no "feature" text, the name in it is empty.
    return fmt::format("{} >= {} && {} <= {}", f, plain_float(lo->get<double>()), f, plain_float(hi->get<double>()));
  });
}

bool feature_used_by_hypotheses(const std::vector<Hypothesis>& cards, std::string_view feature) {
  std::vector<std::string> runs;
  const std::string lower = to_lower_unicode(feature);
  // The name is cut into runs of letters, without digits or "_", so "rsi_14" is looked for as
  // "rsi" and a card about another RSI length counts as using it.
  for_each_run(lower, false, [&](std::string_view r) { runs.emplace_back(r); });
  // A name such as "x1" leaves no run of three bytes and is reported as unused. Without this test,
  // all_of over an empty list would be true for the first open card.
  if (runs.empty()) return false;
  for (const Hypothesis& h : cards) {
    if (h.status == "archived"sv) continue;
    // The three texts are joined with blanks so that no run can match across the border of two
    // fields. The runs need not be whole words, but they must all occur in the same card.
    const std::string text = to_lower_unicode(h.title + " " + h.family + " " + h.summary);
    if (std::all_of(runs.begin(), runs.end(), [&](const std::string& r) { return text.find(r) != std::string::npos; }))
      return true;
  }
  return false;
}

nlohmann::json agent_context_pack_to_generic(const AgentContextPack& p) {
  json cards = json::array();
  for (const Hypothesis* h : p.active_hypotheses) cards.push_back(hypothesis_to_generic(*h));
  auto reports = [](const std::vector<const Report*>& list) {
    json out = json::array();
    for (const Report* r : list) out.push_back(report_to_generic(*r));
    return out;
  };
  // The order written here does not show in the result, as the generic object sorts its keys. The
  // text form below writes the same keys by hand, so a new member must be added in both places.
  return json{{"generated_at", p.generated_at},
              {"objective", p.objective},
              {"research_plan", p.research_plan},
              {"constraints", p.constraints},
              {"active_hypotheses", std::move(cards)},
              {"top_reports", reports(p.top_reports)},
              {"rejected_patterns", reports(p.rejected_patterns)},
              {"robust_candidates", reports(p.robust_candidates)},
              {"next_experiments", p.next_experiments},
              {"metric_summary", p.metric_summary},
              {"lineage_insights", p.lineage_insights},
              {"promoted_features", p.promoted_features}};
}

namespace {

// Re-emits compact JSON from our own writer with every object's members in key byte order: the wire form of a
// generic value, without building one. Keys are compared as their decoded text, as the generic value orders them.
class SortedKeysWriter {
 public:
  explicit SortedKeysWriter(JsonWriter& w) : w_(w), whole_(w.layout() == JsonLayout::Compact) {}

  // Writes the value as compact text into `text_`, then copies it to the real writer piece by
  // piece. The keys in `members_` are views into `text_`, so that text must not change while emit
  // runs. The scanning functions trust it to be well-formed JSON without white space.
  template <class T>
  void record(const T& v) {
    text_.clear();
    JsonWriter scratch(text_);
    scratch.value(v);
    members_.clear();
    emit(0);
  }

 private:
  struct Member {
    std::string_view key;  // the literal without its quotes, possibly escaped
    std::size_t value;     // where its value starts in text_
    std::size_t end;       // and where it ends
    bool sorted;           // whether every object in the value has its members in key order
  };

  static std::string decoded(std::string_view key) {
    // A key without a backslash is its own decoded text. Otherwise the literal is put back between
    // quotes and parsed, which resolves every kind of escape.
    if (key.find('\\') == std::string_view::npos) return std::string(key);
    return nlohmann::json::parse(std::string("\"").append(key).append("\"")).get<std::string>();
  }
  static bool key_less(std::string_view a, std::string_view b) {
    // The raw bytes may be compared when neither key is escaped. With an escape the order could be
    // wrong: an escaped quote would be sorted by its backslash (0x5C) instead of by the quote
    // itself (0x22).
    if (a.find('\\') == std::string_view::npos && b.find('\\') == std::string_view::npos) return a < b;
    return decoded(a) < decoded(b);
  }

  // End of the string literal whose opening quote is at i.
  std::size_t string_end(std::size_t i) const {
    for (++i;; ++i) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      // That is enough for longer escapes too, since their hex digits are neither quotes nor
      // backslashes.
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
  }

  // Where the value at i ends; clears `sorted` when an object in it has members out of key order. Values written
  // from generic ones (strategies, verification notes) are sorted already and go through as they are.
  std::size_t scan(std::size_t i, bool& sorted) const {
    const char c = text_[i];
    if (c == '"') return string_end(i);
    if (c == '[') {
      ++i;
      while (text_[i] != ']') {
        i = scan(i, sorted);
        if (text_[i] == ',') ++i;
      }
      return i + 1;
    }
    if (c == '{') {
      ++i;
      std::string_view previous;
      bool first = true;
      while (text_[i] != '}') {
        const std::size_t key_end = string_end(i);
        // The slice drops both quotes: for a key "ab" starting at 0, key_end is 4 and the length
        // is 4 - 0 - 2 = 2.
        const std::string_view key = std::string_view(text_).substr(i + 1, key_end - i - 2);
        // Once a pair is out of order the answer is known, and further key comparisons are saved.
        // The scan itself must go on to find the end of the value.
        if (!first && sorted && key_less(key, previous)) sorted = false;
        first = false;
        previous = key;
        // key_end is the place of the colon, so the value starts one further on. Nested objects
        // report through the same flag.
        i = scan(key_end + 1, sorted);
        if (text_[i] == ',') ++i;
      }
      return i + 1;
    }
    while (i < text_.size() && text_[i] != ',' && text_[i] != '}' && text_[i] != ']') ++i;
    return i;
  }

  // Writes the value at i; returns where it ends. A value with every object in key order is copied whole.
  std::size_t emit(std::size_t i) {
    const char c = text_[i];
    if (c == '[') {
      bool sorted = true;
      const std::size_t end = scan(i, sorted);
      // A sorted list can be copied as one piece only when the target is compact as well; in
      // another layout it has to be taken apart so that the writer can format it.
      if (sorted && whole_) {
        w_.raw(std::string_view(text_).substr(i, end - i));
        return end;
      }
      w_.begin_array();
      ++i;
      while (text_[i] != ']') {
        i = emit(i);
        if (text_[i] == ',') ++i;
      }
      w_.end_array();
      return i + 1;
    }
    if (c == '{') {
      // `members_` works as a stack shared by all levels. This object's members start at `base`;
      // nested objects add theirs behind and take them off again, so one buffer serves the whole
      // record.
      const std::size_t base = members_.size();
      const std::size_t start = i;
      bool sorted = true;
      ++i;
      while (text_[i] != '}') {
        const std::size_t key_end = string_end(i);
        const std::size_t value = key_end + 1;  // past the ':'
        Member m{std::string_view(text_).substr(i + 1, key_end - i - 2), value, 0, true};
        // Comparing neighbours is enough: if no key is less than the one before it, the whole
        // object is in order.
        if (members_.size() > base && key_less(m.key, members_.back().key)) sorted = false;
        // The scan records for this member alone whether its value is sorted. A sorted value
        // inside an unsorted object can then still be copied as text.
        i = m.end = scan(value, m.sorted);
        sorted = sorted && m.sorted;
        members_.push_back(m);
        if (text_[i] == ',') ++i;
      }
      if (sorted && whole_) {
        members_.resize(base);
        w_.raw(std::string_view(text_).substr(start, i + 1 - start));
        return i + 1;
      }
      // A stable sort keeps members with equal keys in their original order.
      std::stable_sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
                       [](const Member& a, const Member& b) { return key_less(a.key, b.key); });
      w_.begin_object();
      for (std::size_t k = base; k < members_.size(); ++k) {
        const Member m = members_[k];  // a copy: the nested calls may grow the list
        // The writer's key function is given plain text, so an escaped key is decoded first;
        // passed on as it stands, its backslashes would be escaped again.
        if (m.key.find('\\') == std::string_view::npos)
          w_.key(m.key);
        else
          w_.key(decoded(m.key));
        if (m.sorted && whole_)
          w_.raw(std::string_view(text_).substr(m.value, m.end - m.value));
        else
          emit(m.value);
      }
      w_.end_object();
      members_.resize(base);
      return i + 1;
    }
    // Strings, numbers and literals have no keys to check. The scan is used just to find the end,
    // and the flag it asks for is not needed.
    bool ignored = true;
    const std::size_t end = scan(i, ignored);
    w_.raw(std::string_view(text_).substr(i, end - i));
    return end;
  }

  JsonWriter& w_;
  bool whole_;  // whether sorted containers may be copied whole: only the compact layout is the scratch text's own
  std::string text_;
  std::vector<Member> members_;
};

// A card's generic form written directly: its members in key order.
void write_sorted_card(JsonWriter& w, const Hypothesis& h) {
  // Must produce the keys of write_json for a card, left out under the same conditions, or the
  // pack's text would no longer equal its generic form. A new field goes where its name sorts.
  w.begin_object();
  w.field("created_at", h.created_at);
  w.field("evidence", h.evidence);
  w.field("family", h.family);
  if (!h.flags.empty()) w.field("flags", h.flags);
  w.field("id", h.id);
  if (!h.lessons.empty()) w.field("lessons", h.lessons);
  if (h.mutation) w.field("mutation", *h.mutation);
  w.field("next_experiment", h.next_experiment);
  if (h.parent_id) w.field("parent_id", *h.parent_id);
  w.field("report_ids", h.report_ids);
  w.field("status", h.status);
  w.field("summary", h.summary);
  w.field("title", h.title);
  w.field("updated_at", h.updated_at);
  w.end_object();
}

// A report's generic form written directly: its members in key order. The generic values in it (strategy,
// verification, research) are written with sorted keys already; only its embedded records go through `sorted`.
void write_sorted_report(JsonWriter& w, SortedKeysWriter& sorted, const Report& r) {
  // Writes an optional record, with null when it is unset. "costs" is tested before the call and
  // so disappears when absent, while the other records written this way keep their key.
  // "last_verified" and "research" are left out when unset, too.
  auto record = [&](std::string_view key, const auto& v) {
    w.key(key);
    if (v)
      sorted.record(*v);
    else
      w.null();
  };
  w.begin_object();
  if (r.costs) record("costs", r.costs);
  w.field("created_at", r.created_at);
  w.field("dataset_name", r.dataset_name);
  w.field("dataset_path", r.dataset_path);
  record("exit_diagnostics", r.exit_diagnostics);
  w.field("id", r.id);
  w.field("kind", r.kind);
  if (r.last_verified) w.field("last_verified", *r.last_verified);
  w.field("max_dd", r.max_dd);
  w.field("name", r.name);
  w.field("pinned", r.pinned);
  record("provenance", r.provenance);
  if (r.research) w.field("research", *r.research);
  w.field("return_pct", r.return_pct);
  w.field("risk_of_ruin", r.risk_of_ruin);
  record("rl_model", r.rl_model);
  w.field("sharpe", r.sharpe);
  w.field("strategy_config", r.strategy_config);
  w.field("trades", r.trades);
  w.field("validity", r.validity);
  w.field("wfa_details", r.wfa_details);
  w.field("wfe", r.wfe);
  w.field("win_rate", r.win_rate);
  w.end_object();
}

}  // namespace

// Straight to text, byte for byte the generic form: members in key order, embedded records with sorted keys.
void write_json(JsonWriter& w, const AgentContextPack& p) {
  // One sorting writer serves all three report lists, so its text and member buffers are allocated
  // once and reused.
  SortedKeysWriter sorted(w);
  auto records = [&](const std::vector<const Report*>& list) {
    w.begin_array();
    for (const Report* r : list) write_sorted_report(w, sorted, *r);
    w.end_array();
  };
  w.begin_object();
  w.key("active_hypotheses");
  w.begin_array();
  for (const Hypothesis* h : p.active_hypotheses) write_sorted_card(w, *h);
  w.end_array();
  w.field("constraints", p.constraints);
  w.field("generated_at", p.generated_at);
  w.field("lineage_insights", p.lineage_insights);
  w.field("metric_summary", p.metric_summary);
  w.field("next_experiments", p.next_experiments);
  w.field("objective", p.objective);
  w.field("promoted_features", p.promoted_features);
  w.key("rejected_patterns");
  records(p.rejected_patterns);
  w.field("research_plan", p.research_plan);
  w.key("robust_candidates");
  records(p.robust_candidates);
  w.key("top_reports");
  records(p.top_reports);
  w.end_object();
}

// Supplies the two things that come from outside, the registry file and the clock. The other
// overload works from its arguments alone, which makes its result repeatable.
AgentContextPack build_agent_context_pack(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                          const std::filesystem::path& store, const HypothesisMap* map) {
  return build_agent_context_pack(reports, cards, read_feature_registry(store), unix_seconds_now(), map);
}

// Builds the pack in numbered steps, and later ones read what earlier ones filled in: the plan and
// the experiments look at the report lists of step 1. The pack points into `reports` and `cards`,
// so both must outlive it. A given `map` saves work, and figures it had not worked out yet are
// added to the lineage it shares.
AgentContextPack build_agent_context_pack(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                          const std::vector<FeatureRegistryEntry>& registry, std::int64_t now_s,
                                          const HypothesisMap* map) {
  AgentContextPack pack;
  pack.generated_at = now_s;
  pack.objective =
      "Use saved reports and hypotheses as curated research memory. Prefer robust, repeatable strategy families over "
      "isolated high-return backtests.";
  pack.constraints = {
      "Do not expose private chain-of-thought; save only user-facing hypotheses, evidence, metrics, and next "
      "experiments.",
      "Treat return_pct as percentage points and max_dd as drawdown percentage/ratio depending on source; validate "
      "units before comparing.",
      "Promote only after robustness checks such as walk-forward and Monte Carlo.",
      "Prefer Feature Lab promoted features (promoted_features) over arbitrary columns when inventing entry rules."};

  // 1. Report lists.
  std::vector<std::size_t> idx(reports.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  pack.top_reports.reserve(8);
  pack.rejected_patterns.reserve(6);
  pack.robust_candidates.reserve(6);
  pack.active_hypotheses.reserve(12);
  {
    std::vector<double> score(reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i)
      score[i] = reports[i].return_pct + 10.0 * reports[i].sharpe - std::fabs(reports[i].max_dd);
    std::vector<std::size_t> order = idx;
    // A return of 20, Sharpe 1.5 and max_dd of 0.2 score 20 + 15 - 0.2 = 34.8. Profit is no
    // condition here, so in a small store losing reports appear among the top ones as well.
    stable_first(order, 8, [&](std::size_t a, std::size_t b) { return desc_nan_last(score[a], score[b]); });
    for (std::size_t k = 0; k < order.size() && k < 8; ++k) pack.top_reports.push_back(&reports[order[k]]);
  }
  {
    std::vector<std::size_t> losing;
    for (std::size_t i : idx)
      if (reports[i].return_pct < 0 || reports[i].sharpe < 0) losing.push_back(i);
    // The lowest return comes first. A report that made money with a negative Sharpe is in the
    // list too, but ranks behind the losing ones.
    stable_first(losing, 6, [&](std::size_t a, std::size_t b) {
      return nan_last_less(reports[a].return_pct, reports[b].return_pct);
    });
    for (std::size_t k = 0; k < losing.size() && k < 6; ++k) pack.rejected_patterns.push_back(&reports[losing[k]]);
  }
  {
    std::vector<std::size_t> robust;
    for (std::size_t i : idx) {
      const Report& r = reports[i];
      // All four conditions must hold, and a report without a WFE does not qualify. Whether this
      // list is empty decides the wording of the validation and experiment advice further down.
      if (r.return_pct > 0 && r.sharpe > 0.5 && r.wfe && *r.wfe >= 0.5) robust.push_back(i);
    }
    stable_first(robust, 6, [&](std::size_t a, std::size_t b) {
      return desc_nan_last(reports[a].return_pct, reports[b].return_pct);
    });
    for (std::size_t k = 0; k < robust.size() && k < 6; ++k) pack.robust_candidates.push_back(&reports[robust[k]]);
  }
  // 2. Open cards.
  for (const Hypothesis& h : cards) {
    // The first twelve open cards in list order, without ranking; new cards are put at the front
    // of the list, so these tend to be recent ones.
    if (pack.active_hypotheses.size() >= 12) break;
    if (h.status != "rejected"sv && h.status != "archived"sv) pack.active_hypotheses.push_back(&h);
  }
  // The map's figures when it was built from these very lists, else worked out here.
  std::optional<NotebookLineage> own_lineage;
  NotebookLineage* lineage = map && map->lineage && map->lineage->built_from(reports, cards) ? map->lineage.get()
                                                                                            : nullptr;
  // The object is built inside `own_lineage`, which lives to the end of the function, so the
  // pointer stays valid in either case.
  if (!lineage) lineage = &own_lineage.emplace(reports, cards);
  NotebookLineage& sides = *lineage;
  const FirstCards first_card(cards);

  // 3, 4. Family rows and candidate features.
  // Each report's family, once: the summary rows and the walk-forward backing both read it.
  const std::vector<std::string>* families = map ? &map->report_families : nullptr;
  std::vector<std::string> classified;
  // The labels are read by report position, so there must be one for each report. Without a map,
  // or with a different count, they are worked out here.
  if (!families || families->size() != reports.size()) {
    classified.reserve(reports.size());
    for (const Report& r : reports) classified.push_back(classify_report_family(r));
    families = &classified;
  }
  const std::vector<std::string>& labels = *families;
  const auto rows = reports_by_family_summary(reports, labels);
  std::vector<const FeatureRegistryEntry*> candidates;
  for (const FeatureRegistryEntry& e : registry)
    if (e.status == "watch"sv || e.status == "promoted"sv) candidates.push_back(&e);
  // Equal scores keep registry order. The sort has to come before `used` is filled, because the
  // two lists are matched by index from here on.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const FeatureRegistryEntry* a, const FeatureRegistryEntry* b) { return desc_nan_last(a->score, b->score); });
  std::vector<char> used(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    used[i] = feature_used_by_hypotheses(cards, candidates[i]->feature);

  // 5. Proposed direction.
  std::string direction;
  {
    const Hypothesis* pick = nullptr;
    double pick_strength = -std::numeric_limits<double>::infinity();
    // The strongest promising card wins, and a tie goes to the later one. A card whose reports are
    // all missing has a strength of minus infinity, yet is still chosen if no other is promising.
    for (const Hypothesis& h : cards) {
      if (h.status != "promising"sv) continue;
      const double strength = sides.of(h).strength;
      if (!pick || !(strength < pick_strength)) {
        pick = &h;
        pick_strength = strength;
      }
    }
    if (pick) {
      direction = fmt::format(
          "Continue `{}`: derive one focused mutation (exits/filters, not a rewrite) and validate with walk_forward.",
          pick->title);
    } else if (!rows.empty()) {
      direction = fmt::format(
          "Start from the strongest family `{}` ({}% avg return, Sharpe {}) and generate one focused variant, then "
          "validate.",
          rows[0].family, f2(rows[0].mean_return_pct), f2(rows[0].mean_sharpe));
    } else {
      // The candidates are sorted by score, so the first unused one is also the best of them.
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (!used[i]) {
          direction = fmt::format(
              "No strategy evidence yet, but Feature Lab validated `{}` (score {}) — build the first strategy from its "
              "response profile.",
              candidates[i]->feature, f2(candidates[i]->score));
          break;
        }
      if (direction.empty())
        direction =
            "No saved research context yet; load data, run the Feature Lab to find where the signal lives, then build "
            "a first hypothesis from its strongest response bucket.";
    }
  }

  // 6. Research plan.
  json avoid = json::array();
  // One weak average is enough: a family with 6% return and Sharpe 0.05 is listed. None of these
  // can also be prioritized below, where the return must exceed 5 and the Sharpe 0.3. A family at
  // 3% and 0.2 lands in neither list.
  for (const ReportFamilySummary& row : rows)
    if (row.count > 1 && (row.mean_return_pct <= 1.0 || row.mean_sharpe <= 0.1))
      avoid.push_back(fmt::format(
          "Avoid standalone {} variants for now: {} reports average {}% return and Sharpe {}. Use only as a filter "
          "unless new evidence improves.",
          row.family, row.count, f2(row.mean_return_pct), f2(row.mean_sharpe)));
  for (std::size_t k = 0; k < pack.rejected_patterns.size() && k < 3; ++k) {
    const Report& r = *pack.rejected_patterns[k];
    avoid.push_back(fmt::format("Avoid repeating rejected pattern `{}`: {}% return, Sharpe {}.", r.name,
                                f2(r.return_pct), f2(r.sharpe)));
  }

  json explore = json::array();
  {
    // The explore list takes up to three items from each of three sources: unused features,
    // families with a single report, and untested child cards. `added` starts again for each
    // source, so one cannot crowd out the others.
    std::size_t added = 0;
    for (std::size_t i = 0; i < candidates.size() && added < 3; ++i) {
      if (used[i]) continue;
      std::string suffix;
      if (auto best = feature_best_entry(candidates[i]->metrics_snapshot); best && (*best)["condition"].is_string())
        suffix = fmt::format(" — start from its best response bucket: `{}`", (*best)["condition"].get<std::string>());
      explore.push_back(fmt::format("Feature `{}` ({}, score {}) is not used by any hypothesis{}.",
                                    candidates[i]->feature, candidates[i]->status, f2(candidates[i]->score), suffix));
      ++added;
    }
    added = 0;
    for (const ReportFamilySummary& row : rows) {
      if (added >= 3) break;
      if (row.count != 1) continue;
      explore.push_back(fmt::format(
          "Family `{}` has a single report ({}% return, Sharpe {}) — evidence is insufficient, not disproven; one more "
          "focused variant would settle it.",
          row.family, f2(row.mean_return_pct), f2(row.mean_sharpe)));
      ++added;
    }
    added = 0;
    for (const Hypothesis& h : cards) {
      if (added >= 3) break;
      // Closed children are left alone, and so are those whose parent is not in the list, as there
      // would be nothing to compare them with.
      if (h.status == "archived"sv || h.status == "rejected"sv || !h.parent_id) continue;
      const Hypothesis* parent = first_card.find(*h.parent_id);
      if (!parent) continue;
      if (!sides.figures(*parent, h).untested()) continue;
      explore.push_back(
          fmt::format("Lineage child `{}` (mutation: {}) is untested — run it before inventing new mutations.", h.title,
                      h.mutation ? *h.mutation : std::string("unlabeled")));
      ++added;
    }
    // The advice on the budget refers to the items above it and would make no sense alone.
    if (!explore.empty())
      explore.push_back(
          "Budget: spend roughly one run in three on an explore item; following prioritize alone converges to a local "
          "optimum.");
  }

  json evidence = json::array();
  // The six best candidates, whether used or not, each with its flag. "best_entry" is null when
  // the feature's profile gives no usable condition.
  for (std::size_t i = 0; i < candidates.size() && i < 6; ++i) {
    auto best = feature_best_entry(candidates[i]->metrics_snapshot);
    evidence.push_back(json{{"best_entry", best ? *best : json()},
                            {"feature", candidates[i]->feature},
                            {"score", candidates[i]->score},
                            {"status", candidates[i]->status},
                            {"used_by_hypotheses", static_cast<bool>(used[i])}});
  }

  json prioritize = json::array();
  {
    // Families with at least one walk-forward result of 0.5 or better. Repeats do no harm, since
    // the list is only searched.
    std::vector<std::string_view> wfe_families;
    for (std::size_t i = 0; i < reports.size(); ++i)
      if (reports[i].wfe && *reports[i].wfe >= 0.5) wfe_families.push_back(labels[i]);
    for (const ReportFamilySummary& row : rows) {
      if (prioritize.size() >= 4) break;
      // The limits are strict and the count must be at least 2, so one lucky report does not make
      // a family a priority. Rows are taken in the order of the summary, up to four.
      if (!(row.count >= 2 && row.mean_return_pct > 5.0 && row.mean_sharpe > 0.3)) continue;
      const bool backed = std::find(wfe_families.begin(), wfe_families.end(), row.family) != wfe_families.end();
      prioritize.push_back(
          fmt::format("Prioritize {}: {} reports average {}% return, Sharpe {}, win rate {}% ({}).", row.family,
                      row.count, f2(row.mean_return_pct), f2(row.mean_sharpe), f1(row.mean_win_rate),
                      backed ? "WFE-backed" : "no walk-forward evidence yet — validate before trusting"));
    }
  }

  json validate = json::array();
  // Relies on the robust list from step 1 being complete. With no candidate the advice is how to
  // get one; with some, they become the yardstick for new ones.
  if (pack.robust_candidates.empty()) {
    validate.push_back(
        "Run walk_forward on the best candidate before promotion; no robust WFE-backed candidate is available yet.");
    validate.push_back("Run monte_carlo on any candidate with high return to check risk of ruin and drawdown tail.");
    validate.push_back(
        "Sweep exits/stops before changing entries; the current map suggests exit robustness is the main "
        "uncertainty.");
  } else {
    validate.push_back("Compare new candidates against existing robust/WFE-backed reports, not just raw return.");
    validate.push_back(
        "Promote only if walk-forward and Monte Carlo remain acceptable after costs/slippage assumptions.");
  }
  validate.push_back(
      "Backtests are frictionless unless commission was set at dataset load — re-run promising candidates with a "
      "realistic commission (e.g. 0.0005/side) before promoting.");

  pack.research_plan = json{{"agent_output_contract",
                             json::array({"Before proposing strategy rules, state which Canvas context items you used.",
                                          "Create or update a hypothesis card for the selected idea.",
                                          "Create a Canvas note if you make a user-facing decision.",
                                          "Report strategy_graph_created with exact rule graph before ai_run_backtest.",
                                          "After each run, report backtest_result with exact rules and metrics."})},
                            {"avoid", std::move(avoid)},
                            {"explore", std::move(explore)},
                            {"feature_evidence", std::move(evidence)},
                            {"must_use_before_strategy", true},
                            {"prioritize", std::move(prioritize)},
                            {"proposed_direction", direction},
                            {"validate", std::move(validate)}};

  // 8. Next experiments.
  {
    // The features come in registry order, not by score, and at most eight are named in the one
    // sentence.
    std::vector<std::string> promoted;
    for (const FeatureRegistryEntry& e : registry)
      if (e.status == "promoted"sv && promoted.size() < 8) promoted.push_back(e.feature);
    if (!promoted.empty())
      pack.next_experiments.push_back(fmt::format(
          "Feature Lab promoted columns to prioritize: {}. Use get_feature_thresholds then run_strategy_sweep.",
          fmt::join(promoted, ", ")));
    // Up to six cards in list order contribute their own text. The status is not looked at, so a
    // closed card's next experiment is passed on as well.
    std::size_t from_cards = 0;
    for (const Hypothesis& h : cards) {
      if (from_cards >= 6) break;
      if (!h.next_experiment) continue;
      pack.next_experiments.push_back(*h.next_experiment);
      ++from_cards;
    }
    if (!rows.empty())
      pack.next_experiments.push_back(fmt::format(
          "Prioritize {} variants: family average return {}% and Sharpe {}. Run exit/risk sweeps, then walk-forward.",
          rows[0].family, f2(rows[0].mean_return_pct), f2(rows[0].mean_sharpe)));
    if (pack.robust_candidates.empty())
      pack.next_experiments.push_back(
          "No robust candidates above WFE >= 0.5 yet. Run walk-forward on top profitable reports before promotion.");
  }

  // 9. Metric summary.
  {
    // These averages stay plain numbers at full precision, unlike the rounded ones in the
    // sentences above.
    json fam = json::array();
    for (const ReportFamilySummary& row : rows)
      fam.push_back(json{{"avg_return_pct", row.mean_return_pct},
                         {"avg_sharpe", row.mean_sharpe},
                         {"avg_win_rate", row.mean_win_rate},
                         {"count", static_cast<std::uint64_t>(row.count)},
                         {"family", row.family}});
    pack.metric_summary = json{{"family_summary", std::move(fam)},
                               {"hypothesis_count", static_cast<std::uint64_t>(cards.size())},
                               {"report_count", static_cast<std::uint64_t>(reports.size())}};
  }

  // 10. Lineage insights.
  {
    // The text is made only for the few recommendations shown.
    struct Rec {
      const Hypothesis* parent;
      const Hypothesis* child;
      double score;
      Delta delta;
      std::string text() const {
        return fmt::format("{} -> {}: {}", parent->title, child->title,
                           child->mutation ? *child->mutation : std::string("(unlabeled mutation)"));
      }
    };
    std::vector<Rec> recs;
    std::uint64_t children = 0;
    for (const Hypothesis& h : cards) {
      if (!h.parent_id) continue;
      // Counted before the parent is looked up and before the figures are tested. The untested
      // number at the end is this count minus the compared pairs: with 5 children and 2
      // comparisons it is 3, including children whose parent is unknown.
      ++children;
      const Hypothesis* parent = first_card.find(*h.parent_id);
      if (!parent) continue;
      const Delta d = sides.figures(*parent, h);
      if (d.untested()) continue;
      // The change in WFE is preferred, and the change in Sharpe stands in when one side has no
      // WFE. Both kinds are ranked in one list by their plain value.
      const double s = d.delta_wfe ? *d.delta_wfe : d.delta_sharpe();
      recs.push_back(Rec{parent, &h, s, d});
    }
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Rec& a, const Rec& b) { return desc_nan_last(a.score, b.score); });
    json helped = json::array(), hurt = json::array();
    auto mutation = [](const Rec& r) {
      json::object_t o;
      o.emplace("delta", delta_json(r.delta));
      o.emplace("mutation", r.text());
      return json(std::move(o));
    };
    // The list is sorted from best to worst, so the helpful changes are read from the front. A
    // score of exactly 0 goes into neither list.
    for (const Rec& r : recs) {
      if (helped.size() >= 5) break;
      if (r.score > 0) helped.push_back(mutation(r));
    }
    // Read from the back, so the most harmful change comes first. Scores that are not numbers sort
    // last and are met first here, but fail the test and are passed over.
    for (auto it = recs.rbegin(); it != recs.rend() && hurt.size() < 5; ++it)
      if (it->score < 0) hurt.push_back(mutation(*it));
    json lessons = json::array();
    for (const Hypothesis& h : cards)
      for (const std::string& l : h.lessons) {
        // The break leaves the inner loop alone. The outer one goes on, but nothing more is added,
        // so the limit of 20 holds over all cards together.
        if (lessons.size() >= 20) break;
        json::object_t o;
        o.emplace("hypothesis", h.title);
        o.emplace("lesson", l);
        lessons.push_back(json(std::move(o)));
      }
    pack.lineage_insights = json{{"lessons", std::move(lessons)},
                                 {"mutations_that_helped", std::move(helped)},
                                 {"mutations_that_hurt", std::move(hurt)},
                                 {"untested_lineage_count", children - recs.size()}};
  }

  // 11. Promoted features, registry order.
  for (const FeatureRegistryEntry& e : registry) {
    // Takes the first twenty that qualify in registry order, independent of the sorted candidate
    // list used for the plan.
    if (pack.promoted_features.size() >= 20) break;
    if (e.status == "watch"sv || e.status == "promoted"sv)
      pack.promoted_features.push_back(
          json{{"feature", e.feature}, {"notes", e.notes}, {"score", e.score}, {"status", e.status}});
  }
  return pack;
}

// Proposes how to combine two reports by comparing the features their rules use. With rsi and
// close in the first and rsi and volume in the second, rsi is shared context, and the question
// becomes whether close complements volume.
json combination_suggestion(const Report& a, const Report& b) {
  static const std::vector<std::string_view> keys{"entry_rules", "exit_rules", "entry_long", "exit_long"};
  const auto fa = report_condition_features_for_keys(a, keys);
  const auto fb = report_condition_features_for_keys(b, keys);
  auto in = [](const std::vector<std::string>& v, const std::string& t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  std::vector<std::string> shared, only_a, only_b;
  for (const auto& t : fa) (in(fb, t) ? shared : only_a).push_back(t);
  for (const auto& t : fb)
    if (!in(fa, t)) only_b.push_back(t);
  std::string rationale;
  json focus = json::array();
  // With nothing particular to either side, both use the same features or none. Combining them
  // would add no new signal, so the text asks for a comparison of thresholds and exits instead.
  if (only_a.empty() && only_b.empty()) {
    rationale = fmt::format(
        "Both reports use `{}`; compare their thresholds, exits, and risk controls instead of treating them as "
        "independent signals. Validate the strongest variant out of sample.",
        shared.empty() ? std::string("the same rule family") : shared.front());
  } else {
    rationale = fmt::format(
        "Test whether `{}` from the first report complements `{}` from the second; shared context: `{}`. Preserve each "
        "report's exact thresholds and validate the combined gate out of sample.",
        only_a.empty() ? std::string("existing entry logic") : only_a.front(),
        only_b.empty() ? std::string("existing entry logic") : only_b.front(),
        shared.empty() ? std::string("none") : shared.front());
    focus.push_back("feature interaction");
  }
  if (!shared.empty()) focus.push_back("threshold comparison");
  focus.push_back("exit logic");
  focus.push_back("drawdown control");
  return json{{"expected_focus", std::move(focus)},
              {"features", json{{"first", fa}, {"second", fb}}},
              {"rationale", std::move(rationale)},
              {"report_ids", json::array({a.id, b.id})},
              {"title", fmt::format("Combine {} with {}", classify_report_family(a), classify_report_family(b))}};
}

json hypothesis_suggestions(const std::vector<Report>& reports) {
  std::vector<const Report*> good;
  for (const Report& r : reports)
    if (r.return_pct > 0 && r.sharpe > 0.5) good.push_back(&r);
  // A stable sort keeps reports with equal returns in store order, so the suggestions do not
  // change between calls on the same store.
  std::stable_sort(good.begin(), good.end(),
                   [](const Report* a, const Report* b) { return desc_nan_last(a->return_pct, b->return_pct); });
  json out = json::array();
  // Neighbours in the ranking are paired: first with second, second with third, up to six pairs.
  // Four good reports give three suggestions. Writing `i + 1 < size` instead of `i < size - 1`
  // keeps an empty list from wrapping around to a huge number.
  for (std::size_t i = 0; i + 1 < good.size() && out.size() < 6; ++i)
    out.push_back(combination_suggestion(*good[i], *good[i + 1]));
  return out;
}

}  // namespace zeph

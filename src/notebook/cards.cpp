// Hypothesis cards: the near-duplicate guard, the card cap, patches and listing filters.
#include "notebook/cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "notebook/logic_helpers.h"

using namespace std::string_view_literals;

namespace zeph {
namespace {

using namespace notebook_detail;

// A title's word set: distinct words (views into its lower-cased text) in one fixed order, by a hash of each word
// first and the text only where hashes meet, so sorting and comparing rarely read the words themselves. Reused
// across titles, so scanning a thousand cards allocates next to nothing.
struct WordSet {
  struct Word {
    std::size_t hash;
    std::string_view text;
    bool operator<(const Word& o) const { return hash != o.hash ? hash < o.hash : text < o.text; }
    bool operator==(const Word& o) const { return hash == o.hash && text == o.text; }
  };
  std::string lower;
  std::vector<Word> words;

  void add(std::string_view w) { words.push_back(Word{std::hash<std::string_view>{}(w), w}); }

  void assign(std::string_view title) {
    words.clear();
    if (std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // ASCII (most titles): lower-cased and cut into runs byte by byte in the reused buffer, as the general
      // road would.
      lower.assign(title);
      std::size_t start = std::string::npos;
      for (std::size_t i = 0; i <= lower.size(); ++i) {
        bool w = false;
        if (i < lower.size()) {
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
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
  }
};

// Bit min(n, 63) set for each word length n of `mine`: most runs of other titles are ruled out by length alone.
std::uint64_t word_lengths(const WordSet& mine) {
  std::uint64_t lengths = 0;
  for (const auto& w : mine.words) lengths |= std::uint64_t{1} << std::min<std::size_t>(w.text.size(), 63);
  return lengths;
}

// Whether an ASCII title could reach `threshold` against `mine` (non-empty), without building its word set: it
// counts the title's runs that are words of `mine`, repeats included. The shared words are at most that count and
// at most mine's size, the union at least mine's size, and the rounded division is monotonic, so a title ruled out
// here is below the threshold by the exact measure too. Non-ASCII titles are never ruled out.
bool may_reach(const WordSet& mine, std::uint64_t lengths, std::string_view title, double threshold) {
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
    if (len < 3 || !(lengths >> std::min<std::size_t>(len, 63) & 1)) continue;
    if (len > sizeof lower) return true;  // rare: left to the exact measure
    for (std::size_t k = 0; k < len; ++k) {
      const char c = title[from + k];
      lower[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view run(lower, len);
    const WordSet::Word probe{std::hash<std::string_view>{}(run), run};
    matched += std::binary_search(mine.words.begin(), mine.words.end(), probe);
  }
  const std::size_t size = mine.words.size();
  return static_cast<double>(std::min(matched, size)) / static_cast<double>(size) >= threshold;
}

double jaccard(const WordSet& a, const WordSet& b) {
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
  for (std::size_t i = 0; i < std::min(kAhead, end); ++i) fetch_record(i);
  WordSet theirs;
  for (std::size_t i = 0; i < end; ++i) {
    if (i + kAhead < end) fetch_record(i + kAhead);
    if (i + kAhead / 2 < end) __builtin_prefetch(cards[i + kAhead / 2].title.data());
    const Hypothesis& h = cards[i];
    if (h.status == "archived"sv || h.status == "rejected"sv) continue;
    // Most titles share too few words to matter: ruled out without lower-casing and sorting their words.
    if (!may_reach(mine, lengths, h.title, 0.8)) continue;
    theirs.assign(h.title);
    if (jaccard(theirs, mine) >= 0.8) return i;
  }
  return std::string_view::npos;
}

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

}  // namespace

double hypothesis_title_similarity(std::string_view existing, std::string_view candidate) {
  WordSet a, b;
  a.assign(existing);
  b.assign(candidate);
  return jaccard(a, b);
}

std::optional<std::string> hypothesis_create_refusal(const std::vector<Hypothesis>& cards,
                                                     const HypothesisCreate& request) {
  if (request.parent_id) {
    if (!find_card(cards, *request.parent_id))
      return fmt::format("parent_id '{}' not found; call list_hypotheses for valid ids", *request.parent_id);
    return std::nullopt;
  }
  if (request.allow_duplicate) return std::nullopt;
  WordSet mine;
  mine.assign(request.title);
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
  h.created_at = now_s;
  h.updated_at = now_s;
  return h;
}

void apply_hypothesis_patch(Hypothesis& h, const HypothesisPatch& p, std::int64_t now_s) {
  if (p.title) h.title = *p.title;
  if (p.summary) h.summary = *p.summary;
  if (p.status) h.status = *p.status;
  if (p.family) h.family = *p.family;
  if (p.report_ids) h.report_ids = *p.report_ids;
  if (p.evidence) h.evidence = *p.evidence;
  if (p.next_experiment) h.next_experiment = *p.next_experiment;
  if (p.parent_id) {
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
  h.updated_at = now_s;
}

std::vector<Hypothesis> apply_hypothesis_cap(std::vector<Hypothesis>& cards, std::size_t spared) {
  if (cards.size() <= kMaxHypotheses || cards.size() <= spared) return {};
  // The cards that going one at a time would take: the "rejected" or "archived" ones nearest the end first, then
  // the last of the rest. Chosen in one pass from the end and removed in one more, so a list far over the cap (a
  // file from elsewhere) costs no more than a list one over it.
  const std::size_t excess = cards.size() - std::max(kMaxHypotheses, spared);
  std::vector<std::uint8_t> gone(cards.size(), 0);
  std::size_t chosen = 0;
  for (std::size_t i = cards.size(); i-- > spared && chosen < excess;)
    if (cards[i].status == "rejected"sv || cards[i].status == "archived"sv) {
      gone[i] = 1;
      ++chosen;
    }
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
  cards.swap(kept);
  return kept;
}

std::vector<Hypothesis> add_hypothesis_at_front(std::vector<Hypothesis>& cards, Hypothesis card) {
  // A list over the cap (a file from elsewhere) is cut before the card goes in, not after: the same cards go, and
  // a list of many thousands is never moved up one place into fresh memory only to be cut.
  std::vector<Hypothesis> evicted;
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
  std::move_backward(cards.begin(), at, at + 1);
  cards.front() = std::move(card);
  return evicted;
}

std::vector<Hypothesis> filter_hypotheses(const std::vector<Hypothesis>& cards, const HypothesisListQuery& query) {
  const std::string q = query.q ? to_lower_unicode(*query.q) : std::string();
  const auto pieces = query.status ? status_pieces(*query.status) : std::vector<std::string>{};
  std::vector<Hypothesis> out;
  std::uint64_t skip = query.offset.value_or(0);
  const std::uint64_t limit = query.limit.value_or(std::numeric_limits<std::uint64_t>::max());
  for (const Hypothesis& h : cards) {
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
    const double score = r->sharpe + 10.0 * r->wfe.value_or(0.0);
    if (!best || score >= best_score) {
      best = r;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace zeph

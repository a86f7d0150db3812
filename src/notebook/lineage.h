// What lineage weighs of the notebook's cards: report positions by id, each card's linked-report figures and the
// parent-to-child delta, shared by the map and the context pack.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/numeric.h"
#include "notebook/notebook.h"
#include "reports/report.h"
#include "reports/report_tools.h"

namespace zeph {
namespace notebook_detail {

// Report positions by id, in store order, so that lineage over many cards never rescans the whole report list.
// One flat table: the ids' numbers, then each number's positions side by side.
class ReportPositions {
 public:
  explicit ReportPositions(const std::vector<Report>& reports) : ids_(reports.size()) {
    std::vector<std::uint32_t> number(reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) number[i] = ids_.insert(reports[i].id).first;
    start_.assign(ids_.size() + 1, 0);
    for (std::uint32_t n : number) ++start_[n + 1];
    for (std::size_t n = 1; n < start_.size(); ++n) start_[n] += start_[n - 1];
    std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
    at_.resize(reports.size());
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

struct Delta {
  bool child_linked = false;
  bool parent_linked = false;
  double child_sharpe = 0.0;
  double parent_sharpe = 0.0;
  std::optional<double> delta_wfe;
  bool improved = false;
  bool untested() const { return !child_linked || !parent_linked; }
  double delta_sharpe() const { return child_sharpe - parent_sharpe; }
};

// Objects here are built member by member: the brace form builds each member as a two-element array first.
nlohmann::json delta_json(const Delta& d);

}  // namespace notebook_detail

// What lineage weighs of one card: its linked reports' best Sharpe and best WFE. Worked out once per card of
// `cards`, since a parent is weighed for each of its children and the pack weighs each child twice; a map keeps it
// for the pack built from the same lists.
class NotebookLineage {
 public:
  struct Side {
    bool linked = false;
    double sharpe = 0.0;
    std::optional<double> wfe;
    // Over the card's ids, the first report of each (as a scan from the front finds it): the best
    // sharpe + 10 x wfe, -inf when none is stored. What the pack's proposed direction ranks promising cards by.
    double strength = -std::numeric_limits<double>::infinity();
  };

  NotebookLineage(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards)
      : reports_(reports), positions_(reports), cards_(cards), memo_(cards.size()) {}

  const notebook_detail::ReportPositions& positions() const { return positions_; }
  // Whether this was built from these very lists (not copies of them).
  bool built_from(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards) const {
    return &reports == &reports_ && &cards == &cards_;
  }

  const Side& of(const Hypothesis& h) {
    const Hypothesis* begin = cards_.data();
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

  notebook_detail::Delta figures(const Hypothesis& parent, const Hypothesis& child) {
    notebook_detail::Delta d;
    const Side c = of(child);
    d.child_linked = c.linked;
    if (!c.linked) return d;
    const Side& p = of(parent);
    d.parent_linked = p.linked;
    if (!p.linked) return d;
    d.child_sharpe = c.sharpe;
    d.parent_sharpe = p.sharpe;
    d.improved = d.delta_sharpe() > 0;
    if (c.wfe && p.wfe) {
      d.delta_wfe = *c.wfe - *p.wfe;
      if (std::fabs(*d.delta_wfe) > 1e-9) d.improved = *d.delta_wfe > 0;
    }
    return d;
  }

 private:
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
    for (std::uint32_t i : linked_) {
      const Report& r = reports_[i];
      // Highest Sharpe, a tie to the later report: ">=" over store order.
      if (!s.linked || !(r.sharpe < s.sharpe)) s.sharpe = r.sharpe;
      s.linked = true;
      if (r.wfe && (!s.wfe || *r.wfe > *s.wfe)) s.wfe = *r.wfe;
    }
    return s;
  }

  const std::vector<Report>& reports_;
  notebook_detail::ReportPositions positions_;
  const std::vector<Hypothesis>& cards_;
  std::vector<std::optional<Side>> memo_;
  std::vector<std::uint32_t> linked_;
  Side scratch_;
};

}  // namespace zeph

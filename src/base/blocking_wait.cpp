// The per-thread hooks and wait budget of long waits.
#include "base/blocking_wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

namespace zeph {

namespace {
// Keeps each thread's pool hooks and innermost wait budget, and one process-wide cut that can end
// budgeted waits early. A BudgetedWait takes its deadline from what the budget has left and
// charges its time back when destroyed, so successive waits share one bound. The scopes must end
// on the thread that opened them, in reverse order.
thread_local BlockingHooks t_hooks;
thread_local WaitBudget* t_budget = nullptr;
// steady_clock ticks; the largest value while no cut is set.
std::atomic<std::chrono::steady_clock::rep> g_cut{
    std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
}  // namespace

namespace {
std::chrono::steady_clock::time_point stop_cut() {
  return std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration(g_cut.load(std::memory_order_relaxed))};
}
}  // namespace

// Reads the cut afresh on each call, so a waiter sees a cut set during its wait only if it asks
// again.
std::chrono::steady_clock::time_point BudgetedWait::deadline() const { return std::min(deadline_, stop_cut()); }

bool BudgetedWait::cut_short() const { return stop_cut() < deadline_; }

void cut_store_waits(std::chrono::milliseconds within) {
  g_cut.store((std::chrono::steady_clock::now() + within).time_since_epoch().count(), std::memory_order_relaxed);
}

void set_blocking_hooks(const BlockingHooks& hooks) { t_hooks = hooks; }

// The hooks are copied, so leave goes to the same pool as enter even if the thread's hooks change
// in between.
BlockingWait::BlockingWait() : hooks_(t_hooks) {
  if (hooks_.enter != nullptr) hooks_.enter(hooks_.pool);
}

BlockingWait::~BlockingWait() {
  if (hooks_.leave != nullptr) hooks_.leave(hooks_.pool);
}

// A nested scope starts its own account at zero and hides the outer one until it ends; its waits
// are not added to the outer.
WaitBudget::WaitBudget() : outer_(t_budget) { t_budget = this; }

WaitBudget::~WaitBudget() { t_budget = outer_; }

BudgetedWait::BudgetedWait(std::string_view what) : started_(std::chrono::steady_clock::now()), what_(what) {
  auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(store_lock_wait_bound());
  if (t_budget != nullptr && t_budget->waited_ > decltype(left){}) {
    after_earlier_ = true;
    earlier_ = t_budget->earlier_;
    // With a 30 s bound, 7.8 s already waited leaves 22.2 s; 31 s waited leaves zero, not a
    // negative time.
    left = t_budget->waited_ >= left ? decltype(left){} : left - t_budget->waited_;
  }
  deadline_ = started_ + left;
}

BudgetedWait::~BudgetedWait() {
  if (t_budget == nullptr) return;
  const auto took = std::chrono::steady_clock::now() - started_;
  t_budget->waited_ += took;
  if (!t_budget->earlier_.empty()) t_budget->earlier_ += ", ";
  t_budget->earlier_ += fmt::format("{:.1f} s {}", std::chrono::duration<double>(took).count(), what_);
}

namespace {
// The bound in seconds, as the README gives it ("30").
std::string bound_seconds_text() {
  return fmt::format("{:g}", std::chrono::duration<double>(store_lock_wait_bound()).count());
}
}  // namespace

std::string wait_ended_text(const BudgetedWait& wait, std::string_view held) {
  const double waited = std::chrono::duration<double>(wait.waited()).count();
  if (wait.cut_short()) return fmt::format("{} for {:.1f} s, and the server is stopping", held, waited);
  // Must come before the next test: a wait that began with nothing left also counts as one after
  // earlier waits.
  if (wait.none_left())
    return fmt::format("{}, and this request had already waited the {} s it may wait for store locks ({})", held,
                       bound_seconds_text(), wait.earlier_);
  if (wait.after_earlier_waits())
    return fmt::format("{} for {:.1f} s, the rest of the {} s a request may wait for store locks after {}", held,
                       waited, bound_seconds_text(), wait.earlier_);
  return fmt::format("{} for {} s", held, bound_seconds_text());
}

std::chrono::milliseconds store_lock_wait_bound() {
  // Read once, on the first call; later changes to the environment have no effect.
  static const std::chrono::milliseconds bound = [] {
    const char* v = std::getenv("ZEPH_TEST_STORE_LOCK_WAIT_MS");
    if (v != nullptr) {
      char* end = nullptr;
      const long long ms = std::strtoll(v, &end, 10);
      // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "0" and an
      // empty value fall back to 30 s.
      if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(std::chrono::seconds(30));
  }();
  return bound;
}

}  // namespace zeph

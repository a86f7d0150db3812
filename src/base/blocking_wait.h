// Waits on what another process holds (a store's lock): bounded by one budget per request, and announced to the
// thread pool the waiting thread belongs to, so that the pool's other work keeps a thread while it waits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zeph {

// A pool installs these on its own threads (set_blocking_hooks); `enter` runs when one of them starts a wait that
// may last seconds, `leave` when the wait is over. Plain functions: a wait must not allocate to announce itself.
struct BlockingHooks {
  void (*enter)(void* pool) = nullptr;
  void (*leave)(void* pool) = nullptr;
  void* pool = nullptr;
};
// For the calling thread, until called again (an empty value takes them off).
void set_blocking_hooks(const BlockingHooks& hooks);

// Around one long wait of the calling thread: announced through the thread's hooks, if it has any.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  BlockingHooks hooks_;
};

// How long one request may wait for locks, in all: a store's lock and the loaded dataset's. Within a WaitBudget
// scope every wait (for a store's list in memory, for its lock in this process, for another process's hold of its
// lock file, for the loaded dataset) takes its time from what the scope has left, so a request behind others that
// wait for a script's lock fails when its own time is up, not after theirs. Outside any scope (a job's own thread)
// each wait has the whole bound.
class WaitBudget {
 public:
  WaitBudget();
  ~WaitBudget();
  WaitBudget(const WaitBudget&) = delete;
  WaitBudget& operator=(const WaitBudget&) = delete;

 private:
  WaitBudget* outer_;
  std::chrono::steady_clock::duration waited_{};
  std::string earlier_;  // what the waits so far were for: "7.8 s queued behind …", joined by ", "
  friend class BudgetedWait;
};

// One wait within the calling thread's budget: its deadline, and the time it took counted when it ends. `what` says
// what the request waited for, after "waited 7.8 s " ("queued behind this server's other changes of reports.json"):
// a later wait of the same request that runs out of time names it.
class BudgetedWait {
 public:
  explicit BudgetedWait(std::string_view what);
  ~BudgetedWait();
  BudgetedWait(const BudgetedWait&) = delete;
  BudgetedWait& operator=(const BudgetedWait&) = delete;
  // The earlier of the budget's end and the cut a stopping process set (cut_store_waits).
  std::chrono::steady_clock::time_point deadline() const;

  // What a wait that ended without its lock tells the caller: how long it took, and what ended it.
  std::chrono::steady_clock::duration waited() const { return std::chrono::steady_clock::now() - started_; }
  // The stop's cut came before the budget's end.
  bool cut_short() const;
  // The request had waited for other locks before this wait: it had less than the whole bound.
  bool after_earlier_waits() const { return after_earlier_; }
  // Nothing of the budget was left when it began.
  bool none_left() const { return deadline_ <= started_; }

 private:
  std::chrono::steady_clock::time_point started_, deadline_;
  bool after_earlier_ = false;
  std::string what_;
  std::string earlier_;  // the budget's account of the waits before this one
  friend std::string wait_ended_text(const BudgetedWait& wait, std::string_view held);
};

// Why a wait ended without its lock, by how long it waited: the whole bound ("<held> for 30 s"), what earlier waits
// of the same request left of it (and what those waited for), or as long as it had when the server began to stop.
// `held` says who held the lock ("another process has held it").
std::string wait_ended_text(const BudgetedWait& wait, std::string_view held);

// A stopping process: every wait for a store lock, the ones under way too, ends at the latest `within` from now.
void cut_store_waits(std::chrono::milliseconds within);

// The bound on a request's waits for store locks: 30 s, or ZEPH_TEST_STORE_LOCK_WAIT_MS milliseconds where a test
// set it when the process started.
std::chrono::milliseconds store_lock_wait_bound();

}  // namespace zeph

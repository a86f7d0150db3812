// Whether a request's client is still there, told by the transport to the work done for it.
#include "server/client_watch.h"

#include <utility>

#include "base/thread_start.h"

namespace zeph {

namespace {
// Keeps one current watch per thread, which `ClientWatchScope` installs and later puts back, and
// runs a watch's callbacks once its client has gone.
struct CurrentWatch {
  std::shared_ptr<ClientWatch> watch;
};
std::shared_ptr<ClientWatch>& t_current() { return thread_own<CurrentWatch>().watch; }
[[maybe_unused]] const bool touched_at_thread_start = on_thread_start([] { (void)t_current(); });
}  // namespace

void ClientWatch::on_gone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!gone_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  // Called with the lock released, so `fn` may use this watch again without deadlock.
  fn();
}

void ClientWatch::mark_gone() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    gone_ = true;
    fns.swap(fns_);
  }
  for (auto& fn : fns) fn();
}

std::shared_ptr<ClientWatch> current_client_watch() { return t_current(); }

// Saving the previous watch lets scopes nest; they must end in reverse order.
ClientWatchScope::ClientWatchScope(std::shared_ptr<ClientWatch> watch) : previous_(std::exchange(t_current(), std::move(watch))) {}

ClientWatchScope::~ClientWatchScope() { t_current() = std::move(previous_); }

}  // namespace zeph

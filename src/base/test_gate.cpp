#include "base/test_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/blocking_wait.h"

namespace zeph {
namespace {

const char* gate_dir() {
  static const char* const dir = [] {
    const char* v = std::getenv("ZEPH_TEST_GATE_DIR");
    return v != nullptr && *v != '\0' ? v : nullptr;
  }();
  return dir;
}

// Whether the gate is closed; when it is, the arrival is counted.
bool closed_at(const char* dir, std::string_view gate) {
  const std::string closed = std::string(dir) + "/" + std::string(gate);
  struct stat st {};
  if (::stat(closed.c_str(), &st) != 0) return false;
  const std::string reached = closed + ".reached";
  const int fd = ::open(reached.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // One write of one line: arrivals on several threads never mix their bytes.
    [[maybe_unused]] const ssize_t n = ::write(fd, "held\n", 5);
    ::close(fd);
  }
  return true;
}

template <class Stopped>
void hold(const char* dir, std::string_view gate, const Stopped& stopped) {
  if (!closed_at(dir, gate)) return;
  const std::string closed = std::string(dir) + "/" + std::string(gate);
  struct stat st {};
  // Held work may sit on a blocking-pool thread: the pool lends a spare one meanwhile, as for a store lock's wait.
  BlockingWait waiting;
  while (::stat(closed.c_str(), &st) == 0 && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void test_gate(std::string_view gate, const std::atomic<bool>* stop) {
  if (const char* dir = gate_dir())
    hold(dir, gate, [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); });
}

void test_gate(std::string_view gate, const std::stop_token& stop) {
  if (const char* dir = gate_dir()) hold(dir, gate, [&stop] { return stop.stop_requested(); });
}

bool test_gate_closed(std::string_view gate) {
  const char* dir = gate_dir();
  return dir != nullptr && closed_at(dir, gate);
}

}  // namespace zeph

// Running out of memory in this process: the failed work unwinds, and unwinding allocates too (a JSON container's
// destructor does). Only a build without sanitizers can cap its own address space.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory_reserve.h"
#include "base/program_allocator.h"
#include "reports/store_file.h"
#include "server/router.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

std::uint64_t address_space_bytes() { return status_kib(::getpid(), "VmSize:") * 1024; }

// Builds a document until memory runs out: true when the failure was caught. Each row is filled in place: a
// temporary holding members would be freed on the way, and freeing a container allocates, in a destructor, where a
// failure ends the process whatever the reserve does (the reserve covers the unwinding, not that).
bool build_until_out_of_memory() {
  try {
    nlohmann::json rows = nlohmann::json::array();
    for (;;) {
      nlohmann::json& row = rows.emplace_back(nlohmann::json::object());
      row["entry_long"] = "close > open";
      row["stop_loss_pct"] = 0.01;
    }
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// Builds a document until memory runs out under a cap of `room` bytes beyond what the process has: 0 when the
// failure was caught, 1 when memory never ran out. Run in a child, whose end the test reads.
int run_out_of_memory(std::uint64_t room) {
  rlimit open{};
  if (::getrlimit(RLIMIT_AS, &open) != 0) return 2;
  rlimit tight = open;
  tight.rlim_cur = address_space_bytes() + room;
  if (::setrlimit(RLIMIT_AS, &tight) != 0) return 2;
  const bool ran_out = build_until_out_of_memory();
  ::setrlimit(RLIMIT_AS, &open);
  return ran_out ? 0 : 1;
}

// `threads` threads build documents together under a cap of `room` bytes beyond what the process has, released
// at once when the cap is set: 0 when every thread's failure was caught, 1 when one never ran out.
int run_out_of_memory_together(std::uint64_t room, int threads) {
  std::latch capped(threads + 1);
  std::atomic<int> caught{0};
  std::vector<std::thread> builders;
  for (int i = 0; i < threads; ++i)
    builders.emplace_back([&] {
      capped.arrive_and_wait();
      if (build_until_out_of_memory()) ++caught;
    });
  rlimit open{};
  if (::getrlimit(RLIMIT_AS, &open) != 0) return 2;
  rlimit tight = open;
  tight.rlim_cur = address_space_bytes() + room;
  if (::setrlimit(RLIMIT_AS, &tight) != 0) return 2;
  capped.arrive_and_wait();
  for (std::thread& t : builders) t.join();
  ::setrlimit(RLIMIT_AS, &open);
  return caught.load() == threads ? 0 : 1;
}

// Takes every block malloc can still give, largest first (each linked through itself, so the taking needs nothing
// more), and gives them back when it goes: memory is then full, as a failure leaves it.
class HeapFilled {
 public:
  HeapFilled() {
    for (std::size_t size = std::size_t{1} << 20; size >= sizeof(void*); size /= 2)
      while (void* p = std::malloc(size)) {
        *static_cast<void**>(p) = head_;
        head_ = p;
      }
  }
  ~HeapFilled() {
    while (head_ != nullptr) {
      void* next = *static_cast<void**>(head_);
      std::free(head_);
      head_ = next;
    }
  }
  HeapFilled(const HeapFilled&) = delete;
  HeapFilled& operator=(const HeapFilled&) = delete;

 private:
  void* head_ = nullptr;
};

// Runs `work` (giving a status, 0 when it held) under a cap of `room` bytes beyond what the process has, with memory
// full; 2 when the cap could not be set.
template <class Work>
int while_full(std::uint64_t room, Work work) {
  rlimit open{};
  if (::getrlimit(RLIMIT_AS, &open) != 0) return 2;
  rlimit tight = open;
  tight.rlim_cur = address_space_bytes() + room;
  if (::setrlimit(RLIMIT_AS, &tight) != 0) return 2;
  int status = 0;
  {
    HeapFilled full;
    status = work();
  }
  ::setrlimit(RLIMIT_AS, &open);
  return status;
}

// `bytes` asked for by the work are refused, and the same asked for in the catch that handles the failure (where its
// answer is put into words) are served from the reserve. 0 when both hold.
int ask_in_a_catch(std::size_t bytes) {
  try {
    ::operator delete(::operator new(bytes));
    return 3;  // the work was served: the reserve was not held back for failures
  } catch (const std::bad_alloc&) {
    try {
      void* answer = ::operator new(bytes);
      std::memset(answer, 'a', bytes);
      ::operator delete(answer);
    } catch (const std::bad_alloc&) {
      return 4;  // refused in the catch
    }
  }
  return 0;
}

// A JSON value of 50,000 entries, one inside the other.
nlohmann::json deep_value() {
  nlohmann::json value = nlohmann::json::array();
  nlohmann::json* inner = &value;
  for (int i = 0; i < 50'000; ++i) inner = &inner->emplace_back(nlohmann::json::array());
  return value;
}

// A JSON value of 50,000 entries side by side, each with members of its own.
nlohmann::json wide_value() {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 0; i < 50'000; ++i) value.push_back({{"condition", "close > open"}, {"direction", 1}});
  return value;
}

// A value made before memory was full is freed, as nothing unwinds, and freeing it asks for memory as long as its
// entries. 0 when the freeing returned and the reserve was whole again after it.
int free_value(nlohmann::json& value) {
  value = nullptr;
  return memory_reserve_in_use() == 0 ? 0 : 5;
}

// A list of JSON values on the heap (a JSON array's members) grown while memory is full: the work fails as any other
// allocation's does, and the reserve is left whole for the unwinding. Only the vector that frees a value, on its
// own thread's stack, may take from it. 0 when both hold. The list is made before memory is full: making it asks
// for memory too.
int grow_a_heap_list(nlohmann::json& list) {
  try {
    for (;;) list.push_back(0);
  } catch (const std::bad_alloc&) {
    return memory_reserve_in_use() == 0 ? 0 : 6;  // the list holds blocks of the reserve
  }
}

// A body of the request limit's size with as many zeros as fit between `open` and `close`: the largest list a
// request's body can hold at that place. One level down, nlohmann's freeing vector takes the list's members one by
// one, growing by doubling.
std::string body_of_zeros(std::string_view open, std::string_view close) {
  std::string text(open);
  const std::size_t members = (kDefaultBodyLimit - open.size() - close.size() + 1) / 2;
  text.reserve(kDefaultBodyLimit);
  for (std::size_t i = 0; i < members; ++i) text.append(i == 0 ? "0" : ",0");
  text.append(close);
  return text;
}

// A store file of megabytes is read. 0 when the read threw std::bad_alloc, as running out of memory anywhere does; 4
// when it gave an error, which its callers take for a file that cannot be read and set aside as corrupt before their
// next write.
int read_store(const std::filesystem::path& file) {
  try {
    return read_store_text(file) ? 3 : 4;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// `rounds` rounds of `round(room)` in a child process, each under a slightly different cap (where memory runs out
// depends on the heap's layout), the reserve taken again after each: the child must end by itself with status 0.
template <class Round>
void expect_rounds_end_cleanly(Round round, std::uint64_t rounds = 4) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    hold_memory_reserve();
    if (!learn_thread_stack()) ::_exit(2);
    for (std::uint64_t i = 0; i < rounds; ++i) {
      if (const int status = round((std::uint64_t{16} << 20) + i * 40'961); status != 0) ::_exit(status);
      hold_memory_reserve();
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// A document built until memory runs out is destroyed while the exception passes through it: the destructor's own
// allocation finds the room the reserve gave back, rather than ending the process. The reserve is taken again once
// the failure is over, for the next one. Where memory runs out depends on the heap's layout, so a few caps are tried.
TEST(MemoryReserve, WorkThatRunsOutOfMemoryUnwindsAndTheReserveComesBack) {
  expect_rounds_end_cleanly([](std::uint64_t cap) { return run_out_of_memory(cap); });
}

// Several threads run out of memory at once, each unwinding a document of its own: each finds room, where one
// reserve given back at the first failure left the others' unwinding none, and a failure in a destructor ended the
// process. The threads are created before the cap and let go together once it is set.
TEST(MemoryReserve, SeveralThreadsThatRunOutOfMemoryTogetherEachUnwind) {
  expect_rounds_end_cleanly([](std::uint64_t cap) { return run_out_of_memory_together(cap, 6); });
}

// The failure's answer is made in the catch that handles it, with memory as full as the failure left it: what it
// asks for is served from the reserve, where the same asked for by the work is refused. Each round takes 4 MiB of the
// region and gives them back; rounds enough to use it up three times over each find it whole again.
TEST(MemoryReserve, ACatchIsServedAndTheRegionIsWholeAgainRoundAfterRound) {
  expect_rounds_end_cleanly(
      [](std::uint64_t room) { return while_full(room, [] { return ask_in_a_catch(std::size_t{4} << 20); }); }, 48);
}

// A JSON value freed while memory is full, with no failure under way (a report refreshed, a result replaced): its
// freeing asks for as many slots as the value has entries, in a destructor, where a refusal would end the process.
// It is served from the reserve, which is whole again once the value is gone, whether the value is deep or wide.
TEST(MemoryReserve, AValueFreedWhileMemoryIsFullIsFreedAndTheRegionIsWholeAgain) {
  for (const auto make : {&deep_value, &wide_value}) {
    SCOPED_TRACE(make == &deep_value ? "deep" : "wide");
    expect_rounds_end_cleanly([make](std::uint64_t room) {
      nlohmann::json value = make();
      return while_full(room, [&] { return free_value(value); });
    });
  }
}

// A list of JSON values grown on the heap while memory is full fails and leaves the reserve whole: the reserve
// served to every vector of JSON values (not only to the one that frees a value, on its thread's stack) would let
// ordinary work use up what the unwinding of every failure needs.
TEST(MemoryReserve, AHeapListGrownWhileMemoryIsFullFailsAndLeavesTheRegionWhole) {
  expect_rounds_end_cleanly([](std::uint64_t room) {
    nlohmann::json list = nlohmann::json::array();
    return while_full(room, [&] { return grow_a_heap_list(list); });
  });
}

// What freeing the largest list a request's body can hold takes of the reserve while memory is full: a list one
// level down grows the freeing vector by doubling to 2^20 slots of 16 bytes, and the reserve reuses none of the
// blocks it gave up on the way, so the frees take 32 MiB less 16 bytes: two fit in the region at once, with
// nothing to spare, and a third does not. A top-level list is reserved whole, 16 MiB less 16 bytes for its
// 1,048,575 entries. The README gives these figures ("What it does not do"): a freeing that took less, or nothing
// at all because the reserve never counted it, is as wrong as one that took more.
TEST(MemoryReserve, FreeingTheLargestListOfABodyTakesWhatTheReadmeSays) {
  constexpr std::size_t kNested = 33'554'416, kTop = 16'777'200;
  static_assert(2 * kNested <= kMemoryReserveBytes && 3 * kNested > kMemoryReserveBytes);
  struct Case {
    std::string_view open, close;
    std::size_t took;  // what the freeing takes of the region
  };
  for (const Case& c : {Case{"[", "]", kTop}, Case{"{\"a\":[", "]}", kNested}, Case{"[[", "]]", kNested}}) {
    SCOPED_TRACE(std::string(c.open));
    const std::string body = body_of_zeros(c.open, c.close);
    ASSERT_LE(body.size(), kDefaultBodyLimit);
    bool told = false;
    expect_rounds_end_cleanly([&](std::uint64_t room) {
      nlohmann::json value = nlohmann::json::parse(body);
      std::size_t took = 0, again = 0;
      const int status = while_full(room, [&] {
        (void)memory_reserve_high_water();
        value = nullptr;
        took = memory_reserve_high_water();
        // Read once, the figure starts over: a second reading with nothing served since is nothing, or every
        // freeing after the largest would seem to take as much.
        again = memory_reserve_high_water();
        return memory_reserve_in_use() == 0 ? 0 : 5;
      });
      if (status == 0 && again != 0) return 9;
      if (!std::exchange(told, true) || took != c.took)
        std::fprintf(stderr, "freeing %.*s…%.*s of %zu bytes took %zu bytes of the reserve (said: %zu)\n",
                     static_cast<int>(c.open.size()), c.open.data(), static_cast<int>(c.close.size()), c.close.data(),
                     body.size(), took, c.took);
      return status != 0 ? status : took == c.took ? 0 : 8;
    });
  }
}

// A store file read while memory is short fails as running out of memory does (the request or the start that read
// it), never as an unreadable file, which the next write would set aside as corrupt.
TEST(MemoryReserve, AStoreReadWithoutMemoryRunsOutRatherThanFindingTheFileUnreadable) {
  TempDir dir;
  const std::filesystem::path file = dir / "reports.json";
  write_text(file, "[" + std::string(std::size_t{4} << 20, ' ') + "]");
  expect_rounds_end_cleanly([&file](std::uint64_t room) { return while_full(room, [&] { return read_store(file); }); });
}

}  // namespace
}  // namespace zeph::testing

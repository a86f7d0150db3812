// Freeing a JSON value must never end the process for want of memory. nlohmann::json frees an array or an object
// by first moving its members into a local std::vector<nlohmann::json> (so that a deep value is not freed by
// recursion), and that vector asks for memory: as many slots as the value has members. It does so in a destructor,
// where a failed allocation cannot be thrown anywhere and ends the process. So the vectors of JSON values get this
// allocator: one that cannot get memory while it lives on its own thread's stack (nlohmann's freeing vector; a JSON
// array's members always live on the heap) takes it from the memory reserve, which is whole again once the value is
// freed. Everywhere else a failure throws std::bad_alloc as before and the work that asked fails.
//
// The build reads this header before any other of every file (it heads the precompiled header, or is included by
// the compiler's -include), so every vector of JSON values in the program is one type.
#ifndef ZEPH_BASE_JSON_ALLOCATOR_H
#define ZEPH_BASE_JSON_ALLOCATOR_H

#ifdef INCLUDE_NLOHMANN_JSON_FWD_HPP_
#error "base/json_allocator.h must be read before any nlohmann/json header: the build includes it first"
#endif

#include <cstddef>
#include <memory>
#include <new>
#include <nlohmann/json_fwd.hpp>
#include <type_traits>

namespace zeph {
// True when `p` lies in the calling thread's stack (see memory_reserve.h).
bool on_this_threads_stack(const void* p) noexcept;
}  // namespace zeph

namespace std {

template <>
class allocator<nlohmann::json> {
 public:
  using value_type = nlohmann::json;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr allocator() noexcept = default;
  constexpr allocator(const allocator&) noexcept = default;
  template <class U>
  constexpr allocator(const allocator<U>&) noexcept {}
  allocator& operator=(const allocator&) noexcept = default;

  // A template only so that the value's size is read where it is used: nlohmann::json is not complete here.
  template <class T = value_type>
  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    try {
      return static_cast<T*>(::operator new(bytes));
    } catch (const std::bad_alloc&) {
      if (!zeph::on_this_threads_stack(this)) throw;
      // Inside a catch the program's operator new serves the memory reserve (base/program_allocator.h).
      return static_cast<T*>(::operator new(bytes));
    }
  }
  template <class T = value_type>
  void deallocate(T* p, std::size_t) noexcept {
    ::operator delete(p);
  }

  friend constexpr bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

}  // namespace std

#endif  // ZEPH_BASE_JSON_ALLOCATOR_H

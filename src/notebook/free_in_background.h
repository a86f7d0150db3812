// Freeing what a request cut from a store, away from the request: a list far over its cap (a file from elsewhere)
// loses tens of thousands of records at once, and freeing them costs more than choosing them and writing the rest.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <memory>
#include <utility>
#include <vector>

namespace zeph {

// Hands the container to the data-parallel pool, which frees it when a worker is free; small ones are freed here.
template <class T>
void free_in_background(std::vector<T>&& evicted) {
  if (evicted.size() < 1024) {
    std::vector<T>().swap(evicted);
    return;
  }
  auto held = std::make_shared<std::vector<T>>(std::move(evicted));
  tbb::this_task_arena::enqueue([held] { std::vector<T>().swap(*held); });
}

}  // namespace zeph

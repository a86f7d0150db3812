// Bars that dataset snapshots share. Copying is a pointer copy; the first change made through a holder that shares
// its rows copies them first, so a published snapshot never sees a write and a new snapshot with other columns or
// costs costs nothing in bars. Reading has the shape of a const std::vector<Bar>; only explicit writes detach.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/bar.h"

namespace zeph {

class SharedBars {
 public:
  using value_type = Bar;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Bar&;
  using const_reference = const Bar&;
  using const_iterator = const Bar*;
  using iterator = const Bar*;  // reading never detaches; writes go through the named calls below

  SharedBars() = default;
  SharedBars(std::vector<Bar> bars)  // NOLINT: takes a vector as it is
      : rows_(std::make_shared<std::vector<Bar>>(std::move(bars))) {}
  SharedBars(std::initializer_list<Bar> bars) : SharedBars(std::vector<Bar>(bars)) {}
  SharedBars& operator=(std::vector<Bar> bars) {
    rows_ = std::make_shared<std::vector<Bar>>(std::move(bars));
    return *this;
  }

  // ---- reading ----
  const std::vector<Bar>& vector() const { return rows_ ? *rows_ : empty_rows(); }
  operator const std::vector<Bar>&() const { return vector(); }  // NOLINT: where a vector is asked for
  std::span<const Bar> span() const { return vector(); }
  std::size_t size() const { return rows_ ? rows_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Bar* data() const { return vector().data(); }
  const Bar* begin() const { return data(); }
  const Bar* end() const { return data() + size(); }
  const Bar* cbegin() const { return begin(); }
  const Bar* cend() const { return end(); }
  const Bar& operator[](std::size_t i) const { return (*rows_)[i]; }
  const Bar& at(std::size_t i) const { return vector().at(i); }
  const Bar& front() const { return rows_->front(); }
  const Bar& back() const { return rows_->back(); }
  // True when `other` reads the very same rows (no copy was made between them).
  bool shares_rows_with(const SharedBars& other) const { return rows_ && rows_ == other.rows_; }

  // ---- writing: the rows are copied first when another holder shares them ----
  std::vector<Bar>& writable() {
    if (!rows_)
      rows_ = std::make_shared<std::vector<Bar>>();
    else if (rows_.use_count() != 1)
      rows_ = std::make_shared<std::vector<Bar>>(*rows_);
    return *rows_;
  }
  Bar& operator[](std::size_t i) { return writable()[i]; }
  Bar& front() { return writable().front(); }
  Bar& back() { return writable().back(); }
  void push_back(const Bar& b) { writable().push_back(b); }
  template <class... A>
  Bar& emplace_back(A&&... a) {
    return writable().emplace_back(std::forward<A>(a)...);
  }
  void reserve(std::size_t n) { writable().reserve(n); }
  void resize(std::size_t n) { writable().resize(n); }
  std::size_t capacity() const { return rows_ ? rows_->capacity() : 0; }
  void clear() { rows_.reset(); }

 private:
  static const std::vector<Bar>& empty_rows() {
    static const std::vector<Bar> none;
    return none;
  }
  std::shared_ptr<std::vector<Bar>> rows_;
};

}  // namespace zeph

// A growable list of moves that holds the moves of any chess position without a heap block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "chess/move.h"

namespace tamrik {

// Keeps up to kInlineCapacity moves in place (a position has at most 218 legal moves) and
// moves to the heap only beyond that, so generating moves allocates nothing.
class MoveVector {
 public:
  static constexpr uint32_t kInlineCapacity = 256;

  using value_type = Move;
  using iterator = Move*;
  using const_iterator = const Move*;

  MoveVector() = default;
  MoveVector(std::initializer_list<Move> moves) { assign(moves.begin(), moves.end()); }
  MoveVector(const MoveVector& other) { assign(other.begin(), other.end()); }
  // The member initializers have already set this list up as empty and in place, the state
  // TakeFrom expects.
  MoveVector(MoveVector&& other) noexcept { TakeFrom(other); }
  MoveVector& operator=(const MoveVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  MoveVector& operator=(MoveVector&& other) noexcept {
    // Without this test a self-move would free the list's own heap block before reading it.
    if (this != &other) {
      // Returns to the empty in-place array first, so data_ does not point into the freed block if
      // TakeFrom copies.
      heap_.reset();
      data_ = inline_.moves;
      capacity_ = kInlineCapacity;
      TakeFrom(other);
    }
    return *this;
  }
  ~MoveVector() = default;

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t capacity() const { return capacity_; }

  Move* data() { return data_; }
  const Move* data() const { return data_; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }

  Move& operator[](uint32_t i) { return data_[i]; }
  const Move& operator[](uint32_t i) const { return data_[i]; }
  Move& front() { return data_[0]; }
  const Move& front() const { return data_[0]; }
  Move& back() { return data_[size_ - 1]; }
  const Move& back() const { return data_[size_ - 1]; }

  // The move is taken by value, so pushing an element of this same list stays valid when Grow
  // frees the old block.
  void push_back(Move move) {
    if (size_ == capacity_) Grow(capacity_ * 2);
    data_[size_++] = move;
  }
  void emplace_back(Move move) { push_back(move); }
  // The list must not be empty: size_ is unsigned and would wrap.
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  void reserve(uint32_t capacity) {
    if (capacity > capacity_) Grow(capacity);
  }
  void resize(uint32_t size) {
    reserve(size);
    // Growing from 2 to 4 fills slots 2 and 3; when shrinking, the range is empty and nothing is
    // written.
    std::fill(data_ + std::min(size, size_), data_ + size, Move());
    size_ = size;
  }
  iterator erase(const_iterator first, const_iterator last) {
    Move* const at = data_ + (first - data_);
    std::copy(last, const_iterator(end()), at);
    size_ -= static_cast<uint32_t>(last - first);
    return at;
  }
  iterator erase(const_iterator position) { return erase(position, position + 1); }

  // Walks the range twice, once to count and once to copy, so single-pass iterators do not fit.
  // Clearing size_ first means that Grow copies no old entries.
  template <typename It>
  void assign(It first, It last) {
    size_ = 0;
    reserve(static_cast<uint32_t>(std::distance(first, last)));
    for (; first != last; ++first) data_[size_++] = *first;
  }

  friend bool operator==(const MoveVector& a, const MoveVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The capacity must be at least size_. Entries are copied before heap_ is replaced, since data_
  // may point into the block that the assignment frees.
  void Grow(uint32_t capacity) {
    auto bigger = std::make_unique_for_overwrite<Move[]>(capacity);
    std::copy(begin(), end(), bigger.get());
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }
  // Expects this list to be in place. A heap block changes owner; in-place moves have to be
  // copied, and they fit without allocating, which the noexcept callers rely on.
  void TakeFrom(MoveVector& other) {
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      data_ = heap_.get();
      capacity_ = other.capacity_;
      size_ = other.size_;
      other.data_ = other.inline_.moves;
      other.capacity_ = kInlineCapacity;
    } else {
      assign(other.begin(), other.end());
    }
    other.size_ = 0;
  }

  // Left uninitialised: only the first size_ entries are ever read.
  union InlineMoves {
    // Move has a default value, so a plain array member would write all 256 entries on each
    // construction; this empty constructor skips that.
    InlineMoves() {}
    Move moves[kInlineCapacity];
  };

  InlineMoves inline_;
  std::unique_ptr<Move[]> heap_;
  // Points into the object itself while in place, so memberwise copying would leave it aimed at
  // another list's array.
  Move* data_ = inline_.moves;
  uint32_t size_ = 0;
  uint32_t capacity_ = kInlineCapacity;
};

}  // namespace tamrik

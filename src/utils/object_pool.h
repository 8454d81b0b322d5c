// A locked free list of objects that are costly to make, handed from one user to the next.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace tamrik {

// An object made for every batch and thrown away after it would cost an allocation of its
// whole size each time; kept here, it lives as long as the pool and stays warm in cache.
template <typename T>
class ObjectPool {
 public:
  // The object handed back last, or a new value-initialised one.
  std::unique_ptr<T> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<T> object = std::move(free_.back());
        free_.pop_back();
        return object;
      }
    }
    return std::make_unique<T>();
  }

  void Give(std::unique_ptr<T> object) {
    std::lock_guard lock(mutex_);
    try {
      free_.push_back(std::move(object));
    } catch (const std::bad_alloc&) {
      // Called from destructors: without room in the list the object is freed instead.
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;  // guarded by mutex_
};

}  // namespace tamrik

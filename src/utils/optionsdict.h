// Option descriptors and the typed dictionaries that hold option values.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "utils/exception.h"

namespace tamrik {

// The constant record of one option. Its key, unique among all descriptors, is its identity:
// several modes may define options with the same flag or UCI name.
class OptionDescriptor {
 public:
  OptionDescriptor(std::string flag_name, std::string uci_name, std::string help_text,
                   char flag_letter = '\0');
  OptionDescriptor(const OptionDescriptor&) = delete;
  OptionDescriptor& operator=(const OptionDescriptor&) = delete;

  const std::string& flag_name() const { return flag_name_; }
  const std::string& uci_name() const { return uci_name_; }
  const std::string& help_text() const { return help_text_; }
  char flag_letter() const { return flag_letter_; }
  const std::string& key() const { return key_; }

 private:
  const std::string flag_name_;
  const std::string uci_name_;
  const std::string help_text_;
  const char flag_letter_;
  const std::string key_;
};

// Typed option values (bool, int, float, text) with a parent to fall back on and named
// sub-dictionaries. Every value carries a was-read mark so that unused settings can be rejected.
// Reads may run on several threads at once: the marks are atomic.
class OptionsDict {
 public:
  explicit OptionsDict(const OptionsDict* parent = nullptr) : parent_(parent) {}
  OptionsDict(const OptionsDict& other);
  OptionsDict& operator=(const OptionsDict& other);

  template <typename T>
  T Read(const OptionDescriptor& option) const {
    return ReadKey<T>(option.key());
  }

  // The value of the first dictionary of the parent chain that holds the key.
  template <typename T>
  T ReadKey(const std::string& key) const {
    for (const OptionsDict* dict = this; dict != nullptr; dict = dict->parent_) {
      if (const Entry<T>* entry = dict->Find<T>(key)) return entry->Get();
    }
    throw Exception("Key [" + key + "] was not set in options.");
  }

  template <typename T>
  T ReadOr(const std::string& key, const T& fallback) const {
    for (const OptionsDict* dict = this; dict != nullptr; dict = dict->parent_) {
      if (const Entry<T>* entry = dict->Find<T>(key)) return entry->Get();
    }
    return fallback;
  }

  // ReadOr for a float setting of an option text, which writes whole numbers without a point:
  // a dictionary of the chain that holds no float for the key gives its int, converted.
  float ReadFloatOr(const std::string& key, float fallback) const {
    for (const OptionsDict* dict = this; dict != nullptr; dict = dict->parent_) {
      if (const Entry<float>* entry = dict->Find<float>(key)) return entry->Get();
      if (const Entry<int>* entry = dict->Find<int>(key)) return static_cast<float>(entry->Get());
    }
    return fallback;
  }

  template <typename T>
  void Store(const std::string& key, const T& value) {
    Entry<T>& entry = Map<T>()[key];
    entry.value = value;
    entry.read.store(false, std::memory_order_relaxed);
  }

  template <typename T>
  void Store(const OptionDescriptor& option, const T& value) {
    Store<T>(option.key(), value);
  }

  // A writable reference to the value in this dictionary, created empty when absent; counts as
  // a read. Stays valid while the dictionary lives.
  template <typename T>
  T& ValueRef(const OptionDescriptor& option) {
    Entry<T>& entry = Map<T>()[option.key()];
    entry.MarkRead();
    return entry.value;
  }

  OptionsDict& CreateSubdictionary(const std::string& name);
  const OptionsDict& FindSubdictionary(const std::string& name) const;
  OptionsDict& MutableSubdictionary(const std::string& name);
  bool ContainsSubdictionary(const std::string& name) const;
  std::vector<std::string> SubdictionaryNames() const;
  // The first of "[0]", "[1]", ... that names no sub-dictionary.
  std::string FreeSubdictionaryName() const;

  // Every value this dictionary sees, its own and its parents', in a new dictionary without
  // parent or sub-dictionaries: later changes to the originals do not reach it.
  OptionsDict Snapshot() const;

  // Throws for the first value of this dictionary or its sub-dictionaries that was never read.
  void VerifyAllRead(const std::string& prefix) const;
  // Counts every value of this dictionary and its sub-dictionaries as read: for settings that a
  // component ignores on purpose, after it has said so.
  void MarkAllRead() const;

  // Parses an option text ("a=1,b(c='x')") into this dictionary; its values stay unread.
  void MergeFromText(const std::string& text);

 private:
  template <typename T>
  struct Entry {
    Entry() = default;
    Entry(const Entry& other)
        : read(other.read.load(std::memory_order_relaxed)), value(other.value) {}
    Entry& operator=(const Entry& other) {
      read.store(other.read.load(std::memory_order_relaxed), std::memory_order_relaxed);
      value = other.value;
      return *this;
    }
    // Checking first keeps concurrent readers from writing one shared cache line over and over.
    void MarkRead() const {
      if (!read.load(std::memory_order_relaxed)) read.store(true, std::memory_order_relaxed);
    }
    T Get() const {
      MarkRead();
      return value;
    }

    mutable std::atomic<bool> read{false};
    T value{};
  };

  template <typename T>
  using ValueMap = std::unordered_map<std::string, Entry<T>>;

  template <typename T>
  ValueMap<T>& Map() {
    if constexpr (std::is_same_v<T, bool>) {
      return bools_;
    } else if constexpr (std::is_same_v<T, int>) {
      return ints_;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return strings_;
    } else {
      static_assert(std::is_same_v<T, float>, "options hold bool, int, float or text");
      return floats_;
    }
  }

  template <typename T>
  const ValueMap<T>& Map() const {
    return const_cast<OptionsDict*>(this)->Map<T>();
  }

  template <typename T>
  const Entry<T>* Find(const std::string& key) const {
    const ValueMap<T>& map = Map<T>();
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }

  void CopyFrom(const OptionsDict& other);

  ValueMap<bool> bools_;
  ValueMap<int> ints_;
  ValueMap<std::string> strings_;
  ValueMap<float> floats_;
  const OptionsDict* parent_ = nullptr;
  std::map<std::string, OptionsDict> subdicts_;
};

}  // namespace tamrik

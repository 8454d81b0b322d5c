/*
 * Implements copying, flattening, sub-dictionaries and the unread-value check of the option
 * dictionaries. A sub-dictionary is stored by value in its parent's map and is created with a
 * pointer back to that parent, so the parent must stay at its address while the child is used, and
 * copying has to build new links. VerifyAllRead tests the marks that reads leave behind, so it
 * belongs after them.
 */
#include "utils/optionsdict.h"

#include "utils/optionstextparser.h"

namespace tamrik {
namespace {

// Constant-initialised, so descriptors defined statically in any file may take keys from it.
std::atomic<uint64_t> next_descriptor_key{0};

template <typename Map>
void VerifyMapRead(const Map& map, const char* type_name, const std::string& path) {
  // The maps are unordered: with several unread keys of one type, which one is named is
  // unspecified.
  for (const auto& [key, entry] : map) {
    if (!entry.read.load(std::memory_order_relaxed)) {
      throw Exception(std::string("Unknown ") + type_name + " option: " + path + key);
    }
  }
}

}  // namespace

// The key is a counter value in decimal. fetch_add gives each descriptor its own number even if
// threads construct them at once; relaxed order is enough because only uniqueness matters.
OptionDescriptor::OptionDescriptor(std::string flag_name, std::string uci_name,
                                   std::string help_text, char flag_letter)
    : flag_name_(std::move(flag_name)),
      uci_name_(std::move(uci_name)),
      help_text_(std::move(help_text)),
      flag_letter_(flag_letter),
      key_(std::to_string(next_descriptor_key.fetch_add(1, std::memory_order_relaxed))) {}

OptionsDict::OptionsDict(const OptionsDict& other) : parent_(other.parent_) { CopyFrom(other); }

OptionsDict& OptionsDict::operator=(const OptionsDict& other) {
  if (&other == this) return *this;
  parent_ = other.parent_;
  CopyFrom(other);
  return *this;
}

void OptionsDict::CopyFrom(const OptionsDict& other) {
  // The copied sub-dictionaries fall back to this copy. They are built aside first, so that
  // `other` may itself be one of this dictionary's sub-dictionaries.
  std::map<std::string, OptionsDict> subdicts;
  for (const auto& [name, subdict] : other.subdicts_) {
    // The new node's address becomes the parent of the next level down. Moving the finished map
    // keeps its nodes in place, so those links stay valid.
    subdicts.try_emplace(name, this).first->second.CopyFrom(subdict);
  }
  bools_ = other.bools_;
  ints_ = other.ints_;
  strings_ = other.strings_;
  floats_ = other.floats_;
  // Must come last: it frees the old sub-dictionaries, and `other` may be one of them.
  subdicts_ = std::move(subdicts);
}

OptionsDict OptionsDict::Snapshot() const {
  std::vector<const OptionsDict*> chain;
  for (const OptionsDict* dict = this; dict != nullptr; dict = dict->parent_) chain.push_back(dict);
  OptionsDict result;
  // The farthest ancestor first, so that nearer values overwrite the ones they shadow.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Assigning an entry copies its was-read mark along with the value.
    for (const auto& [key, entry] : (*it)->bools_) result.bools_[key] = entry;
    for (const auto& [key, entry] : (*it)->ints_) result.ints_[key] = entry;
    for (const auto& [key, entry] : (*it)->strings_) result.strings_[key] = entry;
    for (const auto& [key, entry] : (*it)->floats_) result.floats_[key] = entry;
  }
  return result;
}

OptionsDict& OptionsDict::CreateSubdictionary(const std::string& name) {
  // try_emplace leaves an existing sub-dictionary untouched, so a duplicate name throws without
  // changing anything. Later insertions do not move map nodes, so the returned reference survives
  // them.
  const auto [it, inserted] = subdicts_.try_emplace(name, this);
  if (!inserted) throw Exception("Subdictionary already exists: " + name);
  return it->second;
}

const OptionsDict& OptionsDict::FindSubdictionary(const std::string& name) const {
  const auto it = subdicts_.find(name);
  if (it == subdicts_.end()) throw Exception("Subdictionary not found: " + name);
  return it->second;
}

OptionsDict& OptionsDict::MutableSubdictionary(const std::string& name) {
  return const_cast<OptionsDict&>(FindSubdictionary(name));
}

bool OptionsDict::ContainsSubdictionary(const std::string& name) const {
  return subdicts_.contains(name);
}

std::vector<std::string> OptionsDict::SubdictionaryNames() const {
  std::vector<std::string> names;
  names.reserve(subdicts_.size());
  for (const auto& [name, subdict] : subdicts_) names.push_back(name);
  return names;
}

std::string OptionsDict::FreeSubdictionaryName() const {
  for (size_t i = 0;; ++i) {
    std::string name = "[";
    name += std::to_string(i) + "]";
    if (!ContainsSubdictionary(name)) return name;
  }
}

// Types are checked in a fixed order, and this dictionary before its children. With prefix
// "demux", the child "[0]" is checked under "demux.[0]".
void OptionsDict::VerifyAllRead(const std::string& prefix) const {
  const std::string path = prefix.empty() ? "" : prefix + ".";
  VerifyMapRead(bools_, "boolean", path);
  VerifyMapRead(ints_, "integer", path);
  VerifyMapRead(floats_, "floating point", path);
  VerifyMapRead(strings_, "string", path);
  for (const auto& [name, subdict] : subdicts_) subdict.VerifyAllRead(path + name);
}

void OptionsDict::MarkAllRead() const {
  const auto mark = [](const auto& map) {
    for (const auto& [key, entry] : map) entry.MarkRead();
  };
  mark(bools_);
  mark(ints_);
  mark(floats_);
  mark(strings_);
  for (const auto& [name, subdict] : subdicts_) subdict.MarkAllRead();
}

void OptionsDict::MergeFromText(const std::string& text) { OptionsTextParser(text).Parse(*this); }

}  // namespace tamrik

/*
 * Turns an option text into typed entries and nested sub-dictionaries of an OptionsDict, looking
 * one token ahead. NextToken leaves the token's kind in kind_ and its payload in the matching
 * value field; ParseEntries and StoreValue branch on that kind and advance past what they use. The
 * first error throws out of the whole descent, and entries stored before it are not taken back.
 */
#include "utils/optionstextparser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tamrik {
namespace {

// strchr also finds the terminator of its set, so without the first test a NUL byte in the text
// would count as white space.
bool IsWhiteSpace(char c) { return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

}  // namespace

void OptionsTextParser::Parse(OptionsDict& dict) {
  position_ = 0;
  NextToken();
  ParseEntries(dict, 0);
  // ParseEntries just returns at a token that cannot begin an entry, so leftovers are caught here:
  // "a=1)" fails at offset 3.
  Expect(kEnd);
}

void OptionsTextParser::Fail(size_t offset, const std::string& reason) const {
  throw Exception("Unable to parse config at offset " + std::to_string(offset) + ": " + text_ +
                  " (" + reason + ")");
}

void OptionsTextParser::NextToken() {
  while (position_ < text_.size() && IsWhiteSpace(text_[position_])) ++position_;
  token_start_ = position_;
  if (position_ == text_.size()) {
    kind_ = kEnd;
    return;
  }
  const char c = text_[position_];
  switch (c) {
    case ',':
      kind_ = kSeparator;
      ++position_;
      return;
    case '(':
      kind_ = kOpenGroup;
      ++position_;
      return;
    case ')':
      kind_ = kCloseGroup;
      ++position_;
      return;
    case '=':
      kind_ = kAssignment;
      ++position_;
      return;
    default:
      break;
  }
  // A plus sign cannot start a number, though ReadNumber takes one further in, as in "1e+3".
  if (IsOneOf(c, "0123456789-.")) {
    ReadNumber();
  } else if (c == '\'' || c == '"') {
    // There are no escapes; the other quote character is plain content, so "it's" works in double
    // quotes.
    const size_t close = text_.find(c, position_ + 1);
    if (close == std::string::npos) Fail(text_.size(), "String is not closed at end of line");
    text_value_ = text_.substr(position_ + 1, close - position_ - 1);
    position_ = close + 1;
    kind_ = kString;
  } else if (IsAsciiAlnum(c) || c == '/') {
    const size_t begin = position_;
    while (position_ < text_.size() &&
           (IsAsciiAlnum(text_[position_]) || IsOneOf(text_[position_], "_-./"))) {
      ++position_;
    }
    text_value_ = text_.substr(begin, position_ - begin);
    kind_ = kIdentifier;
  } else {
    Fail(token_start_, "Unable to parse token");
  }
}

void OptionsTextParser::ReadNumber() {
  const size_t begin = position_;
  while (position_ < text_.size() && IsOneOf(text_[position_], "+-1234567890.eExX")) {
    ++position_;
  }
  // The conversions read the longest number at the front of the taken text and ignore the rest.
  const std::string taken = text_.substr(begin, position_ - begin);
  const bool is_float = taken.find_first_of(".eE") != std::string::npos;
  char* end = nullptr;
  // The conversions set errno only on failure, so a stale ERANGE would reject a good number.
  errno = 0;
  if (is_float) {
    const float value = std::strtof(taken.c_str(), &end);
    if (end == taken.c_str() || errno == ERANGE) Fail(token_start_, "Unable to parse number");
    float_value_ = value;
    kind_ = kFloat;
  } else {
    const long long value = std::strtoll(taken.c_str(), &end, 10);
    // An unmoved end means no digits were read, as for "-". The int limits are checked before
    // narrowing, so 2147483648 is refused, not wrapped.
    if (end == taken.c_str() || errno == ERANGE || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max()) {
      Fail(token_start_, "Unable to parse number");
    }
    int_value_ = static_cast<int>(value);
    kind_ = kInt;
  }
}

void OptionsTextParser::Expect(TokenKind kind) const {
  if (kind_ != kind) Fail(token_start_, "Expected token #" + std::to_string(kind));
}

void OptionsTextParser::ParseEntries(OptionsDict& dict, int depth) {
  while (true) {
    std::string key;
    if (kind_ == kOpenGroup) {
      key = dict.FreeSubdictionaryName();
    } else if (kind_ == kString || kind_ == kIdentifier) {
      key = text_value_;
      // The key is copied first because the next token may overwrite text_value_.
      NextToken();
    } else {
      // Also reached after a trailing comma, which makes "a=1," valid.
      return;
    }
    if (kind_ == kAssignment) {
      NextToken();
      StoreValue(dict, key);
    } else {
      // The top level has depth 0, so 64 nested groups pass and the 65th fails before its
      // sub-dictionary is created.
      if (kind_ == kOpenGroup && depth >= kMaxNesting) Fail(token_start_, "Nesting too deep");
      // A bare name without a group still creates an empty sub-dictionary.
      OptionsDict& subdict = dict.CreateSubdictionary(key);
      if (kind_ == kOpenGroup) {
        NextToken();
        ParseEntries(subdict, depth + 1);
        Expect(kCloseGroup);
        NextToken();
      }
    }
    if (kind_ != kSeparator) return;
    NextToken();
  }
}

void OptionsTextParser::StoreValue(OptionsDict& dict, const std::string& key) {
  switch (kind_) {
    case kInt:
      dict.Store<int>(key, int_value_);
      break;
    case kFloat:
      dict.Store<float>(key, float_value_);
      break;
    case kString:
      dict.Store<std::string>(key, text_value_);
      break;
    case kIdentifier:
      // Only the unquoted words become bools; 'true' in quotes arrives as kString and stays text.
      if (text_value_ == "true") {
        dict.Store<bool>(key, true);
      } else if (text_value_ == "false") {
        dict.Store<bool>(key, false);
      } else {
        dict.Store<std::string>(key, text_value_);
      }
      break;
    default:
      Fail(token_start_, "Expected value");
  }
  NextToken();
}

}  // namespace tamrik

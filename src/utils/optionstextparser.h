// The lexer and recursive-descent parser of option texts such as "a=1,b(c='x'),(d=2.5)".
#pragma once

#include <cstddef>
#include <string>

#include "utils/optionsdict.h"

namespace tamrik {

class OptionsTextParser {
 public:
  // The kind numbers show up in error messages.
  enum TokenKind {
    kInt = 0,
    kFloat = 1,
    kString = 2,
    kIdentifier = 3,
    kOpenGroup = 4,
    kCloseGroup = 5,
    kSeparator = 6,
    kAssignment = 7,
    kEnd = 8,
  };

  // Groups deeper than this are refused rather than recursed into without bound.
  static constexpr int kMaxNesting = 64;

  explicit OptionsTextParser(const std::string& text) : text_(text) {}

  // Parses the whole text into `dict`; throws at the first error.
  void Parse(OptionsDict& dict);

 private:
  void NextToken();
  void Expect(TokenKind kind) const;
  void ParseEntries(OptionsDict& dict, int depth);
  void StoreValue(OptionsDict& dict, const std::string& key);
  void ReadNumber();
  [[noreturn]] void Fail(size_t offset, const std::string& reason) const;

  const std::string& text_;
  size_t position_ = 0;
  size_t token_start_ = 0;
  TokenKind kind_ = kEnd;
  int int_value_ = 0;
  float float_value_ = 0.0f;
  std::string text_value_;
};

}  // namespace tamrik

/*
 * Helpers that split, wrap, join, trim and compare text, and compose the program's version.
 * SplitBy keeps empty pieces, and WrapText relies on it to cut at newlines first and then at
 * spaces, whereas SplitWords skips runs of white space. Trimming and case folding work on single
 * ASCII bytes.
 */
#include "utils/strings.h"

#include <algorithm>
#include <sstream>

#include "build_info.h"

namespace tamrik {
namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// Bytes outside A to Z, including those of UTF-8 sequences, pass unchanged whatever the locale.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string> WrapText(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& paragraph : SplitBy(text, "\n")) {
    // Each paragraph starts its own line, so an empty one stays as an empty line.
    lines.emplace_back();
    for (const std::string& word : SplitBy(paragraph, " ")) {
      std::string& line = lines.back();
      if (!line.empty()) {
        // The 1 is the joining space: after 75 characters a word of 4 still fits, one of 5 moves
        // down. A word longer than 80 is never cut.
        if (line.size() + word.size() + 1 > 80) {
          lines.emplace_back();
        } else {
          line += ' ';
        }
      }
      // Not `line`, which dangles once emplace_back has reallocated the vector.
      lines.back() += word;
    }
  }
  return lines;
}

std::vector<std::string> SplitBy(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    // An empty separator would match at `start` for ever, so the text is returned whole. Splitting
    // "a,,b" at "," gives "a", "" and "b".
    const size_t pos = separator.empty() ? std::string::npos : text.find(separator, start);
    pieces.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return pieces;
    start = pos + separator.size();
  }
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

std::string JoinStrings(const std::vector<std::string>& elements, const std::string& separator) {
  std::string result;
  for (const std::string& element : elements) {
    if (!result.empty()) result += separator;
    result += element;
  }
  return result;
}

std::string TrimLeft(std::string text) {
  // For all-white text the search returns npos, which min turns into the full length.
  text.erase(0, std::min(text.find_first_not_of(kWhiteSpace), text.size()));
  return text;
}

std::string TrimRight(std::string text) {
  const size_t last = text.find_last_not_of(kWhiteSpace);
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

std::string TrimBoth(std::string text) { return TrimLeft(TrimRight(std::move(text))); }

void StripUtf8ByteOrderMark(std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string VersionText(int major, int minor, int patch, const std::string& postfix,
                        const std::string& build_id) {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!postfix.empty()) text += "-" + postfix;
  // For example 1, 2, 3 with postfix "rc" and build "abc" give "1.2.3-rc+abc".
  return text + "+" + build_id;
}

std::string ProgramVersionText() {
  return VersionText(build_info::kVersionMajor, build_info::kVersionMinor,
                     build_info::kVersionPatch, build_info::kVersionPostfix, build_info::kBuildId);
}

}  // namespace tamrik

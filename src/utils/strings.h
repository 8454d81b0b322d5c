// Text helpers shared by the option system, the UCI loop and the readers of files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrik {

// Lines of at most 80 characters (a longer single word keeps a line of its own); every line
// feed starts a new paragraph and runs of spaces between words are kept.
std::vector<std::string> WrapText(const std::string& text);

// The pieces between occurrences of `separator`, empty pieces included.
std::vector<std::string> SplitBy(const std::string& text, const std::string& separator);

// The white-space separated words.
std::vector<std::string> SplitWords(const std::string& text);

// Joins the elements; a separator goes in only after a non-empty result.
std::string JoinStrings(const std::vector<std::string>& elements, const std::string& separator);

std::string TrimLeft(std::string text);
std::string TrimRight(std::string text);
std::string TrimBoth(std::string text);

// Removes a UTF-8 byte-order mark (EF BB BF) from the start of the text, for the first line of a
// text file that a Windows tool saved; it is not part of the text.
void StripUtf8ByteOrderMark(std::string& text);

// ASCII-only case-insensitive equality.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// "major.minor.patch", then "-postfix" when there is one, then "+build".
std::string VersionText(int major, int minor, int patch, const std::string& postfix,
                        const std::string& build_id);

// The program's own version text.
std::string ProgramVersionText();

}  // namespace tamrik

/*
 * Turns flag, configuration file and "setoption" texts into typed option values and prints what
 * can be set. ApplyFlags splits an argument into context, name and value, finds the option and
 * lets its kind parse, check and store; SetFromUci goes by UCI name straight to ApplyUciValue.
 * Both write into values_, a dictionary nested in defaults_, while the help texts read defaults_
 * itself and so ignore what flags have changed. A value that an option does not accept leaves as
 * an exception, an argument that nobody takes as a false return. FormatHelpEntry builds the plain
 * help entry, which PrintMarkdownHelp cuts up again.
 */
#include "utils/optionsparser.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>

#include "utils/commandline.h"
#include "utils/configfile.h"
#include "utils/logging.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

// The complaint brings its own full stop: ("threads", "is out of range.") gives "Flag '--threads'
// is out of range."
std::string FlagMessage(const std::string& name, const std::string& complaint) {
  return "Flag '--" + name + "' " + complaint;
}

// The stream's default float format: six significant digits, no trailing zeros.
std::string StreamText(float value) {
  // 1e9f comes out as "1e+09" and 0.05f as "0.05"; std::to_string would print six decimals for
  // both.
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

// `format` must take exactly one double. The buffer holds 63 characters and longer text is cut;
// the largest float in "%f" needs 46, or 47 with a minus.
std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// The flag column of a help entry; an option without a flag name has none.
std::string HelpFlagText(const std::string& prefix, const std::string& name,
                         const std::string& suffix) {
  // The dashes are left out because FormatHelpEntry adds them; it also decides what stands in the
  // column when this is empty.
  return name.empty() ? "" : prefix + name + suffix;
}

// Replaces the last occurrence of `what`; returns where it was, or npos.
size_t ReplaceLast(std::string& text, const std::string& what, const std::string& with) {
  // Searched from the end because the caller passes a whole help entry, whose description may hold
  // the same word before the bracket line does.
  const size_t at = text.rfind(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return at;
}

void ReplaceAllFrom(std::string& text, size_t from, const std::string& what,
                    const std::string& with) {
  // The search goes on behind the inserted text; otherwise replacing "," by text that itself holds
  // a comma would never end.
  for (size_t at = text.find(what, from); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The parser.

bool OptionsParser::Option::TryLongFlag(const std::string&, const std::string&,
                                        OptionsDict&) const {
  // False means "not mine". Each kind overrides only the forms it takes, so the rest are refused
  // here.
  return false;
}

bool OptionsParser::Option::TryShortFlag(char, OptionsDict&) const { return false; }

// BoolOption does not override this, so a switch never takes the argument after its letter.
bool OptionsParser::Option::TryShortFlagValue(char, const std::string&, OptionsDict&) const {
  return false;
}

// values_ refers to a dictionary inside defaults_, so defaults_ has to be declared, and thereby
// constructed, first. A value missing in values_ is read from the defaults around it.
OptionsParser::OptionsParser() : values_(defaults_.CreateSubdictionary("values")) {}

// Compares addresses, not texts: a copy of a descriptor finds nothing. Option keeps only a
// reference, so a descriptor must outlive the parser.
OptionsParser::Option* OptionsParser::FindRegistered(const OptionDescriptor& descriptor) {
  for (const auto& option : options_) {
    if (&option->descriptor() == &descriptor) return option.get();
  }
  return nullptr;
}

// Has no effect for a descriptor that is not registered. Hiding only removes the option from the
// listings; flags and "setoption" still reach it.
void OptionsParser::MarkHidden(const OptionDescriptor& descriptor) {
  if (Option* option = FindRegistered(descriptor)) option->set_hidden(true);
}

// An empty text brings the descriptor's own wording back, since help_text() takes empty as "not
// given".
void OptionsParser::SetHelpText(const OptionDescriptor& descriptor, std::string text) {
  if (Option* option = FindRegistered(descriptor)) option->set_help_text(std::move(text));
}

// Contexts are dictionaries nested in values_, so a value that a context lacks comes from the
// default context and then from the defaults. An unknown name throws.
const OptionsDict& OptionsParser::ValuesFor(const std::string& context) const {
  return context.empty() ? values_ : values_.FindSubdictionary(context);
}

// Does not create a context either: it must exist before the first flag that names it is applied.
OptionsDict& OptionsParser::MutableValuesFor(const std::string& context) {
  return context.empty() ? values_ : values_.MutableSubdictionary(context);
}

// The match respects case, and the first registered option wins. "no-" matches for every kind, so
// the caller must still ask the option: "no-threads" finds an integer option, which then refuses
// it.
const OptionsParser::Option* OptionsParser::LookupLongFlag(const std::string& name) const {
  for (const auto& option : options_) {
    const std::string& flag = option->FlagName();
    // An empty flag name means the option has no long flag, so "--" and "--no-" find nothing.
    if (!flag.empty() && (name == flag || name == "no-" + flag)) return option.get();
  }
  return nullptr;
}

const OptionsParser::Option* OptionsParser::LookupUciName(const std::string& name) const {
  for (const auto& option : options_) {
    const std::string& uci_name = option->descriptor().uci_name();
    // An option without a UCI name has no UCI form, so "setoption" with no name finds nothing.
    if (!uci_name.empty() && EqualsIgnoreCase(uci_name, name)) return option.get();
  }
  return nullptr;
}

std::vector<std::string> OptionsParser::UciOptionLines() const {
  std::vector<std::string> lines;
  for (const auto& option : options_) {
    const std::string& uci_name = option->descriptor().uci_name();
    if (uci_name.empty() || option->hidden()) continue;
    lines.push_back("option name " + uci_name + " " + option->UciTypeText(values_));
  }
  return lines;
}

// The name is looked up before the context, so an unknown option is reported first. The kinds
// check before they store, so a rejected value leaves the old one in place.
void OptionsParser::SetFromUci(const std::string& name, const std::string& value,
                               const std::string& context) {
  const Option* option = LookupUciName(name);
  if (option == nullptr) throw Exception("Unknown option: " + name);
  option->ApplyUciValue(value, MutableValuesFor(context));
}

// The command line comes second so that its values overwrite the file's. When the file's arguments
// already return false, the command line is not looked at and flags_rejected_ keeps the file's
// result.
bool OptionsParser::ApplyAllFlags() {
  return ApplyFlags(ConfigFileReader::Arguments()) && ApplyFlags(CommandLineArgs::Arguments());
}

// Arguments take effect one by one, and those before a bad one stay applied. Exceptions for bad
// values pass through to the caller and do not set flags_rejected_.
bool OptionsParser::ApplyFlags(const std::vector<std::string>& args) {
  flags_rejected_ = false;
  const std::string help_hint = "For help run:\n  " + CommandLineArgs::ProgramPath() + " --help";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before the registered options, so none of them can claim "-h" or "--help". The false
    // return stops the mode, while flags_rejected_ stays false.
    if (arg == "-h" || arg == "--help") {
      PrintHelp();
      return false;
    }
    if (arg == "--help-md") {
      PrintMarkdownHelp();
      return false;
    }
    // Works only on what follows it: "--show-hidden --help" lists the hidden options, the reverse
    // order has printed before getting here.
    if (arg == "--show-hidden") {
      for (const auto& option : options_) option->set_hidden(false);
      continue;
    }
    // Has to come before the short form, because "--" alone is also two characters long and starts
    // with '-'.
    if (arg.starts_with("--")) {
      std::string name = arg.substr(2);
      std::string value;
      // Split at the first '=', so "--weights=a=b.pb" has the value "a=b.pb". This precedes the
      // search for a point, or the one in "b.pb" would be taken for a context. "--weights" and
      // "--weights=" both give an empty value.
      if (const size_t equals = name.find('='); equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
      }
      std::string context;
      // Only the first point separates: "a.b.c" is the flag "b.c" in context "a".
      if (const size_t dot = name.find('.'); dot != std::string::npos) {
        context = name.substr(0, dot);
        name = name.substr(dot + 1);
      }
      const Option* option = LookupLongFlag(name);
      // The context is fetched only once the flag is known, since an unknown context throws. A
      // flag that its option refuses gets the same message as one that does not exist.
      if (option == nullptr || !option->TryLongFlag(name, value, MutableValuesFor(context))) {
        CERR << "Unknown command line flag: " << arg << ".";
        CERR << help_hint;
        flags_rejected_ = true;
        return false;
      }
      continue;
    }
    if (arg.size() == 2 && arg[0] == '-') {
      // The next argument is offered whatever it looks like, even if it starts with dashes; after
      // the last one the offer is empty.
      const std::string value = i + 1 < args.size() ? args[i + 1] : "";
      bool consumed_value = false;
      if (!ApplyShortFlag(arg[1], value, consumed_value)) {
        CERR << "Unknown command line flag: " << arg << ".";
        CERR << help_hint;
        flags_rejected_ = true;
        return false;
      }
      // Skips the next argument only if the letter used it up; after a switch it is parsed on its
      // own.
      if (consumed_value) ++i;
      continue;
    }
    // Bare words, "-" and bundled letters such as "-ab" end here. The extra newline puts a blank
    // line before the hint.
    CERR << "Unknown command line argument: " << arg << ".\n";
    CERR << help_hint;
    flags_rejected_ = true;
    return false;
  }
  return true;
}

// Writes to the default context only, as a letter has no room for a context name. The first option
// that takes the letter ends the search.
bool OptionsParser::ApplyShortFlag(char letter, const std::string& value, bool& consumed_value) {
  OptionsDict& dict = MutableValuesFor("");
  for (const auto& option : options_) {
    if (option->TryShortFlag(letter, dict)) return true;
    if (option->TryShortFlagValue(letter, value, dict)) {
      // Set only on this path, so the caller must start it at false. An empty value counts as not
      // taken, because it may stand for a missing argument; a real empty argument is then left for
      // ApplyFlags, which rejects it.
      consumed_value = !value.empty();
      return true;
    }
  }
  return false;
}

void OptionsParser::PrintHelp() const {
  const std::string& path = CommandLineArgs::ProgramPath();
  std::string text = "Usage: " + path + " [<mode>] [flags...]\n";
  text += "\nAvailable modes. A help for a mode: " + path + " <mode> --help\n";
  for (const CommandLineArgs::Mode& mode : CommandLineArgs::Modes()) {
    std::string word = mode.word;
    // Only shorter words are padded: an unconditional resize would cut "backendbench", with its 12
    // letters, down to 10.
    if (word.size() < 10) word.resize(10, ' ');
    text += "  " + word + " " + mode.description + "\n";
  }
  text += "\nAllowed command line flags for current mode:\n";
  // Written by hand because "--help" is not a registered option.
  text += FormatHelpEntry('h', "help", "Show help and exit.", "", "");
  for (const auto& option : options_) {
    if (!option->hidden()) text += option->HelpEntry(defaults_);
  }
  const std::vector<std::string> contexts = values_.SubdictionaryNames();
  if (!contexts.empty()) {
    text += "\nFlags can be defined per context (one of: " + JoinStrings(contexts, ", ") +
            "), for example:\n";
    // back() on an empty vector is undefined, hence the check.
    const std::string last_flag = options_.empty() ? "" : options_.back()->FlagName();
    text += "       --" + contexts.front() + "." + last_flag + "=(value)\n";
  }
  std::cout << text << std::flush;
}

void OptionsParser::PrintMarkdownHelp() const {
  std::string text = "\n# Vardel options\n";
  text += "\n*Flag*|*UCI option*|Description\n---|---|------\n";
  text += "**--help**, **-h**||Show help and exit.\n";
  for (const auto& option : options_) {
    if (option->hidden()) continue;
    const OptionDescriptor& descriptor = option->descriptor();
    if (!descriptor.flag_name().empty()) text += "**--" + descriptor.flag_name() + "**";
    if (descriptor.flag_letter() != '\0') {
      text += std::string(", **-") + descriptor.flag_letter() + "**";
    }
    text += "|";
    if (!descriptor.uci_name().empty()) text += "**" + descriptor.uci_name() + "**";
    text += "|";
    // Only the description is escaped here; the default, the bounds and the choices below go
    // between backticks instead.
    text += EscapeMarkdown(option->help_text());
    // The default part is cut out of the plain help entry's bracket line.
    std::string entry = option->HelpEntry(defaults_);
    // The last match is the one in the bracket line, even if the description uses the word. An
    // empty default has no such part.
    const size_t start = entry.rfind("DEFAULT:");
    if (start != std::string::npos) {
      // 8 is the length of "DEFAULT:". Each replacement closes the backtick opened before it and
      // opens the next, so "2  MIN: 1" becomes "` 2  `<br/>*Minimum value:* ` 1"; the last
      // backtick is added after the cut.
      entry.replace(start, 8, "*Default value:* `");
      ReplaceLast(entry, "MIN:", "`<br/>*Minimum value:* `");
      ReplaceLast(entry, "MAX:", "`<br/>*Maximum value:* `");
      const size_t values = ReplaceLast(entry, "VALUES:", "`<br/>*Allowed values:* `");
      // Starts at the list of choices so that a comma earlier in the entry stays as it is: "p,q"
      // becomes "p`, `q".
      if (values != std::string::npos) ReplaceAllFrom(entry, values, ",", "`, `");
      // Drops the closing bracket and the two newlines that FormatHelpEntry puts after it.
      entry.resize(entry.rfind(']'));
      text += "<br/>" + entry.substr(start) + "`";
    }
    text += "\n";
  }
  std::cout << text << std::flush;
}

// ---------------------------------------------------------------------------------------------
// The option kinds.

bool BoolOption::ParseBool(const std::string& text) const {
  // Exact match only: "True", "1" and an empty text all throw.
  if (text == "true") return true;
  if (text == "false") return false;
  throw Exception(FlagMessage(FlagName(), "must be either 'true' or 'false'."));
}

void BoolOption::ApplyUciValue(const std::string& value, OptionsDict& dict) const {
  dict.Store<bool>(descriptor(), ParseBool(value));
}

std::string BoolOption::UciTypeText(const OptionsDict& dict) const {
  return std::string("type check default ") + (dict.Read<bool>(descriptor()) ? "true" : "false");
}

bool BoolOption::TryLongFlag(const std::string& flag, const std::string& value,
                             OptionsDict& dict) const {
  // The "no-" form ignores its value, so "--no-ponder=true" still stores false.
  if (flag == "no-" + FlagName()) {
    dict.Store<bool>(descriptor(), false);
    return true;
  }
  if (flag != FlagName()) return false;
  // Flag and "flag=" both mean true; the short circuit keeps the empty text away from ParseBool,
  // which would throw.
  dict.Store<bool>(descriptor(), value.empty() || ParseBool(value));
  return true;
}

bool BoolOption::TryShortFlag(char letter, OptionsDict& dict) const {
  if (!LetterMatches(letter)) return false;
  // Flips the value in force, which may be the default: with a default of true, one letter gives
  // false and a second one true again.
  dict.Store<bool>(descriptor(), !dict.Read<bool>(descriptor()));
  return true;
}

std::string BoolOption::HelpEntry(const OptionsDict& dict) const {
  return FormatHelpEntry(descriptor().flag_letter(), HelpFlagText("[no-]", FlagName(), ""),
                         help_text(), descriptor().uci_name(),
                         dict.Read<bool>(descriptor()) ? "true" : "false");
}

// Parses and range-checks; the format errors come before the range error.
int IntOption::ParseInt(const std::string& text) const {
  // Only an optional "-" and decimal digits: no "+", no blanks, no other base.
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  // Catches "", "-", "+4" and " 4". The length is tested first, before text[i] is read.
  if (i == text.size() || text[i] < '0' || text[i] > '9') {
    throw Exception(FlagMessage(FlagName(), "has an invalid format."));
  }
  // Growth stops once the value is far out of range, so any number of digits is safe.
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Below 2^40, about 1.1e12, one more digit gives at most about 1.1e13, which int64_t holds.
    // Beyond that the value stands still, already outside int, while `i` still moves over the
    // remaining digits.
    if (magnitude < int64_t{1} << 40) magnitude = magnitude * 10 + (text[i] - '0');
  }
  const int64_t value = negative ? -magnitude : magnitude;
  // Compared in 64 bits and before the trailing characters, so "99999999999a" is out of range
  // while "4a" has trailing characters.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    throw Exception(FlagMessage(FlagName(), "is out of range."));
  }
  // Comes before the option's own bounds: "0x10" stops after the 0 and is reported for its "x10",
  // not for being too small.
  if (i != text.size()) throw Exception(FlagMessage(FlagName(), "has trailing characters."));
  if (value < min_ || value > max_) {
    throw Exception(FlagMessage(FlagName(), "must be between " + std::to_string(min_) + " and " +
                                                std::to_string(max_) + "."));
  }
  return static_cast<int>(value);
}

void IntOption::ApplyUciValue(const std::string& value, OptionsDict& dict) const {
  dict.Store<int>(descriptor(), ParseInt(value));
}

std::string IntOption::UciTypeText(const OptionsDict& dict) const {
  return "type spin default " + std::to_string(dict.Read<int>(descriptor())) + " min " +
         std::to_string(min_) + " max " + std::to_string(max_);
}

bool IntOption::TryLongFlag(const std::string& flag, const std::string& value,
                            OptionsDict& dict) const {
  // Also refuses "no-threads", which LookupLongFlag hands over. A flag without a value reaches
  // ParseInt as "" and throws.
  if (flag != FlagName()) return false;
  dict.Store<int>(descriptor(), ParseInt(value));
  return true;
}

bool IntOption::TryShortFlagValue(char letter, const std::string& value, OptionsDict& dict) const {
  // Once the letter matches, a bad value throws; false would let ApplyShortFlag try further
  // options.
  if (!LetterMatches(letter)) return false;
  dict.Store<int>(descriptor(), ParseInt(value));
  return true;
}

std::string IntOption::HelpEntry(const OptionsDict& dict) const {
  const std::string min = std::to_string(min_);
  const std::string max = std::to_string(max_);
  return FormatHelpEntry(
      descriptor().flag_letter(), HelpFlagText("", FlagName(), "=" + min + ".." + max), help_text(),
      descriptor().uci_name(),
      std::to_string(dict.Read<int>(descriptor())) + "  MIN: " + min + "  MAX: " + max);
}

float FloatOption::ParseFloat(const std::string& text) const {
  // The standard conversion: leading blanks skipped, the longest number at the front taken.
  char* end = nullptr;
  // strtof sets errno on a range error but never clears it, so an old ERANGE would otherwise be
  // taken for this call's.
  errno = 0;
  const float value = std::strtof(text.c_str(), &end);
  // Nothing was read, as for "" or "x". Text after a number is ignored, so "2.5x" is 2.5, unlike
  // in ParseInt.
  if (end == text.c_str()) throw Exception("invalid value " + text);
  // Must precede the finiteness check, since "1e99" yields infinity and would be called invalid.
  // It also catches "1e-50", too small for a float.
  if (errno == ERANGE) throw Exception("out of range value " + text);
  // "nan" would pass every range check, and "inf" has no place in a setting either.
  if (!std::isfinite(value)) throw Exception("invalid value " + text);
  if (value < min_ || value > max_) {
    throw Exception(FlagMessage(
        FlagName(), "must be between " + StreamText(min_) + " and " + StreamText(max_) + "."));
  }
  return value;
}

void FloatOption::ApplyUciValue(const std::string& value, OptionsDict& dict) const {
  dict.Store<float>(descriptor(), ParseFloat(value));
}

std::string FloatOption::UciTypeText(const OptionsDict& dict) const {
  // UCI has no type for fractions, so the value goes out as a string: 3.5 becomes "3.500000".
  return "type string default " + Printf("%f", dict.Read<float>(descriptor()));
}

bool FloatOption::TryLongFlag(const std::string& flag, const std::string& value,
                              OptionsDict& dict) const {
  if (flag != FlagName()) return false;
  dict.Store<float>(descriptor(), ParseFloat(value));
  return true;
}

bool FloatOption::TryShortFlagValue(char letter, const std::string& value,
                                    OptionsDict& dict) const {
  if (!LetterMatches(letter)) return false;
  dict.Store<float>(descriptor(), ParseFloat(value));
  return true;
}

std::string FloatOption::HelpEntry(const OptionsDict& dict) const {
  // Two decimals are for the help only; the range error in ParseFloat prints its bounds with
  // StreamText.
  const std::string min = Printf("%.2f", min_);
  const std::string max = Printf("%.2f", max_);
  return FormatHelpEntry(
      descriptor().flag_letter(), HelpFlagText("", FlagName(), "=" + min + ".." + max), help_text(),
      descriptor().uci_name(),
      Printf("%.2f", dict.Read<float>(descriptor())) + "  MIN: " + min + "  MAX: " + max);
}

void StringOption::ApplyUciValue(const std::string& value, OptionsDict& dict) const {
  dict.Store<std::string>(descriptor(), value);
}

std::string StringOption::UciTypeText(const OptionsDict& dict) const {
  return "type string default " + dict.Read<std::string>(descriptor());
}

bool StringOption::TryLongFlag(const std::string& flag, const std::string& value,
                               OptionsDict& dict) const {
  if (flag != FlagName()) return false;
  // Any text is accepted, so "--weights" without a value stores an empty string.
  dict.Store<std::string>(descriptor(), value);
  return true;
}

bool StringOption::TryShortFlagValue(char letter, const std::string& value,
                                     OptionsDict& dict) const {
  if (!LetterMatches(letter)) return false;
  dict.Store<std::string>(descriptor(), value);
  return true;
}

std::string StringOption::HelpEntry(const OptionsDict& dict) const {
  return FormatHelpEntry(descriptor().flag_letter(), HelpFlagText("", FlagName(), "=STRING"),
                         help_text(), descriptor().uci_name(),
                         dict.Read<std::string>(descriptor()));
}

// Compares whole texts and respects case; the message lists the choices in the order in which they
// were registered.
void ChoiceOption::CheckChoice(const std::string& text) const {
  for (const std::string& choice : choices_) {
    if (text == choice) return;
  }
  std::string message = "must be one of the following values:";
  for (const std::string& choice : choices_) message += " " + choice;
  throw Exception(FlagMessage(FlagName(), message + "."));
}

void ChoiceOption::ApplyUciValue(const std::string& value, OptionsDict& dict) const {
  CheckChoice(value);
  dict.Store<std::string>(descriptor(), value);
}

std::string ChoiceOption::UciTypeText(const OptionsDict& dict) const {
  std::string text = "type combo default " + dict.Read<std::string>(descriptor());
  for (const std::string& choice : choices_) text += " var " + choice;
  return text;
}

bool ChoiceOption::TryLongFlag(const std::string& flag, const std::string& value,
                               OptionsDict& dict) const {
  if (flag != FlagName()) return false;
  // Goes through the "setoption" path so that flags get the same check before the store.
  ApplyUciValue(value, dict);
  return true;
}

bool ChoiceOption::TryShortFlagValue(char letter, const std::string& value,
                                     OptionsDict& dict) const {
  if (!LetterMatches(letter)) return false;
  ApplyUciValue(value, dict);
  return true;
}

std::string ChoiceOption::HelpEntry(const OptionsDict& dict) const {
  return FormatHelpEntry(
      descriptor().flag_letter(), HelpFlagText("", FlagName(), "=CHOICE"), help_text(),
      descriptor().uci_name(),
      dict.Read<std::string>(descriptor()) + "  VALUES: " + JoinStrings(choices_, ","));
}

// ---------------------------------------------------------------------------------------------
// Help texts.

std::string FormatHelpEntry(char letter, const std::string& flag_text,
                            const std::string& description, const std::string& uci_name,
                            const std::string& default_text) {
  const bool has_letter = letter != '\0';
  const std::string indent(15, ' ');
  // Two blanks, two characters for the letter and three for the separator make 7; with a flag
  // column of 8 the description starts at 15, the width of `indent`.
  std::string entry = "  ";
  entry += has_letter ? std::string("-") + letter : "  ";
  entry += has_letter && !flag_text.empty() ? ",  " : "   ";
  const std::string flag_column = !flag_text.empty() ? "--" + flag_text
                                  : has_letter       ? ""
                                                     : "(uci parameter)";
  entry += flag_column;
  const std::vector<std::string> lines = WrapText(description);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      entry += indent + lines[i] + "\n";
    } else if (flag_column.size() < 8) {
      entry += std::string(8 - flag_column.size(), ' ') + lines[i] + "\n";
    } else {
      entry += "\n" + indent + lines[i] + "\n";
    }
  }
  if (!uci_name.empty() || !default_text.empty()) {
    entry += indent + "[";
    // Whichever part comes last closes the bracket: "[UCI: X]", "[DEFAULT: 7]" or "[UCI: X
    // DEFAULT: 7]".
    if (!uci_name.empty()) entry += "UCI: " + uci_name + (default_text.empty() ? "]\n" : "  ");
    if (!default_text.empty()) entry += "DEFAULT: " + default_text + "]\n";
  }
  return entry + "\n";
}

std::string EscapeMarkdown(const std::string& text) {
  std::string escaped;
  // A single pass over the input, so the '&' of an inserted "&lt;" is not escaped a second time.
  for (const char c : text) {
    switch (c) {
      case '\n':
        escaped += "<br/>";
        break;
      // Dropped so that "\r\n" yields one "<br/>".
      case '\r':
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '~':
      case '#':
      case '*':
      case '_':
      case '\\':
      case '[':
      case ']':
      case '+':
      case '-':
      case '`':
      case '|':
      case ':':
        escaped += '\\';
        escaped += c;
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace tamrik

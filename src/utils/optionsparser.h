// A mode's registry of options: checks and stores their values from flags, the configuration
// file and "setoption", and prints the help texts and the UCI option list.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/optionsdict.h"

namespace tamrik {

class OptionsParser {
 public:
  // One registered option; its kind checks, stores and describes the values.
  class Option {
   public:
    explicit Option(const OptionDescriptor& descriptor) : descriptor_(descriptor) {}
    virtual ~Option() = default;

    // Checks `value` and stores it; throws for a value the option does not accept.
    virtual void ApplyUciValue(const std::string& value, OptionsDict& dict) const = 0;
    // The "type ... default ..." part of the UCI option line, from the value in `dict`.
    virtual std::string UciTypeText(const OptionsDict& dict) const = 0;
    // Whether the option takes "--flag[=value]"; when it does, the value is checked and stored.
    virtual bool TryLongFlag(const std::string& flag, const std::string& value,
                             OptionsDict& dict) const;
    // Whether the option takes "-x" alone.
    virtual bool TryShortFlag(char letter, OptionsDict& dict) const;
    // Whether the option takes "-x value".
    virtual bool TryShortFlagValue(char letter, const std::string& value, OptionsDict& dict) const;
    // The option's entry in the plain help, with the value in `dict` as its default.
    virtual std::string HelpEntry(const OptionsDict& dict) const = 0;

    const std::string& FlagName() const { return descriptor_.flag_name(); }
    const OptionDescriptor& descriptor() const { return descriptor_; }
    bool hidden() const { return hidden_; }
    void set_hidden(bool hidden) { hidden_ = hidden; }
    // The mode's own help text when it gave one, else the descriptor's.
    const std::string& help_text() const {
      return help_text_.empty() ? descriptor_.help_text() : help_text_;
    }
    void set_help_text(std::string text) { help_text_ = std::move(text); }

   protected:
    bool LetterMatches(char letter) const {
      return letter != '\0' && letter == descriptor_.flag_letter();
    }

   private:
    const OptionDescriptor& descriptor_;
    bool hidden_ = false;
    std::string help_text_;
  };

  OptionsParser();
  OptionsParser(const OptionsParser&) = delete;
  OptionsParser& operator=(const OptionsParser&) = delete;

  // Registers an option of kind `Kind` (BoolOption, IntOption, ...). Returns its entry in the
  // defaults, through which the caller assigns the default value.
  template <typename Kind, typename... Args>
  typename Kind::ValueType& AddOption(const OptionDescriptor& descriptor, Args&&... args) {
    options_.push_back(std::make_unique<Kind>(descriptor, std::forward<Args>(args)...));
    return defaults_.ValueRef<typename Kind::ValueType>(descriptor);
  }
  // The same for a kind with choices, so that they can be written as a braced list.
  template <typename Kind>
  typename Kind::ValueType& AddOption(const OptionDescriptor& descriptor,
                                      std::vector<std::string> choices) {
    options_.push_back(std::make_unique<Kind>(descriptor, std::move(choices)));
    return defaults_.ValueRef<typename Kind::ValueType>(descriptor);
  }

  void MarkHidden(const OptionDescriptor& descriptor);
  // Words a shared option's help differently in this mode only.
  void SetHelpText(const OptionDescriptor& descriptor, std::string text);

  // The registered defaults; a mode may store its own over them after registration.
  OptionsDict& defaults() { return defaults_; }

  // The current values: of the default context for an empty name, else of that context.
  const OptionsDict& ValuesFor(const std::string& context) const;
  OptionsDict& MutableValuesFor(const std::string& context);

  const Option* LookupLongFlag(const std::string& name) const;
  const Option* LookupUciName(const std::string& name) const;

  std::vector<std::string> UciOptionLines() const;
  void SetFromUci(const std::string& name, const std::string& value, const std::string& context);

  // The configuration file's arguments, then the command line's. False when the mode must not
  // run: help was printed, or an argument was not understood (see FlagsRejected).
  bool ApplyAllFlags();
  bool ApplyFlags(const std::vector<std::string>& args);
  // Whether the last ApplyFlags stopped at an argument that it did not understand (as opposed
  // to a help request), so that the program can end with a failure status.
  bool FlagsRejected() const { return flags_rejected_; }

  void PrintHelp() const;
  void PrintMarkdownHelp() const;

 private:
  bool ApplyShortFlag(char letter, const std::string& value, bool& consumed_value);
  // The entry registered for this very descriptor (not a namesake), or null.
  Option* FindRegistered(const OptionDescriptor& descriptor);

  std::vector<std::unique_ptr<Option>> options_;
  OptionsDict defaults_;
  OptionsDict& values_;
  bool flags_rejected_ = false;
};

class BoolOption : public OptionsParser::Option {
 public:
  using ValueType = bool;
  using Option::Option;

  void ApplyUciValue(const std::string& value, OptionsDict& dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  bool TryLongFlag(const std::string& flag, const std::string& value,
                   OptionsDict& dict) const override;
  bool TryShortFlag(char letter, OptionsDict& dict) const override;
  std::string HelpEntry(const OptionsDict& dict) const override;

 private:
  bool ParseBool(const std::string& text) const;
};

class IntOption : public OptionsParser::Option {
 public:
  using ValueType = int;
  IntOption(const OptionDescriptor& descriptor, int min, int max)
      : Option(descriptor), min_(min), max_(max) {}

  void ApplyUciValue(const std::string& value, OptionsDict& dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  bool TryLongFlag(const std::string& flag, const std::string& value,
                   OptionsDict& dict) const override;
  bool TryShortFlagValue(char letter, const std::string& value, OptionsDict& dict) const override;
  std::string HelpEntry(const OptionsDict& dict) const override;

 private:
  int ParseInt(const std::string& text) const;

  const int min_;
  const int max_;
};

class FloatOption : public OptionsParser::Option {
 public:
  using ValueType = float;
  FloatOption(const OptionDescriptor& descriptor, float min, float max)
      : Option(descriptor), min_(min), max_(max) {}

  void ApplyUciValue(const std::string& value, OptionsDict& dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  bool TryLongFlag(const std::string& flag, const std::string& value,
                   OptionsDict& dict) const override;
  bool TryShortFlagValue(char letter, const std::string& value, OptionsDict& dict) const override;
  std::string HelpEntry(const OptionsDict& dict) const override;

 private:
  float ParseFloat(const std::string& text) const;

  const float min_;
  const float max_;
};

class StringOption : public OptionsParser::Option {
 public:
  using ValueType = std::string;
  using Option::Option;

  void ApplyUciValue(const std::string& value, OptionsDict& dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  bool TryLongFlag(const std::string& flag, const std::string& value,
                   OptionsDict& dict) const override;
  bool TryShortFlagValue(char letter, const std::string& value, OptionsDict& dict) const override;
  std::string HelpEntry(const OptionsDict& dict) const override;
};

class ChoiceOption : public OptionsParser::Option {
 public:
  using ValueType = std::string;
  ChoiceOption(const OptionDescriptor& descriptor, std::vector<std::string> choices)
      : Option(descriptor), choices_(std::move(choices)) {}

  void ApplyUciValue(const std::string& value, OptionsDict& dict) const override;
  std::string UciTypeText(const OptionsDict& dict) const override;
  bool TryLongFlag(const std::string& flag, const std::string& value,
                   OptionsDict& dict) const override;
  bool TryShortFlagValue(char letter, const std::string& value, OptionsDict& dict) const override;
  std::string HelpEntry(const OptionsDict& dict) const override;

 private:
  void CheckChoice(const std::string& text) const;

  const std::vector<std::string> choices_;
};

// One entry of the plain help: the flag columns, the wrapped description and the bracket line.
std::string FormatHelpEntry(char letter, const std::string& flag_text,
                            const std::string& description, const std::string& uci_name,
                            const std::string& default_text);

// The text with the characters that Markdown would read as markup escaped.
std::string EscapeMarkdown(const std::string& text);

}  // namespace tamrik

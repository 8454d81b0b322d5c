/*
 * Checks the option text parser through OptionsDict::MergeFromText by comparing whole results as
 * strings. Parse runs a text and returns either the dictionary rendered by Describe or the error
 * message, so a single table covers both outcomes, with ParseError building the expected messages.
 * Separate tests cover what a text comparison cannot show: state left after an error, unread
 * values, merging and the nesting limit.
 */
#include "utils/optionstextparser.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tamrik {
namespace {

// A dictionary written out as "key:type=value" entries, then its sub-dictionaries in braces, so
// that a whole parse result compares as one text. Reads go through the parent chain, so a
// sub-dictionary also shows what it inherits.
std::string Describe(const OptionsDict& dict, const std::vector<std::string>& keys) {
  std::vector<std::string> parts;
  for (const std::string& key : keys) {
    std::ostringstream out;
    // A stored true shows up against the default false, and a stored false against the default
    // true. A missing key returns both defaults, so neither half holds and nothing is printed.
    if (dict.ReadOr<bool>(key, false) || !dict.ReadOr<bool>(key, true)) {
      parts.push_back(key + ":bool=" + (dict.ReadKey<bool>(key) ? "true" : "false"));
    }
    // Two different defaults reveal whether a value exists: a missing key gives 1 and 2, while a
    // stored value gives the same result twice. One default would not do, since a stored 1 would
    // look like a missing key.
    if (dict.ReadOr<int>(key, 1) == dict.ReadOr<int>(key, 2)) {
      parts.push_back(key + ":int=" + std::to_string(dict.ReadKey<int>(key)));
    }
    if (dict.ReadOr<float>(key, 1) == dict.ReadOr<float>(key, 2)) {
      // The stream prints 7.0 as "7", where std::to_string would give "7.000000".
      out << dict.ReadKey<float>(key);
      parts.push_back(key + ":float=" + out.str());
    }
    if (dict.ReadOr<std::string>(key, "1") == dict.ReadOr<std::string>(key, "2")) {
      parts.push_back(key + ":text=" + dict.ReadKey<std::string>(key));
    }
  }
  // Sub-dictionaries appear in the order SubdictionaryNames returns, not that of the text: for
  // "a(b(x=1),c),(x=2)" the table expects [0] ahead of a.
  for (const std::string& name : dict.SubdictionaryNames()) {
    parts.push_back(name + "{" + Describe(dict.FindSubdictionary(name), keys) + "}");
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

// Describe prints only these keys, so a table case with a new key must add it here or its value is
// silently left out of the result.
const std::vector<std::string> kKeys = {"a",    "threads", "batch_size", "minibatch", "name",
                                        "flag", "mode",    "backend",    "steepness", "b",
                                        "path", "x",       "k-2.v/w"};

std::string Parse(const std::string& text) {
  OptionsDict dict;
  try {
    dict.MergeFromText(text);
  } catch (const Exception& e) {
    // Whatever was stored before the error is dropped with the local dictionary; an error case
    // compares the message alone.
    return std::string("error: ") + e.what();
  }
  return Describe(dict, kKeys);
}

// Mirrors the wording of OptionsTextParser::Fail and has to change with it. The offset counts
// characters from the start of the text, and an error at the end of input carries the text's
// length, as 2 does for "a=".
std::string ParseError(const std::string& text, int offset, const std::string& reason) {
  return "error: Unable to parse config at offset " + std::to_string(offset) + ": " + text + " (" +
         reason + ")";
}

// The token numbers in the expected errors are TokenKind values, 5 for a closing parenthesis and 8
// for the end, so renumbering that enum breaks these cases. Repeating a key replaces a value of
// the same type but keeps one of another type beside it: "a=1,a=2" leaves 2, while "a=1,a=x"
// leaves both an int and a text.
TEST(OptionsTextParser, Table) {
  const struct {
    std::string text;
    std::string result;
  } kCases[] = {
      {"", ""},
      {"  \t\r\n ", ""},
      {"threads=4,batch_size=256", "threads:int=4 batch_size:int=256"},
      {"minibatch=2.5", "minibatch:float=2.5"},
      {"name='my net'", "name:text=my net"},
      {"name=\"my net\"", "name:text=my net"},
      {"name=\"it's\"", "name:text=it's"},
      {"name=''", "name:text="},
      {"flag=true", "flag:bool=true"},
      {"flag=false", "flag:bool=false"},
      {"flag='true'", "flag:text=true"},
      {"mode=sequential", "mode:text=sequential"},
      {"path=/a/b.c", "path:text=/a/b.c"},
      {"'k-2.v/w'=1", "k-2.v/w:int=1"},
      {"k-2.v/w=1", "k-2.v/w:int=1"},
      {" a = 1 , b = -2 ", "a:int=1 b:int=-2"},
      {"a=1,", "a:int=1"},
      {"a=1,a=2", "a:int=2"},
      {"a=1,a=x", "a:int=1 a:text=x"},
      {"a=1e3", "a:float=1000"},
      {"a=.5", "a:float=0.5"},
      {"a=-.5E1", "a:float=-5"},
      // The longest number at the front counts; the rest of the number's characters go.
      {"a=1-2", "a:int=1"},
      {"a=0x10", "a:int=0"},
      {"a=1.5.6", "a:float=1.5"},
      {"a=2147483647,b=-2147483648", "a:int=2147483647 b:int=-2147483648"},
      {"(backend=blas),(backend=eigen)", "[0]{backend:text=blas} [1]{backend:text=eigen}"},
      {"blas,eigen", "blas{} eigen{}"},
      {"legacy(steepness=7.0)", "legacy{steepness:float=7}"},
      {"x(),y", "x{} y{}"},
      {"a(b(x=1),c),(x=2)", "[0]{x:int=2} a{b{x:int=1} c{}}"},
      {"=1", ParseError("=1", 0, "Expected token #8")},
      {"a=", ParseError("a=", 2, "Expected value")},
      {"a=(1)", ParseError("a=(1)", 2, "Expected value")},
      {"a=,b=1", ParseError("a=,b=1", 2, "Expected value")},
      {"a(b=1", ParseError("a(b=1", 5, "Expected token #5")},
      {"a=1)", ParseError("a=1)", 3, "Expected token #8")},
      {"a=1 b=2", ParseError("a=1 b=2", 4, "Expected token #8")},
      {"a='x", ParseError("a='x", 4, "String is not closed at end of line")},
      {"a=\"x'  ", ParseError("a=\"x'  ", 7, "String is not closed at end of line")},
      {"a=+5", ParseError("a=+5", 2, "Unable to parse token")},
      {"a=1;b=2", ParseError("a=1;b=2", 3, "Unable to parse token")},
      {"a=_x", ParseError("a=_x", 2, "Unable to parse token")},
      {"a=-", ParseError("a=-", 2, "Unable to parse number")},
      {"a=.", ParseError("a=.", 2, "Unable to parse number")},
      {"a=e5", "a:text=e5"},
      {"a=1e999", ParseError("a=1e999", 2, "Unable to parse number")},
      {"a=99999999999", ParseError("a=99999999999", 2, "Unable to parse number")},
      {"a=2147483648", ParseError("a=2147483648", 2, "Unable to parse number")},
      // Sub-dictionary errors come through as they are.
      {"a,a", "error: Subdictionary already exists: a"},
      {"(x=1),'[0]'", "error: Subdictionary already exists: [0]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Parse(c.text), c.result) << c.text;
}

TEST(OptionsTextParser, EntriesBeforeAnErrorStay) {
  OptionsDict dict;
  // The plus sign fails in the lexer right after the assignment, before StoreValue runs, so c
  // never gets a value while a and the finished group are already stored.
  EXPECT_THROW(dict.MergeFromText("a=1,sub(b=2),c=+"), Exception);
  EXPECT_EQ(dict.ReadKey<int>("a"), 1);
  EXPECT_EQ(dict.FindSubdictionary("sub").ReadKey<int>("b"), 2);
  EXPECT_EQ(dict.ReadOr<std::string>("c", "none"), "none");
}

TEST(OptionsTextParser, ValuesStayUnread) {
  OptionsDict dict;
  dict.MergeFromText("threads=2");
  // Parsing only stores and must not count as reading, or an option that nobody uses would pass
  // this check.
  EXPECT_THROW(dict.VerifyAllRead(""), Exception);
}

TEST(OptionsTextParser, MergesIntoExistingValues) {
  OptionsDict dict;
  dict.Store<int>("a", 1);
  dict.MergeFromText("b=2");
  EXPECT_EQ(Describe(dict, kKeys), "a:int=1 b:int=2");
}

TEST(OptionsTextParser, NestingIsCappedAtTheOffendingGroup) {
  const int limit = OptionsTextParser::kMaxNesting;
  // The innermost group is empty. The 64th parenthesis is checked at depth 63, just under the
  // limit.
  const std::string deepest_allowed = std::string(limit, '(') + std::string(limit, ')');
  // The prefix is enough to show a nameless group holding another one.
  EXPECT_EQ(Parse(deepest_allowed).substr(0, 5), "[0]{[");

  // The named group takes one level itself, hence one nameless group fewer to land exactly on the
  // limit.
  const std::string named = "a(" + std::string(limit - 1, '(') + "x=1" + std::string(limit, ')');
  EXPECT_EQ(Parse(named).find("error"), std::string::npos);

  const std::string too_deep = std::string(limit + 1, '(') + std::string(limit + 1, ')');
  // The parenthesis one past the limit is the 65th character, so its offset equals the limit, 64.
  EXPECT_EQ(Parse(too_deep), ParseError(too_deep, limit, "Nesting too deep"));

  // Far deeper than any stack would take by recursion.
  const std::string hostile = std::string(1000000, '(');
  OptionsDict dict;
  try {
    dict.MergeFromText(hostile);
    FAIL() << "no error";
  } catch (const Exception& e) {
    // The message repeats the million-character input, so only its two ends are compared; 37 is
    // the length of the expected prefix.
    EXPECT_EQ(std::string(e.what()).substr(0, 37), "Unable to parse config at offset 64: ");
    EXPECT_TRUE(std::string(e.what()).ends_with(" (Nesting too deep)"));
  }
}

}  // namespace
}  // namespace tamrik

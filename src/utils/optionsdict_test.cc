/*
 * Exercises the option dictionaries: fallback to parents, separate values per type, copies,
 * snapshots, the unread-value check and concurrent reads. Many tests use VerifyAllRead as a probe,
 * since its message names an entry that no read has marked yet. The order of reads and checks
 * within such a test therefore matters: each read changes what the next check reports.
 */
#include "utils/optionsdict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tamrik {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

// Keys are handed out at construction, so the tests compare or print key() and do not spell out a
// number.
const OptionDescriptor kThreads{"threads", "Threads", "Number of threads.", 't'};
const OptionDescriptor kWeights{"weights", "WeightsFile", "Weights file."};

TEST(OptionDescriptor, KeysAreUniqueEvenForEqualNames) {
  const OptionDescriptor other{"threads", "Threads", "Number of threads.", 't'};
  EXPECT_NE(other.key(), kThreads.key());
  EXPECT_NE(kWeights.key(), kThreads.key());
}

TEST(OptionsDict, ReadWalksTheParentChain) {
  OptionsDict defaults;
  defaults.Store<int>(kThreads, 2);
  defaults.Store<std::string>(kWeights, "default.pb");
  // Each CreateSubdictionary links the child to its creator, which gives the chain player, values,
  // defaults.
  OptionsDict& values = defaults.CreateSubdictionary("values");
  OptionsDict& player = values.CreateSubdictionary("player1");
  // Stored after the player was created, which makes no difference: the chain is walked at each
  // read, not when a child is made.
  values.Store<int>(kThreads, 4);
  player.Store<int>(kThreads, 8);

  EXPECT_EQ(player.Read<int>(kThreads), 8);
  EXPECT_EQ(values.Read<int>(kThreads), 4);
  EXPECT_EQ(defaults.Read<int>(kThreads), 2);
  // Neither the player nor values holds this key, so the lookup climbs two levels.
  EXPECT_EQ(player.Read<std::string>(kWeights), "default.pb");
}

TEST(OptionsDict, TypedMapsAreIndependent) {
  OptionsDict dict;
  // Both entries live under "k" at once because each type has a map of its own. For the same
  // reason the bool read below throws although the key exists for other types.
  dict.Store<float>("k", 1.5f);
  dict.Store<int>("k", 3);
  EXPECT_EQ(dict.ReadKey<int>("k"), 3);
  EXPECT_EQ(dict.ReadKey<float>("k"), 1.5f);
  EXPECT_THAT([&] { dict.ReadKey<bool>("k"); },
              ThrowsMessage<Exception>("Key [k] was not set in options."));
  EXPECT_THAT([&] { dict.Read<int>(kThreads); },
              ThrowsMessage<Exception>("Key [" + kThreads.key() + "] was not set in options."));
}

TEST(OptionsDict, StoreKeepsTheLastValueAndTouchesOnlyThisDictionary) {
  OptionsDict parent;
  OptionsDict child(&parent);
  child.Store<std::string>("k", "a");
  child.Store<std::string>("k", "b");
  EXPECT_EQ(child.ReadKey<std::string>("k"), "b");
  // Lookups go from child to parent and not the other way, so the parent does not see "b" and
  // returns the fallback.
  EXPECT_EQ(parent.ReadOr<std::string>("k", "none"), "none");
}

TEST(OptionsDict, ReadOrFallsBackAndMarksNothing) {
  OptionsDict parent;
  parent.Store<int>("present", 5);
  OptionsDict dict(&parent);
  // A fallback answer creates no entry, so there is nothing to mark.
  EXPECT_EQ(dict.ReadOr<int>("missing", 7), 7);
  EXPECT_EQ(dict.ReadOr<int>("present", 7), 5);
  // The read marked the parent's entry, where the value was found.
  EXPECT_NO_THROW(parent.VerifyAllRead(""));
}

TEST(OptionsDict, FloatSettingsOfOptionTextsTakeWholeNumbers) {
  OptionsDict parent;
  // Parsing stores 2 and 3 as ints and 0.5 as a float. The Store below adds a float under "both"
  // beside its int 3.
  parent.MergeFromText("whole=2,point=0.5,both=3");
  parent.Store<float>("both", 1.5f);
  OptionsDict dict(&parent);
  dict.MergeFromText("own=7");
  EXPECT_EQ(dict.ReadFloatOr("whole", 0.0f), 2.0f);
  EXPECT_EQ(dict.ReadFloatOr("point", 0.0f), 0.5f);
  EXPECT_EQ(dict.ReadFloatOr("both", 0.0f), 1.5f);  // a float of the same key comes first
  EXPECT_EQ(dict.ReadFloatOr("own", 0.0f), 7.0f);
  EXPECT_EQ(dict.ReadFloatOr("missing", 0.25f), 0.25f);
  // This check covers only "own", the one entry dict holds itself; ReadFloatOr marked its int when
  // converting it.
  EXPECT_NO_THROW(dict.VerifyAllRead("check"));
  // Only the int of "both" is left unread.
  EXPECT_THAT([&] { parent.VerifyAllRead("check"); },
              ThrowsMessage<Exception>("Unknown integer option: check.both"));
}

TEST(OptionsDict, MarkAllReadCoversSubdictionaries) {
  OptionsDict dict;
  dict.MergeFromText("a=1,b(c=0.5,d(e='x',f=true))");
  // Marking goes down from "b" to c, e and f but not up, so "a" is still unread.
  dict.FindSubdictionary("b").MarkAllRead();
  EXPECT_THAT([&] { dict.VerifyAllRead(""); },
              ThrowsMessage<Exception>("Unknown integer option: a"));
  dict.MarkAllRead();
  EXPECT_NO_THROW(dict.VerifyAllRead(""));
}

TEST(OptionsDict, ValueRefCreatesAReadEntry) {
  OptionsDict dict;
  int& threads = dict.ValueRef<int>(kThreads);
  // A new entry is value-initialised, so an absent int starts at 0.
  EXPECT_EQ(threads, 0);
  // Writing through the reference keeps the read mark, whereas Store would clear it.
  threads = 3;
  EXPECT_EQ(dict.Read<int>(kThreads), 3);
  EXPECT_EQ(dict.ValueRef<std::string>(kWeights), "");
  EXPECT_NO_THROW(dict.VerifyAllRead(""));
}

TEST(OptionsDict, Subdictionaries) {
  OptionsDict dict;
  dict.CreateSubdictionary("b");
  dict.CreateSubdictionary("a");
  dict.CreateSubdictionary("[0]");
  dict.CreateSubdictionary("[2]");
  // The names come out sorted whatever the order of creation; in ASCII '[' precedes the lower-case
  // letters.
  EXPECT_THAT(dict.SubdictionaryNames(), ElementsAre("[0]", "[2]", "a", "b"));
  // "[0]" is taken and "[1]" is not, so the search stops in the gap and does not go on to "[3]".
  EXPECT_EQ(dict.FreeSubdictionaryName(), "[1]");
  EXPECT_TRUE(dict.ContainsSubdictionary("a"));
  EXPECT_FALSE(dict.ContainsSubdictionary("c"));
  EXPECT_THAT([&] { dict.CreateSubdictionary("a"); },
              ThrowsMessage<Exception>("Subdictionary already exists: a"));
  EXPECT_THAT([&] { dict.FindSubdictionary("c"); },
              ThrowsMessage<Exception>("Subdictionary not found: c"));
  EXPECT_THAT([&] { dict.MutableSubdictionary("c"); },
              ThrowsMessage<Exception>("Subdictionary not found: c"));
  EXPECT_EQ(OptionsDict().FreeSubdictionaryName(), "[0]");
}

TEST(OptionsDict, VerifyAllReadNamesTheFirstUnreadTypeAndThePath) {
  {
    OptionsDict dict;
    // The int is stored first, yet the bool is reported first: the check goes by type, not by
    // order of insertion.
    dict.Store<int>("count", 1);
    dict.Store<bool>("flag", true);
    EXPECT_THAT([&] { dict.VerifyAllRead("blas"); },
                ThrowsMessage<Exception>("Unknown boolean option: blas.flag"));
    dict.ReadKey<bool>("flag");
    EXPECT_THAT([&] { dict.VerifyAllRead("blas"); },
                ThrowsMessage<Exception>("Unknown integer option: blas.count"));
    dict.ReadKey<int>("count");
    EXPECT_NO_THROW(dict.VerifyAllRead("blas"));
  }
  {
    // A float read as an int: the backend falls back to its own default, and the check finds
    // the unused float.
    OptionsDict dict;
    dict.MergeFromText("batch_size=2.0");
    // The int lookup finds no entry, gives 16 and leaves the float 2.0 unmarked.
    EXPECT_EQ(dict.ReadOr<int>("batch_size", 16), 16);
    EXPECT_THAT([&] { dict.VerifyAllRead("blas"); },
                ThrowsMessage<Exception>("Unknown floating point option: blas.batch_size"));
  }
  {
    OptionsDict dict;
    dict.Store<std::string>("name", "x");
    EXPECT_THAT([&] { dict.VerifyAllRead(""); },
                ThrowsMessage<Exception>("Unknown string option: name"));
  }
  {
    OptionsDict dict;
    // A group without a name becomes the sub-dictionary "[0]". Only its backend is read below, so
    // threads is what the check reports.
    dict.MergeFromText("(backend=blas,threads=2)");
    dict.FindSubdictionary("[0]").ReadKey<std::string>("backend");
    EXPECT_THAT([&] { dict.VerifyAllRead(""); },
                ThrowsMessage<Exception>("Unknown integer option: [0].threads"));
    // The same failure with a prefix: each level adds its name and a dot in front of the key.
    EXPECT_THAT([&] { dict.VerifyAllRead("demux"); },
                ThrowsMessage<Exception>("Unknown integer option: demux.[0].threads"));
  }
  {
    // The parent is not checked.
    OptionsDict parent;
    parent.Store<int>("unread", 1);
    OptionsDict child(&parent);
    EXPECT_NO_THROW(child.VerifyAllRead(""));
  }
}

TEST(OptionsDict, CopiesKeepValuesMarksAndParent) {
  OptionsDict parent;
  parent.Store<int>("from_parent", 9);
  OptionsDict source(&parent);
  source.Store<int>("read", 1);
  source.Store<int>("unread", 2);
  // Marks "read" before the copy is made, so the copy must carry one marked and one unmarked int.
  source.ReadKey<int>("read");
  source.CreateSubdictionary("sub").Store<float>("f", 0.5f);

  OptionsDict copy(source);
  EXPECT_EQ(copy.ReadKey<int>("from_parent"), 9);
  // Store changes the value and clears the mark in the source only. The copy keeps 1 and its own
  // mark, which is why "unread" is the only int its check can name.
  source.Store<int>("read", 100);
  EXPECT_EQ(copy.ReadKey<int>("read"), 1);
  EXPECT_THAT([&] { copy.VerifyAllRead(""); },
              ThrowsMessage<Exception>("Unknown integer option: unread"));
  // With the last int marked, the check gets past the copy's own values and reaches the float in
  // "sub".
  copy.ReadKey<int>("unread");
  EXPECT_THAT([&] { copy.VerifyAllRead(""); },
              ThrowsMessage<Exception>("Unknown floating point option: sub.f"));

  // The copied sub-dictionary falls back to the copy, not to the source.
  copy.Store<int>("only_in_copy", 3);
  EXPECT_EQ(copy.FindSubdictionary("sub").ReadOr<int>("only_in_copy", 0), 3);

  OptionsDict assigned;
  assigned.Store<int>("old", 1);
  assigned = source;
  // Assignment replaces the contents and does not merge, so "old" is gone and the fallback comes
  // back.
  EXPECT_EQ(assigned.ReadOr<int>("old", -1), -1);
  EXPECT_EQ(assigned.ReadKey<int>("read"), 100);
  EXPECT_EQ(assigned.ReadKey<int>("from_parent"), 9);
  EXPECT_EQ(assigned.FindSubdictionary("sub").ReadKey<float>("f"), 0.5f);

  OptionsDict& self = assigned;
  // Self-assignment returns early and leaves the values as they were.
  assigned = self;
  EXPECT_EQ(assigned.ReadKey<int>("read"), 100);

  // Assigning a dictionary its own sub-dictionary.
  OptionsDict nested;
  nested.CreateSubdictionary("inner").Store<int>("x", 5);
  nested = nested.FindSubdictionary("inner");
  EXPECT_EQ(nested.ReadKey<int>("x"), 5);
  EXPECT_TRUE(nested.SubdictionaryNames().empty());
}

// Search workers and self-play games read one dictionary at once; under ThreadSanitizer a
// plain was-read flag would be reported here.
TEST(OptionsDict, SnapshotHoldsInheritedValuesAndIgnoresLaterChanges) {
  OptionsDict defaults;
  defaults.Store<int>(kThreads, 2);
  defaults.Store<std::string>(kWeights, "a.pb");
  OptionsDict& values = defaults.CreateSubdictionary("values");
  values.Store<int>(kThreads, 4);
  values.CreateSubdictionary("player1").Store<int>(kThreads, 8);
  // The merge runs from defaults through values to player1: threads goes 2, 4, 8 and the weights
  // come from defaults, so the snapshot holds 8 and "a.pb".
  const OptionsDict snapshot = values.FindSubdictionary("player1").Snapshot();
  // From here a live read through player1 would give "b.pb", and 16 after the next line; the
  // snapshot has no parent through which to see either.
  values.Store<std::string>(kWeights, "b.pb");
  values.MutableSubdictionary("player1").Store<int>(kThreads, 16);
  EXPECT_EQ(snapshot.Read<int>(kThreads), 8);
  EXPECT_EQ(snapshot.Read<std::string>(kWeights), "a.pb");
  EXPECT_TRUE(snapshot.SubdictionaryNames().empty());
}

TEST(OptionsDict, ConcurrentReadsAreRaceFree) {
  OptionsDict defaults;
  defaults.Store<int>(kThreads, 2);
  OptionsDict& values = defaults.CreateSubdictionary("values");
  values.Store<std::string>(kWeights, "net.pb");
  values.Store<float>("temperature", 0.5f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The marks start out false, so the eight threads may set the same ones at the same time. The
    // threads key is found in defaults, the other two in values.
    threads.emplace_back([&values] {
      for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(values.Read<int>(kThreads), 2);
        EXPECT_EQ(values.Read<std::string>(kWeights), "net.pb");
        EXPECT_EQ(values.ReadOr<float>("temperature", 0.0f), 0.5f);
      }
    });
  }
  // Joining first ensures that the marks are set before the check and that the dictionaries
  // outlive their readers.
  for (std::thread& thread : threads) thread.join();
  // Checking defaults also covers values, which is its sub-dictionary.
  EXPECT_NO_THROW(defaults.VerifyAllRead(""));
}

}  // namespace
}  // namespace tamrik

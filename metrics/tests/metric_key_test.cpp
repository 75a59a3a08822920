/*
 * Checks the life of keys in a metric tree: lookup by path, reference counts, values, sweeps and
 * deletion. A referenced key holds one reference on its parent, so releasing the last handle of a
 * leaf can bring a whole chain to zero. Keys below the root then stay, with their values, until a
 * sweep or until the root deletes itself at its own zero. The tests use raw pointers and counts to
 * look at that state in between. Cases that would end the process run in a child.
 */
#include "metrics/metric_key.h"

#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "metrics/counters.h"
#include "metrics/detail/key_fault_hook.h"
#include "metrics/log.h"
#include "metrics/metric_string.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/metrics/metric_key_peer.h"

namespace kova {
namespace metrics {
namespace {

using kova::testing::KeyCount;
using KeyPtr = boost::intrusive_ptr<MetricKey>;
using Unit = UnitCounterT<uint64_t>;

// Each test starts with a new root whose single reference is root_, so a root count of 1 means
// that no child is referenced.
class MetricKeyTest : public ::testing::Test {
 protected:
  KeyPtr root_{new MetricKey("/")};
};

// Counts direct children only, released ones included. The references held by the map are gone
// when this returns, so it does not disturb later count checks.
size_t ChildCount(const MetricKey& key) {
  MetricKey::subkey_map children;
  key.subkeys(&children);
  return children.size();
}

// The cast is unchecked: call this only for a key that has no value yet or already has a Unit.
Unit& UnitOn(MetricKey& key) {
  return static_cast<Unit&>(*key.get_or_create_value(detail::create0<Unit>()));
}

TEST_F(MetricKeyTest, PathsDropEmptyComponents) {
  KeyPtr b = root_->key("a/b");
  EXPECT_EQ(root_->key("/a//b/"), b);
  EXPECT_EQ(root_->key("a")->key("b"), b);
  // A named string is needed because the tokenizer keeps iterators into it rather than a copy.
  std::string path = "//a/b";
  boost::char_separator<char> separator("/");
  MetricKey::tokenizer tokens(path, separator);
  EXPECT_EQ(root_->make_key(tokens.begin(), tokens.end(), MetricKey::Key), b);
  EXPECT_EQ(b->name(), "b");
  EXPECT_EQ(b->type(), MetricKey::Key);
  EXPECT_EQ(root_->key("a")->type(), MetricKey::Key);
  // Every spelling above must have led to the same child; a component kept empty would have added
  // another one here.
  EXPECT_EQ(ChildCount(*root_), 1u);
}

TEST_F(MetricKeyTest, EmptyPathsGiveTheKeyItselfAsANewReference) {
  KeyPtr a = root_->key("a");
  ASSERT_EQ(KeyCount(*a), 1);
  for (const char* path : {"", "/", "//"}) {
    KeyPtr same = a->key(path);
    EXPECT_EQ(same, a) << path;
    // One reference is a and the other is same, which goes at the end of each round, so the count
    // does not grow from path to path.
    EXPECT_EQ(KeyCount(*a), 2) << path;
  }
  KeyPtr same = a->instance("");
  EXPECT_EQ(same, a);
  EXPECT_EQ(KeyCount(*a), 2);
  EXPECT_EQ(ChildCount(*a), 0u);
}

TEST_F(MetricKeyTest, InstanceNamesAreOneComponent) {
  struct {
    const char* requested;
    const char* expected;
  } cases[] = {{"10.0.0.1/24", "10.0.0.1\\24"}, {"a\\b/c", "a\\b\\c"}, {"/x/", "\\x\\"}};
  for (const auto& c : cases) {
    // A parent of its own for every case, so exactly one child shows that the slashes in the name
    // did not create further levels.
    KeyPtr parent = root_->key(std::string("p") + c.expected);
    KeyPtr inst = parent->instance(c.requested);
    EXPECT_EQ(inst->name(), c.expected);
    EXPECT_TRUE(inst->is_instance());
    EXPECT_EQ(ChildCount(*parent), 1u);
  }
  // A backslash in a path is an ordinary character.
  KeyPtr backslash = root_->key("a\\b");
  EXPECT_EQ(backslash->name(), "a\\b");
}

TEST_F(MetricKeyTest, LookupNeverChangesTheType) {
  KeyPtr inst = root_->instance("x");
  KeyPtr looked_up = root_->key("x");
  EXPECT_EQ(looked_up, inst);
  EXPECT_TRUE(looked_up->is_instance());
}

TEST_F(MetricKeyTest, CountsPropagateToAncestors) {
  KeyPtr c = root_->key("a/b/c");
  KeyPtr a = root_->key("a");
  KeyPtr b = a->key("b");
  EXPECT_EQ(b->name_for_log(), "MKey[b 2]");  // the reference of b and the one c holds
  EXPECT_EQ(KeyCount(*a), 2);
  EXPECT_EQ(KeyCount(*c), 1);
  // One reference is root_ and the other is held by a; b and c add nothing here, since each key
  // counts only on its direct parent.
  EXPECT_EQ(KeyCount(*root_), 2);

  // Raw pointers let the counts be read without adding to them. They stay valid after the resets
  // because released keys are not deleted before a sweep.
  MetricKey* raw_a = a.get();
  MetricKey* raw_b = b.get();
  MetricKey* raw_c = c.get();
  a.reset();
  b.reset();
  // Only the reference that c holds on b is left, and b in turn keeps a at 1.
  EXPECT_EQ(KeyCount(*raw_b), 1);
  EXPECT_EQ(KeyCount(*raw_a), 1);
  c.reset();  // the last reference: every ancestor down to the root falls to 0 in turn
  EXPECT_EQ(KeyCount(*raw_c), 0);
  EXPECT_EQ(KeyCount(*raw_b), 0);
  EXPECT_EQ(KeyCount(*raw_a), 0);
  EXPECT_EQ(KeyCount(*root_), 1);
  EXPECT_EQ(ChildCount(*root_), 1u);  // released keys stay until a sweep
}

TEST_F(MetricKeyTest, ReleaseAtZeroDoesNothing) {
  // The temporary handle ends with this statement, so raw points to a key that is at 0 but still
  // in the tree.
  MetricKey* raw = root_->key("a").get();  // released at once
  ASSERT_EQ(KeyCount(*raw), 0);
  // A release too many must neither go below 0 nor take a second reference from the parent, which
  // would bring the root to its own zero.
  raw->release();
  EXPECT_EQ(KeyCount(*raw), 0);
  EXPECT_EQ(KeyCount(*root_), 1);
  // Going from 0 to 1 takes the reference on the parent again, which brings the root to 2.
  KeyPtr again = root_->key("a");
  EXPECT_EQ(KeyCount(*again), 1);
  EXPECT_EQ(KeyCount(*root_), 2);
}

TEST_F(MetricKeyTest, RootDeletesItselfAndEverythingBelowAtItsOwnZero) {
  kova::testing::LogCapture capture;
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  KeyPtr deep = root_->key("a/b");
  EXPECT_TRUE(capture.FindText("MKey[a 1]: adding subkey 'b'"));
  EXPECT_TRUE(capture.FindText("MKey[b 0]: creating @ "));
  UnitOn(*deep).update(1);
  deep.reset();
  // The chain is at zero now, but only the root deletes itself without a sweep.
  EXPECT_EQ(capture.CountText("is being deleted"), 0u);
  root_.reset();
  // One line each for the root, a and b.
  EXPECT_EQ(capture.CountText("is being deleted"), 3u);
  auto root_line = capture.FindText("MKey[/ 0]: is being deleted (1 subkeys) @ ");
  ASSERT_TRUE(root_line);
  EXPECT_EQ(root_line->level, log_level::kTrace);
  EXPECT_EQ(root_line->component, "kova-metrics");
}

TEST_F(MetricKeyTest, ReleasedKeyKeepsItsValueUntilASweep) {
  UnitOn(*root_->key("k")).update(7);
  EXPECT_EQ(root_->key("k")->value_string(true), "v~last: 7, s~num: 1, s~min: 7, s~max: 7");

  {
    KeyPtr held = root_->key("held");
    UnitOn(*held).update(3);
    // This sweep already removes k, which no handle refers to, while held keeps its value.
    root_->sweep_released_subkeys();
    EXPECT_EQ(held->value_string(true), "v~last: 3, s~num: 1, s~min: 3, s~max: 3");
  }
  root_->sweep_released_subkeys();
  EXPECT_EQ(ChildCount(*root_), 0u);
  // The same name now gives a newly created key, so the old value must be gone.
  KeyPtr fresh = root_->key("k");
  EXPECT_EQ(fresh->value_string(true), "");
}

TEST_F(MetricKeyTest, SweepDescendsIntoReferencedKeysOnly) {
  KeyPtr a = root_->key("a");
  root_->key("a/released");
  KeyPtr kept = root_->key("a/kept/leaf");
  // Released next to a referenced sibling, so the sweep reaches it only by going down through a
  // and kept.
  root_->key("a/kept/gone");
  // Neither other nor x is referenced afterwards, so the whole branch goes with other.
  root_->key("other/x");
  root_->sweep_released_subkeys();
  EXPECT_EQ(ChildCount(*root_), 1u);
  EXPECT_EQ(ChildCount(*a), 1u);
  EXPECT_EQ(ChildCount(*root_->key("a/kept")), 1u);
}

TEST_F(MetricKeyTest, SubkeysKeepsExistingEntriesAndIncludesReleasedChildren) {
  KeyPtr held = root_->key("held");
  root_->key("released");
  KeyPtr elsewhere = root_->key("x/held");
  MetricKey::subkey_map out;
  // Another key under a name that the root also has: the call must not replace it, so the result
  // has held, released and x, three entries.
  out.emplace("held", elsewhere);
  root_->subkeys(&out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out["held"], elsewhere);
  EXPECT_EQ(out["released"]->name(), "released");
  EXPECT_EQ(KeyCount(*out["released"]), 1);  // the map's own reference
}

TEST_F(MetricKeyTest, ResetValueWarnsOnlyOnAChangeOfType) {
  kova::testing::LogCapture capture;
  KeyPtr k = root_->key("k");
  k->reset_value(new Unit());
  // Replacing a value by another of the same type is silent, even though the counter starts
  // afresh.
  k->reset_value(new Unit());
  EXPECT_EQ(capture.Count(), 0u);
  k->reset_value(new MetricString("text"));
  auto warning = capture.FindText("changing value type!");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->text, "MKey[k 1]: changing value type!");
  EXPECT_EQ(warning->level, log_level::kWarning);
  EXPECT_EQ(warning->component, "kova-metrics");
  EXPECT_EQ(k->value_string(true), "text");
  capture.Clear();
  // Removing the value is not a change of type and must not warn.
  k->reset_value(nullptr);
  EXPECT_EQ(capture.Count(), 0u);
  EXPECT_EQ(k->value_string(true), "");
}

TEST_F(MetricKeyTest, CollectNeedsTheTokenAndClosesTheWindow) {
  KeyPtr k = root_->key("k");
  UnitOn(*k).update(4);
  // A key without a value must accept a collection and do nothing.
  kova::testing::MetricKeyTestPeer::collect(*root_);  // a key without a value
  kova::testing::MetricKeyTestPeer::collect(*k);
  EXPECT_EQ(k->value_string(false), "v~last: 4, s~num: 1, s~min: 4, s~max: 4");
  EXPECT_EQ(k->value_string(true), "v~last: 4, s~num: 0, s~min: 0, s~max: 0");
}

TEST_F(MetricKeyTest, ThousandComponentPath) {
  std::string path;
  for (int i = 0; i < 1000; ++i) path += "/c" + std::to_string(i);
  KeyPtr deepest = root_->key(path);
  EXPECT_EQ(deepest->name(), "c999");
  EXPECT_EQ(KeyCount(*root_->key("c0")), 2);  // the chain below and this lookup
  // Brings all thousand keys to zero, so the sweep can drop the chain from c0 downwards.
  deepest.reset();
  root_->sweep_released_subkeys();
  EXPECT_EQ(ChildCount(*root_), 0u);
  // And once more, deleted with the root instead of by a sweep.
  root_->key(path);
  root_.reset();
}

// Deep enough that a sweep recursing once per level (and holding each level's mutex) overflows
// the default 8 MiB stack; the child runs on the test's own thread, whose stack that is.
TEST(MetricKeyDeepTest, AHundredThousandLevelsAreSweptOnAFlatStack) {
  constexpr int kDepth = 100000;
  // A stack overflow would kill the process, so the work runs in a child and the parent checks how
  // it ended.
  auto result = kova::testing::RunInChild([] {
    KeyPtr root(new MetricKey("/"));
    std::string path;
    // Each level adds the two characters "/a".
    path.reserve(2 * kDepth);
    for (int i = 0; i < kDepth; ++i) path += "/a";
    KeyPtr deepest = root->key(path);
    root->key(path + "/gone");  // released at the bottom: the sweep must reach it
    KeyPtr kept = root->key(path + "/kept");
    root->sweep_released_subkeys();
    // Only kept may remain below deepest. The exit codes 2, 3 and 4 tell the parent which check
    // failed.
    if (ChildCount(*deepest) != 1 || ChildCount(*root) != 1) _exit(2);
    if (KeyCount(*root->key("a")) != 2) _exit(3);  // the chain below and this lookup

    kept.reset();
    deepest.reset();
    root->sweep_released_subkeys();
    if (ChildCount(*root) != 0) _exit(4);
    // And deleted with the root, a referenced chain released just before.
    root->key(path);
    root.reset();
  });
  EXPECT_TRUE(result.ExitedWith(0)) << (result.signaled ? "signal " + std::to_string(result.signal) : "")
                                    << result.output;
}

// An exception that reaches the end of the destructor must abort the process after a fatal log
// line. The text of a standard exception is appended; a thrown int has none, so that line ends
// after the destructor's name.
TEST(MetricKeyDeathTest, ExceptionInDestructorIsFatal) {
  struct {
    void (*hook)();
    const char* expected;
  } cases[] = {
      {[] { throw std::runtime_error("injected"); }, "[errorCode:MXLIB9999] Exception in ~MetricKey: injected\n"},
      {[] { throw 42; }, "[errorCode:MXLIB9999] Exception in ~MetricKey\n"},
  };
  for (const auto& c : cases) {
    auto result = kova::testing::RunInChild([&c] {
      KeyPtr root(new MetricKey("/"));
      // Set in the child only, so keys destroyed in the parent are not affected.
      detail::key_destructor_fault_hook = c.hook;
      root.reset();
    });
    EXPECT_TRUE(result.KilledBy(SIGABRT)) << result.output;
    EXPECT_NE(result.output.find(std::string("FATAL [kova-metrics] ") + c.expected), std::string::npos)
        << result.output;
  }
}

}  // namespace
}  // namespace metrics
}  // namespace kova

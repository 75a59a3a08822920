/*
 * Tests the Resolver template, which hands out values by key and lets callers wait until a value
 * or an error is reported. The fakes here do not answer queries: Resolve leaves a key resolving,
 * and the test completes it through Add, Failed, Cancel or a default, then looks at the queries,
 * answers and log lines this produced. Most cases run under both caching policies, with a row of
 * expectations selecting the branch where the two differ. The remaining tests cover log
 * thresholds, texts, endpoint keys and values, and use from many threads. The resolvers share one
 * log threshold, which tests raise for a limited scope.
 */
#include "net/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/optional/optional_io.hpp>

#include "net/endpoint.h"
#include "testing/log_capture.h"

namespace kova {
namespace {

using testing::LogCapture;
using testing::ScopedLogLevel;

// Resolvers get the address of this threshold, not its value, so a change made by ScopedLogLevel
// also takes effect on instances that already exist.
std::atomic<int> test_library_level{4};
constexpr const char* kComponent = "resolver-test";

// One delivered answer as NotifyImpl saw it.
struct Delivery {
  std::string key;
  // Empty when the key was answered with an error, and then `error` holds the reason.
  boost::optional<std::string> value;
  boost::system::error_code error;
};

// Queries only count; they complete when the test calls Add or Failed.
template <policy::caching::Policy Caching>
class FakeResolver
    : public Resolver<std::string, std::string, std::equal_to<std::string>,
                      policy::ResolverPolicy<policy::threading::Locked, Caching>> {
 public:
  // The base class depends on the template parameter, so its nested names need qualification; this
  // alias keeps the uses below short.
  typedef Resolver<std::string, std::string, std::equal_to<std::string>,
                   policy::ResolverPolicy<policy::threading::Locked, Caching>>
      Base;

  // With the flag set, waiters get system error 3 at shutdown in place of the base class's
  // default, which shows that the configured error is the one delivered. The base has to be
  // constructed first because the member belongs to it.
  explicit FakeResolver(bool kova_net_shutdown_error = false)
      : Base("FakeResolver[7]", ResolverLogTarget{kComponent, &test_library_level}) {
    if (kova_net_shutdown_error) this->shutdown_error_ = boost::system::error_code(3, boost::system::system_category());
  }

  // Plain vectors without a lock of their own: NotifyImpl runs outside the resolver's lock, so
  // this fake is for tests on a single thread. CountingResolver serves the concurrent case.
  std::vector<std::string> queries;
  std::vector<Delivery> deliveries;

 protected:
  void QueryImpl(const std::string& key) override { queries.push_back(key); }
  void NotifyImpl(const typename Base::Callback& callback, const std::string& key,
                  const boost::optional<std::string>& value, const boost::system::error_code& error) override {
    // Recorded before the base runs the callback. A callback may call the resolver again, and its
    // nested deliveries would otherwise be listed ahead of the one that caused them.
    deliveries.push_back(Delivery{key, value, error});
    Base::NotifyImpl(callback, key, value, error);
  }
};

// Records which callback got which answer, in delivery order.
struct Answers {
  struct Answer {
    std::string who;
    std::string key;
    boost::optional<std::string> value;
    boost::system::error_code error;
  };
  std::vector<Answer> list;

  std::function<void(const std::string&, const boost::optional<std::string>&, const boost::system::error_code&)>
  Callback(const std::string& who) {
    // The callback holds a pointer to this object, so the Answers must still exist, at the same
    // address, when the answer arrives.
    return [this, who](const std::string& key, const boost::optional<std::string>& value,
                       const boost::system::error_code& error) { list.push_back(Answer{who, key, value, error}); };
  }
};

// Error codes compare by value and category, so an answer has to carry the generic category as
// well as the number to match these constants.
const boost::system::error_code kCanceled(ECANCELED, boost::system::generic_category());
const boost::system::error_code kUnreachable(EHOSTUNREACH, boost::system::generic_category());

// What differs between the two caching policies, as one row per policy.
struct PolicyRow {
  bool second_resolve_queries_again;  // Resolve after an answer
  bool add_without_request_is_kept;   // TryGet after Add for a key nobody asked for
  bool cancelled_key_answers_at_once;  // Resolve after Cancel/Failed (until Remove)
  // Whether a key cancelled by CancelAll answers the next Resolve from its kept entry or starts a
  // new query.
  bool entries_survive_cancel_all;
};

// Typed tests are parameterised by types, so the policy value is wrapped in one. The rows below
// are filled by position and must follow the order of PolicyRow's fields.
template <policy::caching::Policy C>
struct PolicyCase {
  static constexpr policy::caching::Policy kPolicy = C;
  static PolicyRow Row() {
    if (C == policy::caching::DO_NOT_STORE) return PolicyRow{true, false, false, false};
    return PolicyRow{false, true, true, true};
  }
};

template <typename T>
class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() : row(T::Row()) {}
  FakeResolver<T::kPolicy> resolver;
  Answers answers;
  PolicyRow row;
};

typedef ::testing::Types<PolicyCase<policy::caching::DO_NOT_STORE>, PolicyCase<policy::caching::STORE_ALL>>
    BothPolicies;
// Runs each TYPED_TEST once per policy with a fresh fixture. The fixture's base depends on the
// type parameter, which is why its members are reached through `this->`.
TYPED_TEST_SUITE(ResolverTest, BothPolicies);

TYPED_TEST(ResolverTest, ConcurrentRequestsShareOneQueryAndAnswerInCallOrder) {
  auto& r = this->resolver;
  r.Resolve("h", this->answers.Callback("first"));
  r.Resolve("h", this->answers.Callback("second"));
  EXPECT_EQ(r.queries, std::vector<std::string>{"h"});
  // The fake has not answered yet, so both callers are still waiting on the single query.
  EXPECT_TRUE(this->answers.list.empty());

  r.Add("h", "v1");
  ASSERT_EQ(this->answers.list.size(), 2u);
  EXPECT_EQ(this->answers.list[0].who, "first");
  EXPECT_EQ(this->answers.list[1].who, "second");
  for (const auto& a : this->answers.list) {
    EXPECT_EQ(a.key, "h");
    EXPECT_EQ(a.value, std::string("v1"));
    EXPECT_FALSE(a.error);
  }
  // Deliveries are counted per waiting callback, not per key: one Add for "h" makes two.
  EXPECT_EQ(r.deliveries.size(), 2u);
}

// Under DO_NOT_STORE an answer ends the entry, so the second Resolve sends a second query and
// waits for "v2". Under STORE_ALL the entry stays: the second Resolve gets "v1" at once, and a
// later Add replaces the value without answering anybody.
TYPED_TEST(ResolverTest, WhatStaysAfterAnAnswer) {
  auto& r = this->resolver;
  r.Resolve("h", this->answers.Callback("first"));
  r.Add("h", "v1");
  this->answers.list.clear();

  r.Resolve("h", this->answers.Callback("again"));
  if (this->row.second_resolve_queries_again) {
    EXPECT_EQ(r.queries.size(), 2u);
    EXPECT_TRUE(this->answers.list.empty());
    EXPECT_EQ(r.TryGet("h"), boost::none);  // resolving, not resolved
    r.Add("h", "v2");
    ASSERT_EQ(this->answers.list.size(), 1u);
    EXPECT_EQ(this->answers.list[0].value, std::string("v2"));
    EXPECT_EQ(r.TryGet("h"), boost::none);  // forgotten again
  } else {
    EXPECT_EQ(r.queries.size(), 1u);
    ASSERT_EQ(this->answers.list.size(), 1u);
    EXPECT_EQ(this->answers.list[0].value, std::string("v1"));
    r.Add("h", "v2");  // replaces the current value, no further answers
    EXPECT_EQ(this->answers.list.size(), 1u);
    EXPECT_EQ(r.TryGet("h"), std::string("v2"));
  }
}

// With STORE_ALL an unrequested value is kept and later serves a Resolve without a query. With
// DO_NOT_STORE it is dropped, and a trace line is the visible sign of that, hence the raised log
// level.
TYPED_TEST(ResolverTest, AddForAKeyNobodyAskedFor) {
  ScopedLogLevel level(test_library_level, kova::log_level::kTrace);
  LogCapture capture;
  auto& r = this->resolver;
  r.Add("k", "v");
  if (this->row.add_without_request_is_kept) {
    EXPECT_EQ(r.TryGet("k"), std::string("v"));
    r.Resolve("k", this->answers.Callback("a"));
    ASSERT_EQ(this->answers.list.size(), 1u);
    EXPECT_EQ(this->answers.list[0].value, std::string("v"));
    EXPECT_TRUE(r.queries.empty());
  } else {
    EXPECT_EQ(capture.CountText("FakeResolver[7] Not adding mapping update from 'k' to 'v' due to caching policy"), 1u);
    EXPECT_EQ(r.TryGet("k"), boost::none);
    r.Resolve("k", this->answers.Callback("a"));
    EXPECT_EQ(r.queries.size(), 1u);
  }
}

TYPED_TEST(ResolverTest, DefaultAnswersUnknownKeysAndResolvingEntries) {
  auto& r = this->resolver;
  r.Resolve("waiting", this->answers.Callback("w1"));
  r.Resolve("waiting", this->answers.Callback("w2"));
  // Setting a default completes the entries that are resolving at that moment, with the default as
  // an ordinary value and no error.
  r.AddDefault("d");
  ASSERT_EQ(this->answers.list.size(), 2u);
  EXPECT_EQ(this->answers.list[0].who, "w1");
  EXPECT_EQ(this->answers.list[1].who, "w2");
  EXPECT_EQ(this->answers.list[1].value, std::string("d"));
  EXPECT_FALSE(this->answers.list[1].error);

  // A key without an entry: answered at once, no query, no entry.
  r.Resolve("unknown", this->answers.Callback("u"));
  ASSERT_EQ(this->answers.list.size(), 3u);
  EXPECT_EQ(this->answers.list[2].value, std::string("d"));
  EXPECT_FALSE(this->answers.list[2].error);
  // Just the key asked for before the default existed was queried.
  EXPECT_EQ(r.queries, std::vector<std::string>{"waiting"});
  EXPECT_EQ(r.TryGet("unknown"), std::string("d"));

  // The entry answered from the default stays resolved under both policies, also after the
  // default is removed, until a later Add.
  r.RemoveDefault();
  EXPECT_EQ(r.TryGet("waiting"), std::string("d"));
  // The default had answered "unknown" without creating an entry, so nothing is left once it is
  // gone, unlike "waiting" above.
  EXPECT_EQ(r.TryGet("unknown"), boost::none);
  r.Resolve("waiting", this->answers.Callback("w3"));
  EXPECT_EQ(this->answers.list.back().value, std::string("d"));
  EXPECT_EQ(r.queries.size(), 1u);

  // A real value ends the default's hold on the entry in either policy: STORE_ALL replaces "d"
  // with "real", while DO_NOT_STORE drops the entry, so the lookup finds nothing.
  r.Add("waiting", "real");
  EXPECT_EQ(r.TryGet("waiting"), this->row.add_without_request_is_kept ? boost::optional<std::string>("real")
                                                                         : boost::none);
}

TYPED_TEST(ResolverTest, CancelAndFailedAnswerWithoutValue) {
  struct Case {
    const char* name;
    bool cancel;  // else Failed with kUnreachable
  };
  const Case cases[] = {{"cancel", true}, {"failed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own resolver and answers in place of the fixture's, because under
    // STORE_ALL the final state of "h" would carry over from the first case into the second.
    FakeResolver<TypeParam::kPolicy> r;
    Answers answers;
    r.Resolve("h", answers.Callback("a"));
    r.Resolve("h", answers.Callback("b"));
    const boost::system::error_code expected = c.cancel ? kCanceled : kUnreachable;
    if (c.cancel) {
      r.Cancel("h");
    } else {
      r.Failed("h", kUnreachable);
    }
    ASSERT_EQ(answers.list.size(), 2u);
    for (const auto& a : answers.list) {
      EXPECT_EQ(a.value, boost::none);
      EXPECT_EQ(a.error, expected);
    }
    EXPECT_EQ(answers.list[0].who, "a");

    r.Resolve("h", answers.Callback("later"));
    // STORE_ALL keeps the final state and repeats the original error to later callers without a
    // query, until Remove clears it. DO_NOT_STORE has already forgotten the key, so the same call
    // starts query number two and waits.
    if (this->row.cancelled_key_answers_at_once) {
      ASSERT_EQ(answers.list.size(), 3u);
      EXPECT_EQ(answers.list[2].value, boost::none);
      EXPECT_EQ(answers.list[2].error, expected);
      EXPECT_EQ(r.queries.size(), 1u);
      r.Remove("h");  // forgets the final state
      r.Resolve("h", answers.Callback("after-remove"));
      EXPECT_EQ(r.queries.size(), 2u);
    } else {
      EXPECT_EQ(answers.list.size(), 2u);
      EXPECT_EQ(r.queries.size(), 2u);
    }
  }
}

// The branches take different routes to the same state, four queries sent and both "a" and "b"
// resolving, so the checks after them hold for either policy.
TYPED_TEST(ResolverTest, CancelAllRemoveAndRemoveAll) {
  auto& r = this->resolver;
  r.Resolve("a", this->answers.Callback("a"));
  r.Resolve("b", this->answers.Callback("b"));
  r.CancelAll();
  ASSERT_EQ(this->answers.list.size(), 2u);
  for (const auto& a : this->answers.list) EXPECT_EQ(a.error, kCanceled);

  this->answers.list.clear();
  r.Resolve("a", this->answers.Callback("a2"));
  if (this->row.entries_survive_cancel_all) {
    ASSERT_EQ(this->answers.list.size(), 1u);  // answered from the cancelled entry
    EXPECT_EQ(this->answers.list[0].error, kCanceled);
    // Still the two queries from the start: the cancelled entry answered "a2" without a new one.
    EXPECT_EQ(r.queries.size(), 2u);
    r.RemoveAll();  // empties the table under both policies
    r.Resolve("a", this->answers.Callback("a3"));
    r.Resolve("b", this->answers.Callback("b3"));
    EXPECT_EQ(r.queries.size(), 4u);
  } else {
    EXPECT_TRUE(this->answers.list.empty());
    // The third query is the one for "a2", since the cancelled entry is gone under this policy.
    EXPECT_EQ(r.queries.size(), 3u);
    r.Resolve("b", this->answers.Callback("b2"));
    EXPECT_EQ(r.queries.size(), 4u);
  }

  // Both keys are resolving now: RemoveAll answers them with the canceled error.
  this->answers.list.clear();
  r.RemoveAll();
  ASSERT_EQ(this->answers.list.size(), 2u);
  for (const auto& a : this->answers.list) {
    EXPECT_EQ(a.error, kCanceled);
    EXPECT_EQ(a.value, boost::none);
  }

  // Remove of a resolving key answers and forgets it under both policies.
  this->answers.list.clear();
  r.Resolve("c", this->answers.Callback("c"));
  r.Remove("c");
  ASSERT_EQ(this->answers.list.size(), 1u);
  EXPECT_EQ(this->answers.list[0].error, kCanceled);
  // Counted relative to this point, so the check does not depend on how many queries the steps
  // above have sent. One more proves that the removed key is unknown again.
  const size_t queries = r.queries.size();
  r.Resolve("c", this->answers.Callback("c2"));
  EXPECT_EQ(r.queries.size(), queries + 1);
}

// The requests are interleaved on purpose, a1, b1, a2, b2. CancelAll must still deliver them
// grouped by key, so an answer order equal to the call order would fail.
TYPED_TEST(ResolverTest, OperationsOverAllEntriesAnswerEntryByEntry) {
  auto& r = this->resolver;
  r.Resolve("a", this->answers.Callback("a1"));
  r.Resolve("b", this->answers.Callback("b1"));
  r.Resolve("a", this->answers.Callback("a2"));
  r.Resolve("b", this->answers.Callback("b2"));
  r.CancelAll();
  ASSERT_EQ(this->answers.list.size(), 4u);
  // Which key comes first is not promised, so the expected list is chosen from the first answer;
  // the order within a key is fixed.
  std::vector<std::string> order;
  for (const auto& a : this->answers.list) order.push_back(a.who);
  // Each entry's requests together and in arrival order; entries in table order.
  const bool a_first = order[0] == "a1";
  const std::vector<std::string> expected =
      a_first ? std::vector<std::string>{"a1", "a2", "b1", "b2"} : std::vector<std::string>{"b1", "b2", "a1", "a2"};
  EXPECT_EQ(order, expected);
}

TYPED_TEST(ResolverTest, ShutdownAnswersWaitersAndRefusesEverythingAfter) {
  ScopedLogLevel level(test_library_level, kova::log_level::kTrace);
  LogCapture capture;
  FakeResolver<TypeParam::kPolicy> r(true);
  const boost::system::error_code shutdown_error(3, boost::system::system_category());
  Answers answers;
  r.Resolve("h", answers.Callback("waiting"));
  r.Shutdown();
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, shutdown_error);
  EXPECT_EQ(answers.list[0].value, boost::none);
  EXPECT_EQ(capture.CountText("FakeResolver[7] Shutting down - removing all requests"), 1u);

  // After shutdown a Resolve is answered at once with the shutdown error and sends no query, so no
  // caller is left waiting.
  r.Resolve("h", answers.Callback("late"));
  ASSERT_EQ(answers.list.size(), 2u);
  EXPECT_EQ(answers.list[1].error, shutdown_error);
  EXPECT_EQ(r.queries.size(), 1u);

  r.Add("h", "v");
  r.AddDefault("d");
  r.RemoveDefault();
  // Neither the value nor the default was taken in, so the lookup finds nothing.
  EXPECT_EQ(r.TryGet("h"), boost::none);
  r.Cancel("h");
  r.Failed("h", kUnreachable);
  EXPECT_EQ(answers.list.size(), 2u);
  EXPECT_EQ(capture.CountText("FakeResolver[7] Inactive - ignoring mapping update from 'h' to 'v'"), 1u);
  EXPECT_EQ(capture.CountText("FakeResolver[7] Inactive - ignoring default mapping update to 'd'"), 1u);
  // CountText looks for a part of the line, and this text is also the beginning of AddDefault's
  // message ending in "to 'd'". The two hits are that line and the one from RemoveDefault.
  EXPECT_EQ(capture.CountText("FakeResolver[7] Inactive - ignoring default mapping update"), 2u);
  EXPECT_EQ(capture.CountText("FakeResolver[7] Inactive - failing lookup for 'h'"), 1u);
  // One line from Cancel and one from Failed: shutdown removed "h", so neither call has anyone to
  // answer and the count of answers stays at two.
  EXPECT_EQ(capture.CountText("FakeResolver[7] No entry 'h'"), 2u);

  // Emptied so that the next count belongs to the second Shutdown alone, which must do no more
  // than write one debug line.
  capture.Clear();
  r.Shutdown();
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Messages()[0].text, "FakeResolver[7] Already shutdown");
  EXPECT_EQ(capture.Messages()[0].level, kova::log_level::kDebug);
}

// Without a configured shutdown error, waiters get the same error as from Cancel.
TYPED_TEST(ResolverTest, DefaultShutdownErrorIsCanceled) {
  auto& r = this->resolver;
  r.Resolve("h", this->answers.Callback("a"));
  r.Shutdown();
  ASSERT_EQ(this->answers.list.size(), 1u);
  EXPECT_EQ(this->answers.list[0].error, kCanceled);
}

// A lookup has no side effects: for an unknown key it starts no query, and for a resolving one it
// returns nothing without joining the waiters.
TYPED_TEST(ResolverTest, TryGetNeverQueriesNorNotifies) {
  auto& r = this->resolver;
  EXPECT_EQ(r.TryGet("h"), boost::none);
  EXPECT_TRUE(r.queries.empty());
  r.Resolve("h", this->answers.Callback("a"));
  EXPECT_EQ(r.TryGet("h"), boost::none);
  EXPECT_EQ(r.queries.size(), 1u);
  EXPECT_TRUE(r.deliveries.empty());
}

TYPED_TEST(ResolverTest, ReportsForUnknownKeysAreLoggedAndDropped) {
  ScopedLogLevel level(test_library_level, kova::log_level::kTrace);
  LogCapture capture;
  auto& r = this->resolver;
  // With no entry there is no callback to run. The three calls each write the same line, which
  // gives the count of three below.
  r.Failed("nobody", kUnreachable);
  r.Cancel("nobody");
  r.Remove("nobody");
  EXPECT_EQ(capture.CountText("FakeResolver[7] No entry 'nobody'"), 3u);
  EXPECT_TRUE(r.deliveries.empty());
  // Every line goes to the instantiating library's component.
  for (const auto& m : capture.Messages()) EXPECT_EQ(m.component, kComponent) << m.text;
}

// Add("outer") runs the outer callback, which resolves and answers two more keys on the same
// resolver before it returns. The recorded order shows the nesting: outer, then the value "x" for
// inner, then the cancelled third.
TYPED_TEST(ResolverTest, AnswersArriveUnlockedAndCallbacksMayReenter) {
  auto& r = this->resolver;
  std::vector<std::string> order;
  bool reentered = false;
  r.Resolve("outer", [&](const std::string&, const boost::optional<std::string>&, const boost::system::error_code&) {
    order.push_back("outer");
    // Each of these takes the lock again: it would deadlock if the answer came under it.
    r.Resolve("inner", [&](const std::string&, const boost::optional<std::string>& v,
                           const boost::system::error_code&) {
      order.push_back("inner:" + v.value_or("-"));
    });
    r.Add("inner", "x");
    r.Resolve("third", [&](const std::string&, const boost::optional<std::string>&,
                           const boost::system::error_code& ec) {
      // Records the numeric error; 125 in the expected list is ECANCELED on Linux.
      order.push_back("third:" + std::to_string(ec.value()));
    });
    r.Cancel("third");
    reentered = true;
  });
  r.Add("outer", "v");
  // Everything was delivered before Add returned, each nested answer before its call returned.
  EXPECT_TRUE(reentered);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner:x", "third:125"}));
}

TEST(ResolverLogging, LinesFollowTheInstantiatingLibrarysThreshold) {
  LogCapture capture;
  FakeResolver<policy::caching::DO_NOT_STORE> r;
  Answers answers;
  {
    // At this threshold the Resolve must leave no line. The block restores the level before the
    // next guard raises it, so the two do not overlap.
    ScopedLogLevel level(test_library_level, kova::log_level::kInfo);
    r.Resolve("h", answers.Callback("a"));
    EXPECT_EQ(capture.Count(), 0u);
  }
  ScopedLogLevel level(test_library_level, kova::log_level::kTrace);
  // Run at trace level on the request made above, so one call yields the failure, the fulfilment
  // and the entry's change of state. As DO_NOT_STORE keeps no failed entry, its destruction is
  // logged as well.
  r.Failed("h", kUnreachable);
  auto failed = capture.FindText("Failed to resolve");
  ASSERT_TRUE(failed);
  // Two blanks before the error value, as the log parsers expect.
  EXPECT_EQ(failed->text, "FakeResolver[7] Failed to resolve 'h' with error  113-No route to host");
  EXPECT_EQ(failed->component, kComponent);
  auto fulfill = capture.FindText("Fulfill");
  ASSERT_TRUE(fulfill);
  EXPECT_EQ(fulfill->text, "FakeResolver[7] Fulfill 1 request(s) for 'h' with status 113-No route to host");
  EXPECT_TRUE(capture.FindText("FakeResolver[7] Entry[h] changing state RESOLVING to FAILED"));
  EXPECT_TRUE(capture.FindText("FakeResolver[7] Entry[h] destroyed"));
}

TEST(ResolverTexts, ValuesAndStates) {
  const std::vector<boost::asio::ip::address> addresses = {boost::asio::ip::make_address("127.0.0.1"),
                                                           boost::asio::ip::make_address("::1")};
  EXPECT_EQ(value_to_string(addresses), "[127.0.0.1, ::1]");
  EXPECT_EQ(value_to_string(std::vector<boost::asio::ip::address>{}), "[]");
  EXPECT_EQ(value_to_string(std::string("name")), "name");
  // An endpoint is printed in the same form it was given.
  EXPECT_EQ(value_to_string(net::Endpoint("tcp://10.0.0.1:80")), "tcp://10.0.0.1:80");

  struct Case {
    uint32_t value;
    const char* text;
  };
  // The values 0 to 4 are the real states; 5 lies one past the last and must give the fallback
  // text.
  const Case cases[] = {{0, "INIT"},      {1, "RESOLVING"}, {2, "RESOLVED"},
                        {3, "CANCELLED"}, {4, "FAILED"},    {5, "<Resolver::Entry::State::INVALID>"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(ResolverEntryStateToCStr(static_cast<ResolverEntryState>(c.value)), c.text);
  }
}

// The RPC library's instances: endpoints as keys and as values, kept under STORE_ALL.
TEST(ResolverInstances, EndpointKeysAndValues) {
  typedef policy::ResolverPolicy<policy::threading::Locked, policy::caching::STORE_ALL> Storing;
  // Uses the template directly, without a derived class, as the base already supplies the query
  // and notify steps.
  Resolver<net::Endpoint, std::string, std::equal_to<net::Endpoint>, Storing> by_endpoint(
      "ByEndpoint", ResolverLogTarget{kComponent, &test_library_level});
  // No Resolve came first; the value is kept because the policy is STORE_ALL.
  by_endpoint.Add(net::Endpoint("tcp://10.0.0.1:80"), "stub");
  EXPECT_EQ(by_endpoint.TryGet(net::Endpoint("tcp://10.0.0.1:80")), std::string("stub"));
  // Key equality follows the endpoint's text and not the port's numeric value: "080" and "80" are
  // the same number but different keys.
  EXPECT_EQ(by_endpoint.TryGet(net::Endpoint("tcp://10.0.0.1:080")), boost::none);

  Resolver<std::string, net::Endpoint, std::equal_to<std::string>, Storing> to_endpoint(
      "ToEndpoint", ResolverLogTarget{kComponent, &test_library_level});
  boost::optional<net::Endpoint> got;
  to_endpoint.Resolve("id", [&](const std::string&, const boost::optional<net::Endpoint>& v,
                                const boost::system::error_code&) { got = v; });
  // The callback runs before Add returns, so `got` can be checked right away.
  to_endpoint.Add("id", net::Endpoint("unix:///run/a.sock"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/run/a.sock");
}

// Resolver used from many threads at once; answers are counted per request.
class CountingResolver
    : public Resolver<std::string, std::string, std::equal_to<std::string>,
                      policy::ResolverPolicy<policy::threading::Locked, policy::caching::DO_NOT_STORE>> {
 public:
  CountingResolver() : Resolver("CountingResolver", ResolverLogTarget{kComponent, &test_library_level}) {}
  // Atomic because several threads can send queries at the same time.
  std::atomic<int> queries{0};

 protected:
  // Relaxed order is enough for a plain counter: the total is read after the threads have been
  // joined, and join makes their increments visible.
  void QueryImpl(const std::string&) override { queries.fetch_add(1, std::memory_order_relaxed); }
};

// Eight threads make 2000 requests each on 100 shared keys, so they constantly join, answer and
// cancel each other's entries. A request may be answered by its own thread, by another one or by
// the final Shutdown, but the callback has to run once in every case.
TEST(ResolverConcurrency, EveryCallbackRunsExactlyOnce) {
  CountingResolver r;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  constexpr int kKeys = 100;
  // Sized at construction because atomics can be neither copied nor moved, which rules out growing
  // the vector later. The counters are set to zero explicitly, as default construction did not
  // guarantee a value before C++20.
  std::vector<std::atomic<int>> calls(kThreads * kPerThread);
  for (auto& c : calls) c.store(0);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same keys and actions on each run; how the threads
      // interleave still varies.
      std::mt19937 rng(t + 1);
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "k" + std::to_string(rng() % kKeys);
        // Gives each request a slot of its own: thread 3 with i = 5 uses 3 * 2000 + 5 = 6005.
        const int id = t * kPerThread + i;
        r.Resolve(key, [&calls, id](const std::string&, const boost::optional<std::string>&,
                                    const boost::system::error_code&) { calls[id].fetch_add(1); });
        // About a third of the requests are followed by an Add, a third by a Cancel, and the rest
        // are left for another thread or for the shutdown to answer.
        switch (rng() % 3) {
          case 0:
            r.Add(key, "v");
            break;
          case 1:
            r.Cancel(key);
            break;
          default:
            break;
        }
      }
    });
  }
  // Joined before the shutdown so that it is the last operation and finds the waiters that remain.
  for (auto& th : threads) th.join();
  r.Shutdown();  // answers whatever still waits
  // Zero would be a lost answer, two a duplicate one.
  for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), 1) << "request " << i;
  EXPECT_GT(r.queries.load(), 0);
}

}  // namespace
}  // namespace kova

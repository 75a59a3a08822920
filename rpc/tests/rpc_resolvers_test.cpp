/*
 * Checks two resolvers that map a key to endpoints and answer requests through a queueing
 * dispatcher. A Recorder collects the answers, which appear only once the dispatcher is drained,
 * so each test controls when callbacks run. Behaviour common to both resolvers is written as a
 * table of steps and replayed on each type. Separate tests cover what the table leaves out:
 * posting, names, the differing shutdowns and calling back into the resolver from a callback.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "rpc/error.h"
#include "rpc/rpc_endpoint_resolver.h"
#include "rpc/rpc_service_resolver.h"
#include "testing/rpc/queue_dispatcher.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::QueueDispatcher;

// A missing endpoint is flattened to "", so tests can compare plain strings whether or not an
// endpoint was given.
struct Answer {
  std::string key;
  std::string endpoint;  // "" when none
  boost::system::error_code error;
};

// Records answers; `inside` is raised while a resolver operation runs, so an answer delivered
// inline would be seen.
struct Recorder {
  std::vector<Answer> answers;
  bool inside = false;
  bool inline_answer = false;
  template <typename R>
  void Resolve(R& resolver, const std::string& key) {
    inside = true;
    // The callback keeps a pointer to this Recorder and may run much later, so the Recorder must
    // live until the dispatcher has been drained.
    resolver.Resolve(key, [this](const std::string& k, const boost::optional<net::Endpoint>& e,
                                 const boost::system::error_code& error) {
      if (inside) inline_answer = true;
      answers.push_back(Answer{k, e ? e->uri : "", error});
    });
    // Lowered before any Drain, so answers run by the dispatcher are not mistaken for inline ones.
    inside = false;
  }
};

const char* kE1 = "tcp://127.0.0.1:1001";
const char* kE2 = "tcp://127.0.0.1:1002";
const char* kE3 = "tcp://127.0.0.1:1003";

// Except for kAnswers, which drains the dispatcher, each operation makes one resolver call and
// runs no queued answers.
enum class Op { kAdd, kRemove, kResolve, kDefault, kNoDefault, kGet, kAnswers };
struct Step {
  Op op;
  // For kGet this must be "" rather than nullptr when nothing is expected, because it is compared
  // with a std::string.
  const char* endpoint;  // kGet: expected value ("" none); kAnswers: last answer's endpoint
  size_t answers = 0;    // kAnswers: answers delivered so far
};
struct Row {
  const char* name;
  std::vector<Step> steps;
};

// A key holds a list of added values and the latest one is current. After adding kE1 and kE2,
// removing kE2 brings kE1 back, while removing kE1 leaves kE2 in place. Equal values count
// separately: kE1 added twice survives one Remove. A default serves keys without a mapping but
// creates no entry, so TryGet finds nothing once it is cleared.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"latest_add_is_current", {{Op::kAdd, kE1}, {Op::kAdd, kE2}, {Op::kGet, kE2}}},
      {"removing_current_restores_previous",
       {{Op::kAdd, kE1}, {Op::kAdd, kE2}, {Op::kRemove, kE2}, {Op::kGet, kE1}}},
      {"removing_older_keeps_current",
       {{Op::kAdd, kE1}, {Op::kAdd, kE2}, {Op::kRemove, kE1}, {Op::kGet, kE2}, {Op::kRemove, kE2}, {Op::kGet, ""}}},
      {"removing_last_forgets_key_and_resolve_waits",
       {{Op::kAdd, kE1},
        {Op::kRemove, kE1},
        {Op::kGet, ""},
        {Op::kResolve, nullptr},
        {Op::kAnswers, "", 0},
        {Op::kAdd, kE3},
        {Op::kAnswers, kE3, 1}}},
      {"same_value_twice_removed_once_stays",
       {{Op::kAdd, kE1}, {Op::kAdd, kE1}, {Op::kRemove, kE1}, {Op::kGet, kE1}, {Op::kRemove, kE1}, {Op::kGet, ""}}},
      {"removing_unmapped_value_changes_nothing",
       {{Op::kAdd, kE1}, {Op::kRemove, kE3}, {Op::kGet, kE1}, {Op::kResolve, nullptr}, {Op::kAnswers, kE1, 1}}},
      {"remove_while_requests_wait_changes_nothing",
       {{Op::kResolve, nullptr},
        {Op::kResolve, nullptr},
        {Op::kRemove, kE1},
        {Op::kAnswers, "", 0},
        {Op::kGet, ""},
        {Op::kAdd, kE2},
        {Op::kAnswers, kE2, 2}}},
      {"remove_of_unknown_key_changes_nothing", {{Op::kRemove, kE1}, {Op::kGet, ""}}},
      {"default_answers_at_once_without_entry",
       {{Op::kDefault, kE3},
        {Op::kResolve, nullptr},
        {Op::kAnswers, kE3, 1},
        {Op::kGet, kE3},
        {Op::kNoDefault, nullptr},
        {Op::kGet, ""}}},
      {"default_answers_waiting_requests",
       {{Op::kResolve, nullptr}, {Op::kDefault, kE2}, {Op::kAnswers, kE2, 1}, {Op::kGet, kE2}}},
  };
  return rows;
}

// Each row gets a fresh resolver, dispatcher and recorder, so rows cannot influence one another
// and may all use the same key.
template <typename R>
void RunRow(const Row& row) {
  SCOPED_TRACE(row.name);
  QueueDispatcher dispatcher;
  R resolver(0, dispatcher);
  Recorder recorder;
  const std::string key = "k";
  size_t index = 0;
  for (const Step& step : row.steps) {
    // The step's index joins the row name in failure messages, since many steps of a row look
    // alike.
    SCOPED_TRACE(index++);
    const size_t before = recorder.answers.size();
    switch (step.op) {
      case Op::kAdd:
        resolver.Add(key, net::Endpoint(step.endpoint));
        break;
      case Op::kRemove:
        resolver.Remove(key, net::Endpoint(step.endpoint));
        break;
      case Op::kResolve:
        recorder.Resolve(resolver, key);
        break;
      case Op::kDefault:
        resolver.SetDefault(net::Endpoint(step.endpoint));
        break;
      case Op::kNoDefault:
        resolver.SetDefault(boost::none);
        break;
      case Op::kGet: {
        boost::optional<net::Endpoint> got = resolver.TryGet(key);
        // An empty optional compares as "", matching the rows that expect no mapping.
        EXPECT_EQ(got ? got->uri : std::string(), step.endpoint);
        break;
      }
      case Op::kAnswers:
        dispatcher.Drain();
        // The count is a running total for the row, such as 0 and then 2 once kAdd releases two
        // waiting requests. A mismatch leaves this row only, before back() could be called on an
        // empty vector.
        ASSERT_EQ(recorder.answers.size(), step.answers);
        if (step.answers != 0) {
          EXPECT_EQ(recorder.answers.back().endpoint, step.endpoint);
          EXPECT_FALSE(recorder.answers.back().error);
          EXPECT_EQ(recorder.answers.back().key, key);
        }
        break;
    }
    // Answers only ever arrive through the dispatcher.
    if (step.op != Op::kAnswers) {
      // An answer that becomes due in this step may be queued, but must not have been delivered
      // yet.
      EXPECT_EQ(recorder.answers.size(), before);
    }
  }
  // Runs what rows without a final kAnswers left queued, while the recorder is still alive.
  dispatcher.Drain();
  EXPECT_FALSE(recorder.inline_answer);
}

TEST(RpcResolversTest, MappingTableUnderStoreAll) {
  for (const Row& row : Rows()) {
    RunRow<RpcEndpointResolver>(row);
    RunRow<RpcServiceResolver>(row);
  }
}

TEST(RpcResolversTest, AnswersArePostedNeverRunInline) {
  QueueDispatcher dispatcher;
  RpcEndpointResolver resolver(0, dispatcher);
  Recorder recorder;
  resolver.Add("k", net::Endpoint(kE1));
  recorder.Resolve(resolver, "k");
  // "k" has its own mapping and gets kE1; "other" has none and falls back to this default. Each
  // answer is queued as one task, in the order of the requests.
  resolver.SetDefault(net::Endpoint(kE2));
  recorder.Resolve(resolver, "other");
  EXPECT_TRUE(recorder.answers.empty());
  EXPECT_EQ(dispatcher.Queued(), 2u);
  EXPECT_EQ(dispatcher.Drain(), 2u);
  ASSERT_EQ(recorder.answers.size(), 2u);
  EXPECT_EQ(recorder.answers[0].endpoint, kE1);
  EXPECT_EQ(recorder.answers[1].endpoint, kE2);
  EXPECT_FALSE(recorder.inline_answer);
}

TEST(RpcResolversTest, NamesFollowTheirIds) {
  QueueDispatcher dispatcher;
  EXPECT_EQ(RpcEndpointResolver(3, dispatcher).Name(), "RpcEndpointResolver[3]");
  EXPECT_EQ(RpcServiceResolver(4, dispatcher).Name(), "RpcServiceResolver[4]");
}

// The endpoint resolver turns inactive for good; the service resolver only forgets.
TEST(RpcResolversTest, TheTwoShutdownsDiffer) {
  // Waiters learn which kind of end they met: the endpoint resolver reports the library's own
  // ShutDown code, the service resolver a generic ECANCELED.
  const boost::system::error_code shut_down = error::make_error_code(error::ShutDown);
  const boost::system::error_code canceled(ECANCELED, boost::system::generic_category());
  {
    QueueDispatcher dispatcher;
    RpcEndpointResolver resolver(0, dispatcher);
    Recorder recorder;
    // Mapped before the shutdown, to show later that existing mappings are dropped as well.
    resolver.Add("known", net::Endpoint(kE1));
    recorder.Resolve(resolver, "a");
    recorder.Resolve(resolver, "b");
    resolver.Shutdown();
    // Even the shutdown answers are posted, so nothing has arrived before the drain.
    EXPECT_TRUE(recorder.answers.empty());
    dispatcher.Drain();
    ASSERT_EQ(recorder.answers.size(), 2u);
    for (const Answer& answer : recorder.answers) {
      EXPECT_EQ(answer.error, shut_down);
      EXPECT_EQ(std::string(answer.error.category().name()), "kova.rpc");
      EXPECT_EQ(answer.endpoint, "");
    }
    // After the shutdown neither a mapping nor a default takes hold, and a new request is answered
    // with the error instead of waiting.
    resolver.Add("a", net::Endpoint(kE2));
    resolver.SetDefault(net::Endpoint(kE3));
    EXPECT_FALSE(resolver.TryGet("a"));
    EXPECT_FALSE(resolver.TryGet("known"));
    recorder.Resolve(resolver, "a");
    dispatcher.Drain();
    ASSERT_EQ(recorder.answers.size(), 3u);
    EXPECT_EQ(recorder.answers[2].error, shut_down);
    EXPECT_EQ(recorder.answers[2].endpoint, "");
    EXPECT_FALSE(recorder.inline_answer);
  }
  {
    QueueDispatcher dispatcher;
    RpcServiceResolver resolver(0, dispatcher);
    Recorder recorder;
    resolver.Add("known", net::Endpoint(kE1));
    recorder.Resolve(resolver, "a");
    resolver.Shutdown();
    dispatcher.Drain();
    ASSERT_EQ(recorder.answers.size(), 1u);
    EXPECT_EQ(recorder.answers[0].error, canceled);
    EXPECT_EQ(recorder.answers[0].endpoint, "");
    EXPECT_FALSE(resolver.TryGet("known"));
    // The same Add that the endpoint resolver ignored works here, so the service resolver can be
    // used again after Shutdown.
    resolver.Add("a", net::Endpoint(kE2));
    recorder.Resolve(resolver, "a");
    dispatcher.Drain();
    ASSERT_EQ(recorder.answers.size(), 2u);
    EXPECT_FALSE(recorder.answers[1].error);
    EXPECT_EQ(recorder.answers[1].endpoint, kE2);
  }
}

// A callback may call the resolver again: it runs outside every lock.
TEST(RpcResolversTest, CallbackMayCallBackIn) {
  QueueDispatcher dispatcher;
  RpcServiceResolver resolver(0, dispatcher);
  bool second = false;
  resolver.Resolve("s", [&](const std::string&, const boost::optional<net::Endpoint>& e,
                            const boost::system::error_code&) {
    ASSERT_TRUE(e);
    // Removing the only mapping first makes the nested request wait; otherwise it would be
    // answered with kE1. Both calls would hang if the resolver still held a non-recursive lock
    // here.
    resolver.Remove("s", *e);
    resolver.Resolve("s", [&](const std::string&, const boost::optional<net::Endpoint>&,
                              const boost::system::error_code&) { second = true; });
  });
  // Queues the answer for the first request; the callback itself runs in the Drain below.
  resolver.Add("s", net::Endpoint(kE1));
  dispatcher.Drain();
  EXPECT_FALSE(second);  // the key was forgotten, so the new request waits
  resolver.Add("s", net::Endpoint(kE2));
  dispatcher.Drain();
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace rpc
}  // namespace kova

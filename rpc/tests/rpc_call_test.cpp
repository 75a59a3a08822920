/*
 * Drives single RPC calls through a harness that plays the user, the consumer, the channel and the
 * peer, and checks what each of them sees. Most rules sit in one table: a script of steps, then
 * the expected deliveries, sent envelopes, final code and log texts, which a single test runs row
 * by row. Local actions such as Start, Send, Done and Cancel take effect in Run, while a peer
 * envelope is handled at once, so the place of Run in a script is part of what is tested. The
 * remaining tests cover names, the state table, chained state changes, a throwing consumer and the
 * status callback.
 */
#include "rpc/rpc_call.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/detail/call_states.h"
#include "rpc/log.h"
#include "rpc/tests/call_harness.h"
#include "testing/log_capture.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::LogCapture;
using kova::testing::PeerEnvelope;
using kova::testing::ScopedLogLevel;
using test_harness::Harness;
using Strings = std::vector<std::string>;

// Expected text for the opening part of a client's first envelope when full method names are used.
// The method travels with the first payload or SUCCESS status, so later envelopes of the same call
// are expected without this prefix.
const char kEchoFull[] = "M:ostrim.kova.test.EchoTest/Echo H:1 C:c";
const char kWatchFull[] = "M:ostrim.kova.test.EchoTest/Watch H:1 C:c";
const char kCollectFull[] = "M:ostrim.kova.test.EchoTest/Collect H:1 C:c";
const char kChatFull[] = "M:ostrim.kova.test.EchoTest/Chat H:1 C:c";

// Joins the opening part and the rest into one string because both travel in one envelope:
// With(kEchoFull, "P:1/q") stands for a single sent message, not two.
std::string With(const char* first, const std::string& rest) { return std::string(first) + " " + rest; }
PeerEnvelope Env() { return PeerEnvelope(7); }
PeerEnvelope ClientEnv() { return PeerEnvelope(0); }

// One row of the table. The script only performs steps; the fields after it are compared once the
// script has ended and the queue has been run a last time.
struct Scenario {
  const char* name;
  CallSide side;
  RpcMethodType method;
  bool short_names;
  std::function<void(Harness&)> script;
  Strings events;  // the consumer's deliveries and the status callback, in order
  // The code the call itself holds at the end. It can be set without any delivery: a refused
  // Prepare leaves 55 here while events contain neither CallStatus nor Callback.
  int32_t final_code;
  // One string per envelope, in sending order. "P:3/q3 S:0" is a payload and a status in the same
  // envelope, "S:0" a status alone, and "X" a cancel.
  Strings sent;
  Strings logs;          // texts that must appear
  Strings absent_logs;   // texts that must not
  // False only for the row where the stream goes down. There the call is no longer linked at the
  // end either, but no UnlinkCall operation was recorded for it.
  bool unlinked = true;  // whether the call unlinked itself
  // Stricter than logs, which accepts repeated texts. The default keeps the rows that need no
  // count short.
  Strings once_logs = {};  // texts that must appear exactly once
};

// Client calls start with the context a=1, "c"; peers answer with call id 0 (client) or 7.
std::vector<Scenario> Scenarios() {
  auto P = [](uint64_t seq, const std::string& payload) { return Harness::Payload(seq, payload); };
  return {
      // Unary client, both ways of sending its request.
      {"unary client Send", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         // Send alone is a complete unary request: no status follows it in the sent list, and the
         // response with SUCCESS still ends the call.
         h.Send(1, "q");
         h.Run();
         // One envelope with payload and SUCCESS leads to separate deliveries in a fixed order:
         // the message, the remote status, the call status, then the callback.
         h.Peer(ClientEnv().Payload(P(1, "r")).WithStatus(0));
       },
       {"Prepare", "Next:1/r", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0, {With(kEchoFull, "P:1/q")},
       {"Originate new call"}, {}},
      {"unary client Complete, short names", CLIENT, RMT_SIMPLE, true,
       [&](Harness& h) {
         h.Start();
         h.Run();
         // Complete puts the status into the payload's envelope. The deliveries are the same as
         // with Send, so the extra S:0 changes only what is sent.
         h.Complete(1, "q", 0);
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r")).WithStatus(0));
       },
       {"Prepare", "Next:1/r", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0, {"M:Echo H:1 C:c P:1/q S:0"}, {}, {}},
      // Streaming kinds, client side.
      {"server streaming client", CLIENT, RMT_SERVER_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q");
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r1")));
         h.Peer(ClientEnv().Payload(P(2, "r2")));
         // Streamed responses do not end the call; it stays open after r2 until this status
         // arrives.
         h.Peer(ClientEnv().WithStatus(0));
       },
       {"Prepare", "Next:1/r1", "Next:2/r2", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0,
       {With(kWatchFull, "P:1/q")}, {}, {}},
      {"client streaming client", CLIENT, RMT_CLIENT_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q1");
         h.Send(2, "q2");
         // Done after the last message has nothing to join, so its status goes out as an envelope
         // of its own.
         h.Done(0);
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r")).WithStatus(0));
       },
       {"Prepare", "Next:1/r", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0,
       {With(kCollectFull, "P:1/q1"), "P:2/q2", "S:0"}, {}, {}},
      {"bidirectional client", CLIENT, RMT_BIDI_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q1");
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r1")));
         h.Send(2, "q2");
         // This closes the client's side only. The response r2 that arrives afterwards is still
         // delivered, and the call ends with the peer's status.
         h.Complete(3, "q3", 0);
         h.Run();
         h.Peer(ClientEnv().Payload(P(2, "r2")));
         h.Peer(ClientEnv().WithStatus(0));
       },
       {"Prepare", "Next:1/r1", "Next:2/r2", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0,
       {With(kChatFull, "P:1/q1"), "P:2/q2", "P:3/q3 S:0"}, {}, {}},
      // Server side of each kind: RemoteStatus never for a single request.
      {"unary server", SERVER, RMT_SIMPLE, false,
       [&](Harness& h) {
         // The single request already means the client has finished, so the server needs no status
         // from it, and RemoteStatus is not delivered.
         h.Accept(Env().Method("ostrim.kova.test.EchoTest/Echo").Header("a", "1").Payload(P(1, "q")));
         h.Complete(1, "r", 0);
         h.Run();
       },
       {"Prepare", "Next:1/q", "CallStatus:0", "Callback:0"}, 0, {"P:1/r S:0"}, {"Client is already done"},
       {"Already in"}},
      {"unary server, request and SUCCESS in one envelope", SERVER, RMT_SIMPLE, false,
       [&](Harness& h) {
         // Payload and status both ask for REMOTE_DONE. The first request changes the state and
         // the second finds it already there, hence each of the two log texts exactly once.
         h.Accept(Env().Payload(P(1, "q")).WithStatus(0));
         h.Complete(1, "r", 0);
         h.Run();
       },
       {"Prepare", "Next:1/q", "CallStatus:0", "Callback:0"}, 0, {"P:1/r S:0"}, {"Already in REMOTE_DONE state"},
       {}, true, {"Changing to REMOTE_DONE", "Already in"}},
      {"client streaming server", SERVER, RMT_CLIENT_STREAMING, false,
       [&](Harness& h) {
         h.Accept(Env().Payload(P(1, "q1")));
         h.Peer(Env().Payload(P(2, "q2")));
         // With a stream of requests the end is not known from the payloads, so here the client's
         // status is delivered as RemoteStatus.
         h.Peer(Env().WithStatus(0));
         h.Complete(1, "r", 0);
         h.Run();
       },
       {"Prepare", "Next:1/q1", "Next:2/q2", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0, {"P:1/r S:0"}, {}, {}},
      {"server streaming server", SERVER, RMT_SERVER_STREAMING, false,
       [&](Harness& h) {
         h.Accept(Env().Payload(P(1, "q")));
         h.Send(1, "r1");
         h.Send(2, "r2");
         h.Done(0);
         h.Run();
       },
       {"Prepare", "Next:1/q", "CallStatus:0", "Callback:0"}, 0, {"P:1/r1", "P:2/r2", "S:0"}, {}, {}},
      {"bidirectional server", SERVER, RMT_BIDI_STREAMING, false,
       [&](Harness& h) {
         h.Accept(Env().Payload(P(1, "q1")));
         h.Send(1, "r1");
         h.Run();
         // The last request and the client's status share an envelope; q2 must still reach the
         // consumer before RemoteStatus.
         h.Peer(Env().Payload(P(2, "q2")).WithStatus(0));
         h.Done(0);
         h.Run();
       },
       {"Prepare", "Next:1/q1", "Next:2/q2", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0, {"P:1/r1", "S:0"},
       {}, {}},
      // Unary reply rules.
      {"unary server replies with Send alone", SERVER, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Accept(Env().Payload(P(1, "q")));
         // A unary server has to give message and status together. The payload r is not sent at
         // all; the client gets only S:12, the INTERNAL error that also becomes the call's result.
         h.Send(1, "r");
         h.Run();
       },
       {"Prepare", "Next:1/q", "CallStatus:12", "Callback:12"}, 12, {"S:12"},
       {"Server is Unary but missing status", "Is in error state (INTERNAL, status is reported to the Client)"}, {}},
      {"unary server Done(SUCCESS) without message", SERVER, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Accept(Env().Payload(P(1, "q")));
         // SUCCESS promises a response message, so a unary server that finishes without one turns
         // its own SUCCESS into code 12.
         h.Done(0);
         h.Run();
       },
       {"Prepare", "Next:1/q", "CallStatus:12", "Callback:12"}, 12, {"S:12"}, {"Server is Unary but missing message"}, {}},
      {"unary server Done(error) without message", SERVER, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Accept(Env().Payload(P(1, "q")));
         // An error needs no message: code 5 goes out unchanged, and the missing-message check
         // stays silent.
         h.Done(5);
         h.Run();
       },
       {"Prepare", "Next:1/q", "CallStatus:5", "Callback:5"}, 5, {"S:5"}, {}, {"missing"}},
      {"unary client sends twice before the response", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q1");
         // The first Send used up the single request. The second is not sent and puts the call
         // into an error, which the server learns as S:12 because it has not answered yet.
         h.Send(2, "q2");
         h.Run();
       },
       {"Prepare", "CallStatus:12", "Callback:12"}, 12, {With(kEchoFull, "P:1/q1"), "S:12"},
       {"Client is done sending payload and can't send any more messages"}, {}},
      {"unary client sends again after the whole response", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q1");
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r")).WithStatus(0));
         // After the end, a late Send is only logged. The result stays 0 and nothing more is sent,
         // unlike a second Send made while the call is still open.
         h.Send(2, "q2");
         h.Run();
       },
       {"Prepare", "Next:1/r", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0, {With(kEchoFull, "P:1/q1")},
       {"Can't send a message on already completed call"}, {}},
      {"second Done in LOCAL_DONE", CLIENT, RMT_CLIENT_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Done(0);
         // The repeated Done makes the local result 12, but the server has already received S:0,
         // and no second status follows it.
         h.Done(0);
         h.Run();
       },
       {"Prepare", "CallStatus:12", "Callback:12"}, 12, {"M:ostrim.kova.test.EchoTest/Collect H:1 C:c S:0"},
       {"Client is done and can't send any more messages or complete the call"}, {}},
      // Cancellation.
      {"client cancels, then sends", CLIENT, RMT_SERVER_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q");
         h.Run();
         // The client's cancel is sent as X and ends the call with 51 without waiting for an
         // answer. The later Send neither goes out nor changes that code.
         h.Cancel();
         h.Run();
         h.Send(2, "q2");
         h.Run();
       },
       {"Prepare", "CallStatus:51", "Callback:51"}, 51, {With(kWatchFull, "P:1/q"), "X"},
       {"Is cancelled", "Notifying remote", "Can't send a message in cancelled state"}, {"Is cancelled remotely"}},
      {"server cancels", SERVER, RMT_BIDI_STREAMING, false,
       [&](Harness& h) {
         h.Accept(Env().Payload(P(1, "q")));
         // A server's cancel is local: the sent list stays empty and no notification is logged, in
         // contrast to the client case above.
         h.Cancel();
         h.Run();
       },
       {"Prepare", "Next:1/q", "CallStatus:51", "Callback:51"}, 51, {}, {"Is cancelled"}, {"Notifying remote"}},
      {"server receives the client's cancel", SERVER, RMT_BIDI_STREAMING, false,
       [&](Harness& h) {
         h.Accept(Env().Payload(P(1, "q")));
         // A cancel from the peer gives the same code 51 as a local one; the log text is what
         // tells them apart.
         h.Peer(Env().Cancel());
       },
       {"Prepare", "Next:1/q", "CallStatus:51", "Callback:51"}, 51, {}, {"Is cancelled remotely"}, {}},
      {"cancel after the peer's status", CLIENT, RMT_CLIENT_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q1");
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r")).WithStatus(0));
         // The server's status has already arrived, so the cancel is refused with a log entry and
         // the call goes on. It still needs the client's own Done, which sends S:0 and completes
         // it with 0.
         h.Cancel();
         h.Run();
         h.Done(0);
         h.Run();
       },
       {"Prepare", "Next:1/r", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0,
       {With(kCollectFull, "P:1/q1"), "S:0"}, {"Server is already done - can't cancel the call"}, {}},
      {"cancel queued before the start", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         // Cancel runs first here and is an error in a call that has not started. Start then does
         // not ask the consumer to prepare; it only leads to the final status 12 and the callback.
         h.Cancel();
         h.Start();
         h.Run();
       },
       {"CallStatus:12", "Callback:12"}, 12, {"S:12"},
       {"Cancel is not handled", "Got into error state before it could Start"}, {}},
      // Failures.
      {"stream goes down mid-call", CLIENT, RMT_BIDI_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q1");
         h.Run();
         // With the channel gone the call still has to finish for its consumer, with 53, but no
         // status can be sent to the server.
         h.channel->GoDown();
         h.Run();
       },
       {"Prepare", "CallStatus:53", "Callback:53"}, 53, {With(kChatFull, "P:1/q1")},
       {"RpcChannel is down", "status is not reported to the Server"}, {}, false},
      {"refused Prepare", SERVER, RMT_SIMPLE, false,
       [&](Harness& h) {
         // The consumer's refusal becomes the call's code, 55, while the peer is sent S:1 in its
         // place. A consumer that refused Prepare gets nothing further, so the payload in this
         // envelope is ignored and no CallStatus follows.
         h.consumer->prepare_answer = Status(Status::STREAM_CONGESTED);
         h.Accept(Env().Payload(P(1, "q")));
       },
       {"Prepare"}, 55, {"S:1"},
       {"Server is not ready to handle RpcMethod[ostrim.kova.test.EchoTest/Echo, RMT_SIMPLE]",
        "Ignoring Receive"},
       {}},
      {"consumer refuses Next", CLIENT, RMT_SERVER_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q");
         h.Run();
         // A failing Next ends the call with the consumer's own code, 9, which is also sent to the
         // server. The second payload then finds the call finished and is not delivered.
         h.consumer->next_answer = Status(Status::ABORTED);
         h.Peer(ClientEnv().Payload(P(1, "r1")));
         h.Peer(ClientEnv().Payload(P(2, "r2")));
       },
       {"Prepare", "Next:1/r1", "CallStatus:9", "Callback:9"}, 9, {With(kWatchFull, "P:1/q"), "S:9"},
       {"Failed to deliver message: ABORTED"}, {}},
      {"consumer refuses RemoteStatus", CLIENT, RMT_SERVER_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q");
         h.Run();
         // The refusal replaces the server's SUCCESS by 14. The request is out and the server has
         // finished too, so nothing is reported back to it.
         h.consumer->remote_answer = Status(Status::DATA_LOSS);
         h.Peer(ClientEnv().WithStatus(0));
       },
       {"Prepare", "RemoteStatus:0", "CallStatus:14", "Callback:14"}, 14, {With(kWatchFull, "P:1/q")},
       {"Failed to deliver remote status 'SUCCESS': DATA_LOSS"}, {}},
      {"consumer refuses CallStatus", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         // By the time CallStatus is delivered the result is settled. Refusing it is only logged;
         // the code stays 0 and the callback still runs.
         h.consumer->call_status_answer = Status(Status::ABORTED);
         h.Start();
         h.Run();
         h.Send(1, "q");
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r")).WithStatus(0));
       },
       {"Prepare", "Next:1/r", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0, {With(kEchoFull, "P:1/q")},
       {"Failed to deliver call status 'SUCCESS': ABORTED"}, {}},
      {"peer error after a local SUCCESS", CLIENT, RMT_CLIENT_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Done(0);
         h.Run();
         // An error from the peer overrides the local SUCCESS. It is delivered as the call status
         // only: RemoteStatus appears in these rows for SUCCESS alone.
         h.Peer(ClientEnv().WithStatus(5));
       },
       {"Prepare", "CallStatus:5", "Callback:5"}, 5, {"M:ostrim.kova.test.EchoTest/Collect H:1 C:c S:0"},
       {"Is in error state (PERMISSION_DENIED reported by Server)"}, {}},
      {"send refused by the stream", CLIENT, RMT_BIDI_STREAMING, false,
       [&](Harness& h) {
         // Start succeeds although sending is refused, as it sends nothing itself. The first
         // payload then fails, and so does the attempt to report the error, which would have gone
         // out as UNKNOWN; hence the empty sent list.
         h.channel->set_send_status(Status(Status::STREAM_CONGESTED));
         h.Start();
         h.Run();
         h.Send(1, "q");
         h.Run();
       },
       {"Prepare", "CallStatus:55", "Callback:55"}, 55, {},
       {"Couldn't send Message message: STREAM_CONGESTED", "Failed to report status UNKNOWN"}, {}},
      // Receiving.
      {"payload with an error status is not delivered", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q");
         h.Run();
         // The error wins over the payload in the same envelope: r is dropped without a delivery,
         // and the call ends with 7.
         h.Peer(ClientEnv().Payload(P(1, "r")).WithStatus(7));
       },
       {"Prepare", "CallStatus:7", "Callback:7"}, 7, {With(kEchoFull, "P:1/q")}, {}, {"Delivering message"}},
      {"wire status outside 0-15", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q");
         h.Run();
         // A number outside the accepted range is not passed on to the consumer; 99 is turned into
         // 1.
         h.Peer(ClientEnv().WithStatus(99));
       },
       {"Prepare", "CallStatus:1", "Callback:1"}, 1, {With(kEchoFull, "P:1/q")}, {}, {}},
      {"envelope with nothing in it", CLIENT, RMT_BIDI_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         // An envelope must carry at least one of payload, status or window update. This one has
         // none and ends the call with 12. The error is sent without the method prefix although it
         // is the first envelope.
         h.Peer(ClientEnv().Nothing());
       },
       {"Prepare", "CallStatus:12", "Callback:12"}, 12, {"S:12"},
       {"Unexpected message with no payload and no status and no window update"}, {}},
      {"window update alone", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         // A window update is enough to make an envelope valid. It causes no delivery and does not
         // count as the response, so the call goes on as usual.
         h.Peer(ClientEnv().WindowUpdate(100));
         h.Send(1, "q");
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r")).WithStatus(0));
       },
       {"Prepare", "Next:1/r", "RemoteStatus:0", "CallStatus:0", "Callback:0"}, 0, {With(kEchoFull, "P:1/q")}, {},
       {"errorCode"}},
      {"envelopes between Cancel() and its run are dropped", CLIENT, RMT_BIDI_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Cancel();
         // Cancel has been requested but not run yet. Even a complete successful response is
         // dropped in this gap, so the result is 51 and not 0, and the peer's cancel is not taken
         // for the cause.
         h.Peer(ClientEnv().Payload(P(1, "r")).WithStatus(0));
         h.Peer(ClientEnv().Cancel());
         h.Run();
       },
       {"Prepare", "CallStatus:51", "Callback:51"}, 51, {"X"}, {"Cancel Pending, drop received message"},
       {"remotely"}},
      {"payload after the peer's single message", CLIENT, RMT_CLIENT_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q1");
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r1")));
         // A client-streaming call has a single response, so the second payload is an error. The
         // client had not finished sending, and S:12 tells the server.
         h.Peer(ClientEnv().Payload(P(2, "r2")));
       },
       {"Prepare", "Next:1/r1", "CallStatus:12", "Callback:12"}, 12, {With(kCollectFull, "P:1/q1"), "S:12"},
       {"Unexpected message with payload - Server is already done with transmission"}, {}},
      {"payload after the single response, unary client reports nothing", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         h.Send(1, "q");
         h.Run();
         h.Peer(ClientEnv().Payload(P(1, "r1")));
         // The same error as in the row above, but here the request and the response have both
         // been exchanged, so the 12 stays on the client.
         h.Peer(ClientEnv().Payload(P(2, "r2")));
       },
       {"Prepare", "Next:1/r1", "CallStatus:12", "Callback:12"}, 12, {With(kEchoFull, "P:1/q")},
       {"Is in error state (INTERNAL, status is not reported to the Server)"}, {}},
      {"Done with a local-only code", CLIENT, RMT_BIDI_STREAMING, false,
       [&](Harness& h) {
         h.Start();
         h.Run();
         // Code 55 can't be put into an envelope, so the call fails with 12 instead, and that is
         // what the server gets. The following Done(0) is too late to change the result.
         h.Done(55);
         h.Run();
         h.Done(0);
         h.Run();
       },
       {"Prepare", "CallStatus:12", "Callback:12"}, 12, {"S:12"},
       {"Failed to add status STREAM_CONGESTED", "Can't complete the call (with status SUCCESS) in error state"}, {}},
      {"second Accept", SERVER, RMT_SIMPLE, false,
       [&](Harness& h) {
         h.Accept(Env().Payload(P(1, "q")));
         // Calls Accept directly on a call that the harness has already accepted. The second
         // request is not delivered; the running call itself fails with 12.
         h.call->RpcCall::Accept(Env().Payload(P(2, "q")).Wire(), h.consumer, ServerContext());
       },
       {"Prepare", "Next:1/q", "CallStatus:12", "Callback:12"}, 12, {"S:12"}, {"Accept is not handled"}, {}},
      {"payload before the start ran", CLIENT, RMT_SIMPLE, false,
       [&](Harness& h) {
         // The payload meets a call that has not started, which is an error. As in the early
         // cancel, the consumer hears of it only as a final status, without Prepare or Next.
         h.Peer(ClientEnv().Payload(P(1, "r")));
         h.Start();
         h.Run();
         h.Start();  // a repeated start gets no second final status
         h.Run();
       },
       {"CallStatus:12", "Callback:12"}, 12, {"S:12"},
       {"ReceivePayload is not handled", "Got into error state before it could Start"}, {}},
  };
}

TEST(RpcCallTest, Scenarios) {
  // The expected texts are partly trace output, so without this level the checks for present texts
  // would fail and those for absent texts would prove nothing.
  ScopedLogLevel level(library_log_level, log_level::kTrace);
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    // A new capture for each row keeps texts of earlier rows from satisfying logs or spoiling
    // absent_logs and once_logs.
    LogCapture logs;
    Harness h(s.side, s.method, s.short_names);
    EXPECT_EQ(Status::NOT_SET, h.call->status().code);
    s.script(h);
    // Runs whatever the script left in the queue, so that a script may end on a local action or a
    // peer envelope alike.
    h.Run();
    EXPECT_EQ(s.events, h.Events());
    EXPECT_EQ(s.final_code, h.call->status().code);
    EXPECT_TRUE(detail::call_states[h.call->state_id()]->Terminal());
    // The expected count comes from the row itself: 1 if its last event starts with the nine
    // characters "Callback:", otherwise 0, as for the refused Prepare.
    EXPECT_EQ(s.events.empty() || s.events.back().compare(0, 9, "Callback:") != 0 ? 0 : 1, h.callbacks);
    EXPECT_EQ(s.sent, h.Sent());
    for (const auto& m : h.channel->sent()) EXPECT_EQ(h.call->call_id, m.call_id());
    for (const auto& text : s.logs) EXPECT_TRUE(logs.FindText(text).has_value()) << text;
    for (const auto& text : s.absent_logs) EXPECT_FALSE(logs.FindText(text).has_value()) << text;
    for (const auto& text : s.once_logs) EXPECT_EQ(1u, logs.CountText(text)) << text;
    const Strings ops = h.channel->operations();
    const bool unlinked = std::find(ops.begin(), ops.end(), "UnlinkCall") != ops.end();
    EXPECT_EQ(s.unlinked, unlinked);
    // Holds for each row, also when the channel dropped the call itself; the check above tells the
    // two ways apart.
    EXPECT_FALSE(h.channel->linked(h.call->call_id));
  }
}

// The call type depends on the side while the name follows the method: client streaming is
// OUT_STREAM for the client and IN_STREAM for the server, yet both names say ClientStreaming.
TEST(RpcCallTest, CallNamesAndTypesPerSide) {
  struct Case {
    RpcMethodType method;
    CallType client_type;
    const char* client_name;
    CallType server_type;
    const char* server_name;
  };
  const Case cases[] = {
      {RMT_SIMPLE, UNARY, "RpcCall:Client:Unary", UNARY, "RpcCall:Server:Unary"},
      {RMT_CLIENT_STREAMING, OUT_STREAM, "RpcCall:Client:ClientStreaming", IN_STREAM, "RpcCall:Server:ClientStreaming"},
      {RMT_SERVER_STREAMING, IN_STREAM, "RpcCall:Client:ServerStreaming", OUT_STREAM, "RpcCall:Server:ServerStreaming"},
      {RMT_BIDI_STREAMING, BIDI_STREAM, "RpcCall:Client:BidiStreaming", BIDI_STREAM, "RpcCall:Server:BidiStreaming"},
  };
  for (const Case& c : cases) {
    Harness client(CLIENT, c.method);
    Harness server(SERVER, c.method);
    EXPECT_EQ(c.client_type, client.call->call_type());
    EXPECT_STREQ(c.client_name, client.call->call_name());
    EXPECT_EQ(c.server_type, server.call->call_type());
    EXPECT_STREQ(c.server_name, server.call->call_name());
  }
  Harness h(CLIENT, RMT_SIMPLE);
  EXPECT_EQ("RpcCall:Client:Unary[ostrim.kova.test.EchoTest/Echo, 0x0000]", h.call->ToString());
  // Passing a state id appends its name; 0 gives NOT_STARTED. The form without an argument leaves
  // the state out.
  EXPECT_EQ("RpcCall:Client:Unary[ostrim.kova.test.EchoTest/Echo, 0x0000, NOT_STARTED]", h.call->ToString(0));
  RpcMethod odd("", "", "", "x", "svc/x", static_cast<RpcMethodType>(7), CLIENT);
  // The factory gives no call for a method type outside the enum. The next lines construct one
  // directly to reach the fallback name.
  EXPECT_FALSE(client::MakeClientCall(1, h.channel, odd));
  boost::intrusive_ptr<RpcCall> invalid(new client::ClientCall(static_cast<CallType>(3), 1, h.channel, &odd));
  EXPECT_STREQ("RpcCall:INVALID", invalid->call_name());
}

TEST(RpcCallTest, NamesOfStatesAndMethods) {
  const char* names[] = {"NOT_STARTED", "ACTIVE", "LOCAL_DONE", "REMOTE_DONE", "DONE",
                         "CANCELLED", "LOCAL_ERROR", "REMOTE_ERROR", "ERROR"};
  // A state's id is its index in the table, so names, ids and table order must change together.
  // Only 4, 5 and 8 are terminal; LOCAL_ERROR and REMOTE_ERROR are left again on the way to the
  // end.
  for (int i = 0; i < 9; ++i) {
    EXPECT_STREQ(names[i], RpcCall::State::ToString(i));
    EXPECT_EQ(i, detail::call_states[i]->id);
    EXPECT_EQ(i == 4 || i == 5 || i == 8, detail::call_states[i]->Terminal());
  }
  EXPECT_STREQ("<RpcCall::State::INVALID>", RpcCall::State::ToString(9));
  EXPECT_STREQ("<RpcCall::State::INVALID>", RpcCall::State::ToString(-1));
  RpcMethod watch("", "", "", "Watch", "svc/Watch", RMT_SERVER_STREAMING, CLIENT);
  EXPECT_EQ("RpcMethod[svc/Watch, RMT_SERVER_STREAMING]", watch.ToString());
  RpcMethod odd("", "", "", "x", "svc/x", static_cast<RpcMethodType>(7), CLIENT);
  EXPECT_EQ("RpcMethod[svc/x, <RpcMethodType::INVALID>]", odd.ToString());
  EXPECT_EQ(OUT_STREAM, CallTypeOf(RMT_CLIENT_STREAMING, CLIENT));
  EXPECT_EQ(IN_STREAM, CallTypeOf(RMT_CLIENT_STREAMING, SERVER));
  EXPECT_EQ(IN_STREAM, CallTypeOf(RMT_SERVER_STREAMING, CLIENT));
  EXPECT_EQ(OUT_STREAM, CallTypeOf(RMT_SERVER_STREAMING, SERVER));
}

// A state swapped in for REMOTE_DONE whose Enter asks for a further state.
class ScriptedState : public detail::RpcCallActive {
 public:
  // Takes the id of REMOTE_DONE but inherits the handlers of the active state. The argument is the
  // state that Enter will ask for.
  explicit ScriptedState(int32_t asks) : RpcCallActive(REMOTE_DONE), asks_(asks) {}
  void Enter(RpcCall* call) override {
    ++enters;
    // Writing to this reference is how a state asks for a transition; the change itself is made by
    // the caller after Enter returns.
    next_state_of(call) = asks_;
  }
  void Exit(RpcCall*) override { ++exits; }
  int enters = 0;
  int exits = 0;

 private:
  int32_t asks_;
};

// Replaces an entry of the shared state table for one scope. Declare it after the replacement
// state and before the harness: the call is then destroyed first, the table restored next, and the
// replacement last.
class SwappedState {
 public:
  SwappedState(int32_t id, RpcCall::State* state) : id_(id), saved_(detail::call_states[id]) {
    detail::call_states[id] = state;
  }
  ~SwappedState() { detail::call_states[id_] = saved_; }

 private:
  int32_t id_;
  RpcCall::State* saved_;
};

TEST(RpcCallTest, EnterChainsContinueInTheSameEventAndEndOnTheStateJustEntered) {
  ScopedLogLevel level(library_log_level, log_level::kTrace);
  {
    // Asking for the state just entered ends the chain quietly.
    ScriptedState self(RpcCall::State::REMOTE_DONE);
    // Without the restore at the end of the block, later tests would use a pointer to a destroyed
    // state.
    SwappedState swap(RpcCall::State::REMOTE_DONE, &self);
    LogCapture logs;
    Harness h(SERVER, RMT_SIMPLE);
    h.Accept(Env().Payload(Harness::Payload(1, "q")));
    EXPECT_EQ(RpcCall::State::REMOTE_DONE, h.call->state_id());
    EXPECT_EQ(1, self.enters);
    EXPECT_EQ(0, self.exits);
    EXPECT_FALSE(logs.FindText("Already in").has_value());
    h.call->Receive(Env().WithStatus(0).Wire());  // the handler asks for the current state
    // Here the request comes from a handler and not from Enter, so it is logged, but the state is
    // again not entered a second time.
    EXPECT_TRUE(logs.FindText("Already in REMOTE_DONE state").has_value());
    EXPECT_EQ(1, self.enters);
  }
  {
    // An Enter asking for a further state: the chain runs on within one Receive.
    ScriptedState onwards(RpcCall::State::LOCAL_ERROR);
    // The chain goes from REMOTE_DONE through LOCAL_ERROR to ERROR within Accept, with no Run
    // between. The replaced state is therefore entered and left once each.
    SwappedState swap(RpcCall::State::REMOTE_DONE, &onwards);
    Harness h(SERVER, RMT_SIMPLE);
    h.Accept(Env().Payload(Harness::Payload(1, "q")));
    EXPECT_EQ(1, onwards.enters);
    EXPECT_EQ(1, onwards.exits);
    EXPECT_EQ(RpcCall::State::ERROR, h.call->state_id());
    EXPECT_EQ(Status::INTERNAL, h.call->status().code);
  }
}

TEST(RpcCallTest, ThrowingConsumerStillStoresTheStateItLeft) {
  Harness h(SERVER, RMT_SIMPLE);
  h.consumer->on_next = [] { throw std::runtime_error("consumer broke"); };
  KovaRpcMessage first = Env().Payload(Harness::Payload(1, "q")).Wire();
  // This Accept leaves the payload undelivered and the call ACTIVE. The exception can thus be
  // observed in the Receive of the same envelope below.
  h.call->RpcCall::Accept(first, h.consumer, ServerContext());
  EXPECT_EQ(RpcCall::State::ACTIVE, h.call->state_id());
  EXPECT_THROW(h.call->Receive(first), std::runtime_error);
  // ReceivePayload asked for REMOTE_DONE before the consumer threw.
  EXPECT_EQ(RpcCall::State::REMOTE_DONE, h.call->state_id());
  // The stored state makes the call usable after the exception: the server can still reply, and
  // the call ends with 0.
  h.Complete(1, "r", 0);
  h.Run();
  EXPECT_EQ(0, h.call->status().code);
}

TEST(RpcCallTest, StatusCallbackRunsOnceAfterCallStatus) {
  Harness h(CLIENT, RMT_SIMPLE);
  Strings order;
  // Consumer and callback write to the same list, so the final comparison proves both their order
  // and that each ran once.
  h.consumer->on_call_status = [&](const Status& s) {
    order.push_back("CallStatus");
    EXPECT_EQ(s, h.call->status());  // published before the delivery
  };
  h.call->SetStatusCallback([&](const Status&) { order.push_back("Callback"); });
  h.Start();
  h.Run();
  h.Send(1, "q");
  h.Run();
  h.Peer(ClientEnv().Payload(Harness::Payload(1, "r")).WithStatus(0));
  // A stray envelope after the end changes neither the status nor the deliveries.
  h.Peer(ClientEnv().WithStatus(0));
  EXPECT_EQ((Strings{"CallStatus", "Callback"}), order);
  EXPECT_EQ(0, h.call->status().code);
}

}  // namespace
}  // namespace rpc
}  // namespace kova

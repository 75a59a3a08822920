// RpcChannelImpl: the operation queue, the calls and the call table, the receive path to a new
// or established call, and the send path with stream flow control.
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/weak_ptr.hpp>

#include "common/queue/recycle_pool.h"
#include "common/stopwatch.h"
#include "rpc/client_call.h"
#include "rpc/flowcontrol.h"
#include "rpc/log.h"
#include "rpc/rpc_channel_impl.h"
#include "rpc/server_call.h"

namespace kova {
namespace rpc {

namespace {

using Lock = boost::lock_guard<boost::recursive_mutex>;

// A message without a payload counts as 0 bytes, which lets control-only messages and window
// updates pass every window check and leaves the byte counters alone.
uint64_t PayloadBytes(const KovaRpcMessage& message) { return message.has_payload() ? message.payload_size() : 0; }

// Compare-and-swap maximum: the counter only grows.
void RaiseTo(std::atomic<uint64_t>& counter, uint64_t value) {
  // A failed exchange reloads `current`, so the loop compares again with what another thread
  // stored. With the counter at 100, a value of 80 changes nothing and 120 is stored.
  uint64_t current = counter.load();
  while (current < value && !counter.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

// One received message on its way through the queue. It reports the message dequeued and
// consumed to the connection exactly once each, also when it is dropped unrun (the channel
// closed or was destroyed with it queued, or its operation threw). The last reference hands
// it back to its channel's spares, so a message in flight costs no allocation of its own, and
// what the connection's thread allocated for it is freed or reused on that thread.
struct RpcChannelImpl::ReceivedMessage {
  // Only a weak reference is kept, so a queued message does not hold the connection alive; once
  // the connection is gone the reports are skipped.
  explicit ReceivedMessage(const boost::weak_ptr<Connection>& owner) : connection(owner) {}
  void Dequeued() {
    if (dequeued) return;
    // Set before the connection is told, so if that call throws, the later Finish does not report
    // the message a second time.
    dequeued = true;
    if (boost::shared_ptr<Connection> owner = connection.lock()) owner->OnRxMsgDequeued();
  }
  void Consumed() {
    if (consumed) return;
    consumed = true;
    if (boost::shared_ptr<Connection> owner = connection.lock()) owner->OnRxMsgConsumed(message);
  }
  // Reports what is still unreported and lets go of the message's frame and payload. The parsed
  // parts stay: the next message moved in swaps them out on the connection's thread.
  void Finish() {
    // Finish runs from the release of the last reference, which can happen inside a destructor, so
    // no exception may leave it.
    try {
      Dequeued();
      Consumed();
    } catch (...) {
    }
    // Must come after Consumed, which still hands the message to the connection for its
    // accounting.
    message.release_buffers();
  }

  KovaRpcMessage message;
  const boost::weak_ptr<Connection> connection;
  bool dequeued = false;
  bool consumed = false;
  // Starts at 0: the intrusive_ptr built in Take adds the first reference.
  std::atomic<uint32_t> references{0};
  // Keeps the pool alive for a node that outlives its channel. Give clears it again, because a
  // spare node pointing at the pool that holds it would keep both alive for good.
  boost::shared_ptr<ReceivedMessages> spares;  // set while the node is in flight
  ReceivedMessage* recycle_next = nullptr;
};

// Spare nodes: the connection's thread takes one, the dispatcher's thread gives it back, and
// the connection's thread frees the ones beyond kKept.
class RpcChannelImpl::ReceivedMessages {
 public:
  static constexpr std::size_t kKept = 64;

  explicit ReceivedMessages(const boost::weak_ptr<Connection>& owner) : connection_(owner) {}

  static boost::intrusive_ptr<ReceivedMessage> Take(const boost::shared_ptr<ReceivedMessages>& spares,
                                                     KovaRpcMessage&& message) {
    ReceivedMessage* node = spares->nodes_.Take();
    if (node == nullptr) node = new ReceivedMessage(spares->connection_);
    node->message = std::move(message);
    // A reused node comes back from Finish with its flags set; without this reset the connection
    // would hear nothing about the new message.
    node->dequeued = false;
    node->consumed = false;
    node->spares = spares;
    return boost::intrusive_ptr<ReceivedMessage>(node);
  }

  // Runs when the reference count has dropped to 0, so no other thread uses the node any more.
  // Finish comes first because the node may be taken again as soon as it is in the pool.
  static void Give(ReceivedMessage* node) {
    node->Finish();
    // The spares may go with this reference, freeing the node among the others.
    boost::shared_ptr<ReceivedMessages> spares;
    spares.swap(node->spares);
    spares->nodes_.Give(node);
  }

 private:
  const boost::weak_ptr<Connection> connection_;
  queue::RecyclePool<ReceivedMessage> nodes_{kKept};
};

void intrusive_ptr_add_ref(RpcChannelImpl::ReceivedMessage* node) {
  // Relaxed order is enough, since a new reference is made from one that already keeps the node
  // alive.
  node->references.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(RpcChannelImpl::ReceivedMessage* node) {
  // The acquire-release order makes everything other threads did with the node visible to the one
  // that drops the last reference, before Give resets and recycles it.
  if (node->references.fetch_sub(1, std::memory_order_acq_rel) == 1) RpcChannelImpl::ReceivedMessages::Give(node);
}

boost::shared_ptr<RpcChannelImpl::ReceivedMessages> RpcChannelImpl::MakeReceivedMessages(
    const boost::shared_ptr<Connection>& connection) {
  return boost::make_shared<ReceivedMessages>(boost::weak_ptr<Connection>(connection));
}

void RpcChannelImpl::Append(Operation operation) {
  KOVA_RPC_LOG(log_level::kTrace).put("%s Appending operation", ToString().c_str());
  // Pushed before it is counted, so the turn requested by Schedule finds the operation already in
  // the queue.
  operations_.Push(std::move(operation));
  // Only the step from 0 to 1 schedules; an Append that finds 1 or more relies on the turn already
  // due. If a running Process took this operation before it was counted, the count stands at -1
  // here, and nothing needs scheduling because the operation has already run.
  if (queued_operations_.fetch_add(1) == 0) Schedule();
}

void RpcChannelImpl::Schedule() {
  // The scheduler is given an owning pointer, so the channel must already be held by a shared_ptr
  // when its first operation is appended. Without a scheduler the operations just stay queued.
  if (scheduler_) scheduler_->Enqueue(shared_from_this());
}

// A true result means the channel needs another turn: Append does not schedule while the count is
// above 0, so the caller has to see to it. `max` bounds one turn, so a busy channel cannot keep
// the dispatcher to itself.
bool RpcChannelImpl::Process(std::size_t max) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Processing up to %zu operations", ToString().c_str(), max);
  const kova::Stopwatch stopwatch = kova::Stopwatch::StartNew();
  std::size_t run = 0;
  Operation operation;
  // An operation whose Append is still linking it in is left for the next turn.
  while (run < max && operations_.Pop(&operation)) {
    ++run;
    // One failing operation must not stop the channel or the scheduler's run.
    try {
      operation();
    } catch (const std::exception& e) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC500")
          .put("%s Exception in queued operation: %s", ToString().c_str(), e.what());
    } catch (...) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC500")
          .put("%s Exception in queued operation: %s", ToString().c_str(), "unknown");
    }
    // Lets go of the captured calls, buffers and messages before the next operation runs. For a
    // received message this may be the last reference, which sends its node back to the spares.
    operation.clear();
  }
  // The count is lowered once, after the whole batch, so an Append made by a running operation
  // sees it above 0 and does not schedule a second, parallel turn. With 3 operations counted and 2
  // run, 1 is left and the result is true.
  const int64_t left = queued_operations_.fetch_sub(static_cast<int64_t>(run)) - static_cast<int64_t>(run);
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Processed %zu operations in %li ms, %zu pending", ToString().c_str(), run,
           static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopwatch.Elapsed()).count()),
           static_cast<std::size_t>(left > 0 ? left : 0));
  return left > 0;
}

// Pops and lowers the count in rounds until the count is no longer above 0. With 2 counted but
// only 1 linked in, the first round leaves 1, yields, and the next round picks up the other. The
// operations are handed back unrun, so the caller decides where their captured references are
// released.
std::vector<RpcChannelImpl::Operation> RpcChannelImpl::TakeAllOperations() {
  std::vector<Operation> taken;
  for (;;) {
    Operation operation;
    int64_t popped = 0;
    while (operations_.Pop(&operation)) {
      taken.push_back(std::move(operation));
      ++popped;
    }
    // Above 0: an Append has counted an operation it is still linking in; it takes a moment.
    if (queued_operations_.fetch_sub(popped) - popped <= 0) break;
    std::this_thread::yield();
  }
  return taken;
}

std::size_t RpcChannelImpl::queued_operations() const {
  // The count can be below 0 for a moment, and a plain cast would turn -1 into a huge size.
  const int64_t queued = queued_operations_.load();
  return static_cast<std::size_t>(queued > 0 ? queued : 0);
}

// Queued call steps: each operation keeps its own references, so the call outlives it.
void RpcChannelImpl::Start(const boost::intrusive_ptr<RpcCall>& call, const ClientContext& context,
                           const boost::shared_ptr<MessageConsumer>& consumer) {
  Append([call, context, consumer] { call->DoStart(context, consumer); });
}

void RpcChannelImpl::Send(const boost::intrusive_ptr<RpcCall>& call, const boost::intrusive_ptr<SharedBuffer>& buffer) {
  Append([call, buffer] { call->DoSend(buffer); });
}

void RpcChannelImpl::Complete(const boost::intrusive_ptr<RpcCall>& call,
                              const boost::intrusive_ptr<SharedBuffer>& buffer, const Status& status) {
  // With no text to carry, only the code is captured and the Status is rebuilt when the operation
  // runs. A status with a message takes the longer form below, which keeps the text.
  if (status.message.empty()) {
    // Small enough for the operation to hold without an allocation of its own.
    const int32_t code = status.code;
    Append([call, buffer, code] { call->DoComplete(buffer, Status(code)); });
    return;
  }
  Append([call, buffer, status] { call->DoComplete(buffer, status); });
}

void RpcChannelImpl::Done(const boost::intrusive_ptr<RpcCall>& call, const Status& status) {
  // The same split as in Complete: the bare code when there is no text, the whole status
  // otherwise.
  if (status.message.empty()) {
    const int32_t code = status.code;
    Append([call, code] { call->DoDone(Status(code)); });
    return;
  }
  Append([call, status] { call->DoDone(status); });
}

void RpcChannelImpl::Cancel(const boost::intrusive_ptr<RpcCall>& call) {
  // Being queued, a cancel takes effect after the steps of the call that were appended before it,
  // not in the middle of them.
  Append([call] { call->DoCancel(); });
}

void RpcChannelImpl::LinkCall(const boost::intrusive_ptr<RpcCall>& call) {
  // A raw `this` is enough because the queue is a member of the channel; an owning pointer would
  // make the channel keep itself alive through its own queue until the operation ran.
  Append([this, call] { DoLinkCall(call); });
}

boost::intrusive_ptr<RpcCall> RpcChannelImpl::NewCall(const RpcMethod& method) {
  // Checked before NextCallId, so a method of an unusable type does not use up a call id.
  if (CallTypeOf(method.type, CLIENT) == 0) return boost::intrusive_ptr<RpcCall>();
  boost::intrusive_ptr<RpcCall> call = client::MakeClientCall(NextCallId(), shared_from_this(), method);
  // Linked before the caller gets the call, so DoLinkCall is queued ahead of any Start or Send the
  // caller appends, and the call is in the table before its first step runs.
  if (call) LinkCall(call);
  return call;
}

void RpcChannelImpl::DoLinkCall(const boost::intrusive_ptr<RpcCall>& call) {
  // Declared outside the locked block, so a displaced call is released after the mutex is free and
  // its destructor does not run under the lock.
  boost::intrusive_ptr<RpcCall> replaced;
  bool down = false;
  {
    Lock guard(mutex_);
    if (closed_) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Is already closed - won't link call %s", ToString().c_str(), call->ToString().c_str());
      down = true;
    } else {
      boost::intrusive_ptr<RpcCall>& entry = calls_[call->call_id];
      replaced.swap(entry);
      entry = call;
    }
  }
  // The call never entered the table, so it has to be told directly that the channel is down. This
  // happens after unlocking, because it runs the call's own code.
  if (down) call->HandleChannelDown();
}

void RpcChannelImpl::UnlinkCall(uint64_t call_id) {
  // Declared before the guard and so destroyed after it: if this was the last reference, the call
  // is destroyed with the mutex already released.
  boost::intrusive_ptr<RpcCall> released;
  Lock guard(mutex_);
  auto it = calls_.find(call_id);
  if (it != calls_.end()) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Releasing call 0x%04lx", ToString().c_str(), static_cast<unsigned long>(call_id));
    released.swap(it->second);
    calls_.erase(it);
    return;
  }
  // A missing entry is worth a warning only while the channel is open.
  if (!closed_) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Couldn't release call 0x%04lx - not found", ToString().c_str(), static_cast<unsigned long>(call_id));
  }
}

bool RpcChannelImpl::IsLocalFlowControlEnabled() const {
  return flow_control_.load() && flowcontrol::IsFlowControlEnabledForWindow(max_rx_window_);
}

// Decides whether the peer can be held to the announced offset. Before the first announcement that
// offset is 0, and a check against it would reject the very first payload, hence the last
// condition.
bool RpcChannelImpl::PeerWindowEnforced() const {
  return IsLocalFlowControlEnabled() && !global_flow_control_flag_ && peer_flow_control_.load() &&
         announced_offset_.load() != 0;
}

void RpcChannelImpl::Receive(const KovaRpcMessage& message) { Receive(message, nullptr); }

// Passes the same object as the message to inspect and the one to move from. Its contents are
// moved only when it is queued; a dropped message is left as it was, and the result is true either
// way.
bool RpcChannelImpl::TakeReceived(KovaRpcMessage& message) {
  Receive(message, &message);
  return true;
}

void RpcChannelImpl::Receive(const KovaRpcMessage& message, KovaRpcMessage* owned) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Receive(msg=%s)", ToString().c_str(),
           Logger::logLevel.load() >= log_level::kTrace ? message.DebugString(true).c_str() : "...");
  const boost::weak_ptr<Connection>& owner = connection_weak_;
  if (closed()) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC52").put("%s Couldn't receive - already closed", ToString().c_str());
    // Never queued, but its bytes still count as consumed for the connection's credit.
    if (boost::shared_ptr<Connection> connection = owner.lock()) connection->OnRxMsgConsumed(message);
    return;
  }
  // Read before the message may be moved into a node below; with `owned` given, `message` is that
  // same object and must not be used for its contents after Take.
  const uint64_t n = PayloadBytes(message);
  if (n > 0 && PeerWindowEnforced()) {
    const uint64_t received = received_bytes_.load();
    const uint64_t announced = announced_offset_.load();
    // With 60000 bytes received, 65536 announced and 8000 arriving, 68000 is over the limit and
    // the message is dropped. Its bytes are not added to the received count.
    if (received + n > announced) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s StreamFlowControl peer exceeded the window (%lu+%lu=%lu) > %lu", ToString().c_str(),
               static_cast<unsigned long>(received), static_cast<unsigned long>(n),
               static_cast<unsigned long>(received + n), static_cast<unsigned long>(announced));
      if (boost::shared_ptr<Connection> connection = owner.lock()) connection->OnRxMsgConsumed(message);
      // Later messages of the overrunning stream are dropped the same way; one close is enough.
      if (!window_overrun_.exchange(true)) Close(true, CLOSE_REASON_STREAM_CONGESTED);
      return;
    }
  }
  boost::intrusive_ptr<ReceivedMessage> received =
      ReceivedMessages::Take(received_messages_, owned != nullptr ? std::move(*owned) : KovaRpcMessage(message));
  // Reported before Append, so the connection hears of the message being queued before the
  // dispatcher can report it dequeued.
  if (boost::shared_ptr<Connection> connection = owner.lock()) connection->OnRxMsgQueued();
  if (n > 0 && IsLocalFlowControlEnabled()) {
    // Also counted before Append. The dispatcher later subtracts consumed from received as
    // unsigned values, and consumed running ahead would wrap to a huge backlog and hold back the
    // window update.
    const uint64_t total = received_bytes_.fetch_add(n) + n;
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s StreamFlowControl received:%lu total:%lu", ToString().c_str(), static_cast<unsigned long>(n),
             static_cast<unsigned long>(total));
  }
  // The captured reference is what keeps the node in flight; if the operation is destroyed unrun,
  // releasing it still makes the reports.
  Append([this, received] { DoReceive(received); });
}

void RpcChannelImpl::DoReceive(const boost::intrusive_ptr<ReceivedMessage>& received) {
  // Checked again, because the channel may have closed while the message waited in the queue.
  if (closed()) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC52").put("%s Couldn't receive - already closed", ToString().c_str());
    received->Dequeued();
    received->Consumed();
    return;
  }
  const KovaRpcMessage& message = received->message;
  received->Dequeued();
  // NOT_SET means there is nothing to answer. Like SUCCESS it ends the function without a reply;
  // any other code is sent back to the peer.
  Status result(Status::NOT_SET);
  if (!message.frame_header().has_rpc_control()) {
    // A separate window update: the connection has applied its offset; nothing for a call.
  } else if (!message.method_name().empty()) {
    result = ReceiveForNewCall(message);
  } else {
    result = ReceiveForEstablishedCall(message);
  }
  // Reported only after the call has handled the message, so the connection does not count the
  // bytes as consumed while they are still being worked on.
  received->Consumed();
  ScheduleWindowUpdateIfNeeded(PayloadBytes(message));
  if (result.code == Status::NOT_SET || result.code == Status::SUCCESS) return;
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Receive failed for call %lu - replying with status %s", ToString().c_str(),
           static_cast<unsigned long>(message.call_id()), result.ToString().c_str());
  // The reply carries just the call id and the status, with no method name, so a receiving channel
  // of this class treats it as a message for an established call.
  KovaRpcMessage reply;
  reply.set_call_id(message.call_id());
  if (!FillStatusMsg(result, reply.mutable_rpc_control()->mutable_status())) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC50")
        .put("%s Failed to report status %s - couldn't build StatusMsg", ToString().c_str(), result.ToString().c_str());
    return;
  }
  Send(reply);
}

void RpcChannelImpl::ScheduleWindowUpdateIfNeeded(uint64_t n) {
  if (n == 0 || !IsLocalFlowControlEnabled()) return;
  // fetch_add returns the old value, so adding `n` gives the total that includes this message.
  const uint64_t consumed = consumed_bytes_.fetch_add(n) + n;
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s StreamFlowControl consumed:%lu total:%lu", ToString().c_str(), static_cast<unsigned long>(n),
           static_cast<unsigned long>(consumed));
  const uint64_t window = max_rx_window_;
  const uint64_t received = received_bytes_.load();
  const uint64_t announced = announced_offset_.load();
  if (!WindowUpdateNeeded(window, announced, received, consumed)) return;
  bool expected = false;
  // Lets only one update wait in the queue at a time. Send and DoWindowUpdate clear the mark.
  if (!window_update_scheduled_.compare_exchange_strong(expected, true)) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s StreamFlowControl window update was already scheduled", ToString().c_str());
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s StreamFlowControl schedule window update, received:%lu processed:%lu offset:%lu", ToString().c_str(),
           static_cast<unsigned long>(received), static_cast<unsigned long>(consumed),
           static_cast<unsigned long>(announced));
  Append([this] { DoWindowUpdate(); });
}

// With a window of 900, a backlog of 450 or a credit of 600 holds the update back. Announced 900,
// received 400 and consumed 350 give a backlog of 50 and a credit of 550, so an update is due and
// would announce 350 + 900 = 1250.
bool RpcChannelImpl::WindowUpdateNeeded(uint64_t window, uint64_t announced, uint64_t received, uint64_t consumed) {
  // A backlog of half a window will bring an update later; two thirds of credit is plenty.
  return !(received - consumed >= window / 2 || announced - consumed >= window * 2 / 3);
}

// With short names on, service "Echo" and name "Ping" give "Echo/Ping". The result refers either
// to `name` or to the shared buffer, so it is good only while the message lives and until the next
// call of this function.
const std::string& RpcChannelImpl::MethodKey(const std::string& name) {
  if (!short_method_names_.load()) return name;
  method_key_.assign(service_).append(1, '/').append(name);
  return method_key_;
}

Status RpcChannelImpl::ReceiveForNewCall(const KovaRpcMessage& message) {
  const std::string& name = message.method_name();
  KOVA_RPC_LOG(log_level::kDebug).put("%s ReceiveForNewCall method %s", ToString().c_str(), name.c_str());
  const std::string& key = MethodKey(name);
  const RpcServiceRegistry::RegisteredMethod found =
      registry_ ? registry_->FindMethod(key) : RpcServiceRegistry::RegisteredMethod();
  RpcServiceMethod* method = found.method;
  if (method == nullptr) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC503")
        .put("%s Can't find RPC method %s", ToString().c_str(), name.c_str());
    return Status(Status::UNIMPLEMENTED);
  }
  const uint64_t call_id = message.call_id();
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s New call 0x%04lx for %s", ToString().c_str(), static_cast<unsigned long>(call_id),
           method->ToString().c_str());
  boost::shared_ptr<Connection> connection;
  {
    Lock guard(mutex_);
    auto it = calls_.find(call_id);
    // A second opening message for a live id leaves the existing call untouched and is answered
    // with INTERNAL.
    if (it != calls_.end() && it->second) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC50")
          .put("%s Can't start new call (0x%04lx for %s) - already exists", ToString().c_str(),
               static_cast<unsigned long>(call_id), method->ToString().c_str());
      return Status(Status::INTERNAL);
    }
    // Copied under the lock for use after it, since the channel may let go of its connection
    // meanwhile.
    connection = connection_;
  }
  // Made without the lock held. The id found free above is still free below, because this function
  // and DoLinkCall, which add entries, run on the dispatcher one at a time.
  boost::intrusive_ptr<server::ServerCall> call =
      server::MakeServerCall(call_id, shared_from_this(), method, found.gate);
  if (!call) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC50")
        .put("%s Unexpected method type %i", ToString().c_str(), static_cast<int>(method->type));
    return Status(Status::INTERNAL);
  }
  {
    Lock guard(mutex_);
    // Entered before Accept, so that the call can already be found, or unlinked, if Accept leads
    // to either.
    calls_[call_id] = call;
  }
  const kova::net::Endpoint remote = connection ? connection->GetRemoteEndpoint() : kova::net::Endpoint();
  const kova::net::PeerAuthentication peer =
      connection ? connection->GetRemoteAuthentication() : kova::net::PeerAuthentication();
  // Accept comes first, so the call knows its peer before it handles any request data.
  call->Accept(message, remote, peer);
  // A request carried by the opening message reaches the call too.
  call->Receive(message);
  return Status(Status::SUCCESS);
}

Status RpcChannelImpl::ReceiveForEstablishedCall(const KovaRpcMessage& message) {
  const uint64_t call_id = message.call_id();
  boost::intrusive_ptr<RpcCall> call;
  {
    Lock guard(mutex_);
    KOVA_RPC_LOG(log_level::kDebug).put("%s ReceiveForEstablishedCall", ToString().c_str());
    auto it = calls_.find(call_id);
    // The reference taken here keeps the call alive if it is unlinked while it handles the message
    // outside the lock.
    if (it != calls_.end()) call = it->second;
  }
  if (call) {
    call->Receive(message);
    return Status(Status::SUCCESS);
  }
  const ostrim::kova::rpc::RpcControlMsg& control = message.rpc_control();
  // An error status for an unknown call is logged and not answered. DoReceive's own error replies
  // arrive here on the other side, and answering them with another status could send errors back
  // and forth.
  if (control.has_status() && control.status().code() != 0) {
    const std::string code_name = ostrim::kova::rpc::RpcStatusMsg::StatusCode_Name(control.status().code());
    if (control.status().code() == ostrim::kova::rpc::RpcStatusMsg::UNAVAILABLE) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC503")
          .put("%s Received failed status : %s with message : %s", ToString().c_str(), code_name.c_str(),
               control.status().message().c_str());
    } else {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Ignoring received message for non existing call 0x%04lx with status %s", ToString().c_str(),
               static_cast<unsigned long>(call_id), code_name.c_str());
    }
    return Status(Status::NOT_SET);
  }
  KOVA_RPC_LOG(log_level::kError)
      .tag("errorCode:RPC54")
      .put("%s Received message for non existing call 0x%04lx", ToString().c_str(),
           static_cast<unsigned long>(call_id));
  // Makes DoReceive tell the peer that this call does not exist here.
  return Status(Status::INTERNAL);
}

Status RpcChannelImpl::Send(KovaRpcMessage& message) {
  boost::shared_ptr<Connection> connection;
  {
    Lock guard(mutex_);
    if (closed_ || !connection_) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC51")
          .put("%s Can't send message - channel is closed", ToString().c_str());
      return Status(Status::COMMUNICATION_ERROR);
    }
    connection = connection_;
  }
  const uint64_t n = PayloadBytes(message);
  // The window applies only to payloads, and only once the peer has announced an offset. A window
  // update has no payload and so gets through even when the peer's window is full.
  if (flow_control_.load() && !global_flow_control_flag_ && n > 0 && remote_flow_control_.load() &&
      !IsMessageFitRemoteWindow(n)) {
    // Nothing waits for window space: a message that does not fit ends the stream.
    Close(true, CLOSE_REASON_STREAM_CONGESTED);
    return Status(Status::STREAM_CONGESTED);
  }
  message.set_trace_enabled(trace_.load());
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Sending message %s", ToString().c_str(),
           Logger::logLevel.load() >= log_level::kTrace ? message.DebugString(false).c_str() : "...");
  const RpcStreamPriority priority = Priority_ChannelToStream(priority_);
  message.set_stream_id(stream_id_);
  {
    Lock guard(mutex_);
    // Only the first message of the stream carries the priority. The lock is needed because Send
    // may run on several threads at once.
    if (!priority_sent_) {
      priority_sent_ = true;
      message.set_priority(priority);
    }
  }
  // Every outgoing message doubles as a window update: with 300 bytes consumed and a window of 900
  // it announces 1200. A message from DoWindowUpdate already has its offset and keeps it.
  if (IsLocalFlowControlEnabled() && !message.has_stream_byte_offset()) {
    const uint64_t offset = CalculateByteOffset();
    message.set_stream_byte_offset(offset);
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s StreamFlowControl attach window update: %lu", ToString().c_str(), static_cast<unsigned long>(offset));
  }
  // Recorded before the frame leaves: the peer may answer within the new window before
  // Connection::Send returns, and the receive check must already allow it.
  if (message.has_stream_byte_offset()) SetByteOffset(message.stream_byte_offset());
  // Called after the mutex is released; the local reference keeps the connection alive even if the
  // channel closes during the call.
  const Status status = connection->Send(message, priority);
  if (status.code != Status::SUCCESS) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC51")
        .put("%s Couldn't send message: %s", ToString().c_str(), status.ToString().c_str());
    // Only congestion of the connection closes the channel here; other failures are just returned
    // to the caller.
    if (status.code == Status::CONNECTION_CONGESTED) Close(true, CLOSE_REASON_CONNECTION_CONGESTED);
  } else {
    if (n > 0) {
      // Every payload byte of the stream counts against the peer's absolute offsets, also the
      // ones sent before its first offset arrived.
      const uint64_t total = sent_bytes_.fetch_add(n) + n;
      if (remote_flow_control_.load()) {
        KOVA_RPC_LOG(log_level::kDebug)
            .put("%s StreamFlowControl sent:%lu total:%lu", ToString().c_str(), static_cast<unsigned long>(n),
                 static_cast<unsigned long>(total));
      }
    }
    KOVA_RPC_LOG(log_level::kDebug).put("%s Successfully sent message", ToString().c_str());
  }
  // With local flow control on, this message carried an offset itself, so the next consumption may
  // schedule a fresh update. One already queued still runs and can only repeat or raise the
  // offset.
  window_update_scheduled_.store(false);
  return status;
}

// Sends a message holding only the stream id and the offset. Having no rpc control part, it is
// passed over by DoReceive on a peer of this class. Going through Send also records the offset as
// announced.
void RpcChannelImpl::DoWindowUpdate() {
  KovaRpcMessage message;
  message.set_stream_id(stream_id_);
  const uint64_t offset = CalculateByteOffset();
  message.set_stream_byte_offset(offset);
  const Status status = Send(message);
  if (status.code != Status::SUCCESS) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC51")
        .put("%s StreamFlowControl couldn't send window update: %s", ToString().c_str(), status.ToString().c_str());
  } else {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s StreamFlowControl window update sent %lu", ToString().c_str(), static_cast<unsigned long>(offset));
  }
  // Needed in addition to the reset in Send, which returns early on a closed channel without
  // reaching it.
  window_update_scheduled_.store(false);
}

// Senders on different threads may record their offsets out of order; 1200 arriving after 1300
// leaves 1300 in place.
void RpcChannelImpl::SetByteOffset(uint64_t offset) { RaiseTo(announced_offset_, offset); }

void RpcChannelImpl::SetRemoteByteOffset(uint64_t offset) {
  // The offset is raised before the flag is set. Send reads the flag first, so once it sees flow
  // control on, it compares with a real offset and not with the initial 0.
  RaiseTo(remote_offset_, offset);
  if (!remote_flow_control_.exchange(true)) {
    KOVA_RPC_LOG(log_level::kInfo).put("%s StreamFlowControl remote enabled", ToString().c_str());
  }
}

// Offsets count from the start of the stream, so the total sent is compared, not the bytes in
// flight. With 1000 sent and an offset of 1200, a payload of 200 still fits and one of 201 does
// not.
bool RpcChannelImpl::IsMessageFitRemoteWindow(uint64_t size) const {
  const uint64_t sent = sent_bytes_.load();
  const uint64_t offset = remote_offset_.load();
  if (sent + size <= offset) return true;
  KOVA_RPC_LOG(log_level::kWarning)
      .put("%s StreamFlowControl can't send message (%lu+%lu=%lu) > %lu", ToString().c_str(),
           static_cast<unsigned long>(sent), static_cast<unsigned long>(size), static_cast<unsigned long>(sent + size),
           static_cast<unsigned long>(offset));
  return false;
}

}  // namespace rpc
}  // namespace kova

// The follower of the configuration database's tracing settings, the facade's Init over a
// database client, and the span context of the database's messages.
#include "wft/workflow_tarkdb.h"

#include <algorithm>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "wft/detail/span_context_fields.h"
#include "wft/log.h"
#include "wft/workflow_util.h"

namespace kova {
namespace wft {

using namespace ostrim::kova::tarkdb;

// Translates workflow names used in the database into the root span names that key
// TraceConfig::granular. An entry whose workflow is not listed here has no effect.
const std::map<std::string, std::string> WorkflowTarkdb::root_span_str_table_ = {
    {"PortAttachOp", "HandlerThread.DoVifPortOperation"},
    {"VifConnectOp", "ConfigApp.HandleDPUpdateMsg"},
};

namespace {
// The clients that hold the module's callbacks (a client refuses a second registration), under
// the facade's lock.
bool FirstRegistration(const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client) {
  // Weak pointers, so that the list does not keep a client alive. The vector has no lock of its
  // own and relies on the caller holding the facade's lock exclusively.
  static std::vector<boost::weak_ptr<kova::tarkdb::TarkDbClient>> registered;
  // Clients that are gone are dropped first, so the list does not grow with every client ever
  // followed.
  registered.erase(std::remove_if(registered.begin(), registered.end(),
                                  [](const boost::weak_ptr<kova::tarkdb::TarkDbClient>& weak) { return weak.expired(); }),
                   registered.end());
  for (const auto& weak : registered) {
    // Two pointers share an owner when neither orders before the other. Comparing owners rather
    // than addresses keeps a new client that reuses a freed address from passing for the old one.
    if (!weak.owner_before(client) && !client.owner_before(weak)) return false;
  }
  registered.push_back(client);
  return true;
}
}  // namespace

// The client keeps the callbacks for its whole life, past any follower: they reach the follower
// in force when they run, when it follows the client that delivers.
void WorkflowTarkdb::UpdateCurrent_(const kova::tarkdb::TarkDbClient* client, const MonitorUpdateMsg& msg) {
  // The returned pointer keeps the follower alive for the whole callback, even if Init replaces it
  // meanwhile. Follower_ has released its lock by then, so the update can go on to call the facade
  // again. With no matching follower the update is dropped.
  if (boost::shared_ptr<WorkflowTarkdb> follower = WorkflowUtil::Follower_(client)) follower->MonitorUpdateCB(msg);
}

void WorkflowTarkdb::BarrierCurrent_(const kova::tarkdb::TarkDbClient* client) {
  if (boost::shared_ptr<WorkflowTarkdb> follower = WorkflowUtil::Follower_(client)) follower->MonitorBarrierCB();
}

// A follower made this way has no client, so Start registers nothing.
WorkflowTarkdb::WorkflowTarkdb(const std::string& service) : service_(service) {}

WorkflowTarkdb::WorkflowTarkdb(const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client,
                               const std::string& service)
    : service_(service), db_client_(client) {}

WorkflowTarkdb::~WorkflowTarkdb() = default;

void WorkflowTarkdb::Start() { RegisterMonitorCB(); }

void WorkflowTarkdb::RegisterMonitorCB() {
  if (!db_client_) return;
  // The raw pointer serves only as an identity that Follower_ compares. Binding the shared pointer
  // instead would make the client own itself through its callbacks and never be freed.
  const kova::tarkdb::TarkDbClient* client = db_client_.get();
  db_client_->RegisterMonitorCallback(WORKFLOW_TRACE_MODULE_ID,
                                      boost::bind(&WorkflowTarkdb::UpdateCurrent_, client, boost::placeholders::_1),
                                      boost::bind(&WorkflowTarkdb::BarrierCurrent_, client), WORKFLOW_TRACE_VDB_ID);
  // The monitor is configured after the callbacks are registered, so that updates it brings find
  // them in place.
  MonitorStatementMsg statement;
  statement.mutable_statement()->set_object_type(static_cast<ObjectType>(WORKFLOW_TRACE_OBJECT_TYPE));
  statement.set_flag(true);
  db_client_->ConfigureMonitor({statement}, {}, WORKFLOW_TRACE_MODULE_ID, WORKFLOW_TRACE_VDB_ID);
}

void WorkflowTarkdb::MonitorUpdateCB(const MonitorUpdateMsg& msg) {
  if (msg.object_type() == INVALID_OBJECT_TYPE) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Received INVALID type msg from TarkDB");
    return;
  }
  // Messages of other types, or without an object, are ignored without a log line and leave the
  // tracing settings alone.
  if (msg.object_type() == WORKFLOW_TRACE_OBJECT_TYPE && msg.has_object()) UpdateTracerConfig(msg);
}

void WorkflowTarkdb::MonitorBarrierCB() {}

// Leads to one of three outcomes: an unreadable object changes nothing, absent or disabled trace
// settings destroy the tracer, and enabled settings are gathered into a fresh TraceConfig and
// passed to Init.
void WorkflowTarkdb::UpdateTracerConfig(const MonitorUpdateMsg& msg) {
  GlobalConfigMsg global;
  if (!global.ParseFromString(msg.object())) {
    // A corrupt object says nothing about the settings: tracing stays as it is.
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Failed to parse global configuration from TarkDB");
    return;
  }
  KOVA_WFT_LOG(log_level::kInfo)
      .put("Workflow tracing receive global configuration %s", global.DebugString().c_str());
  if (!global.has_workflow_trace_config()) {
    KOVA_WFT_LOG(log_level::kInfo).put("Received empty trace msg from TarkDB and delete tracer");
    WorkflowUtil::Destroy(service_);
    return;
  }
  const WorkFlowTraceConfigMsg& settings = global.workflow_trace_config();
  if (!settings.enabled()) {
    WorkflowUtil::Destroy(service_);
    return;
  }
  TraceConfig config;
  config.enabled = true;
  config.tracer_type = settings.tracer_type();
  // Fields absent from the message become 0 here, not the defaults of TraceConfig. A missing queue
  // size or sampler type therefore gives a record that IsValidConfig refuses, and a missing
  // address does so for JAEGER. A missing sampler parameter is valid, but with CONST it means that
  // no root span is sampled.
  config.jaeger_ip = settings.has_jaeger_address() ? settings.jaeger_address().ipv4() : 0;
  config.max_queue_size = settings.has_max_queue_size() ? settings.max_queue_size() : 0;
  config.sampler_type = settings.has_sampler_type() ? settings.sampler_type() : 0;
  config.sampler_param = settings.has_sampler_param() ? settings.sampler_param() : 0.0;
  // A faulty or unsuitable entry is skipped by itself; the entries after it and the other settings
  // still apply.
  for (const WorkFlowGranularEntryMsg& entry : settings.granular()) {
    if (!entry.has_workflow_name()) {
      KOVA_WFT_LOG(log_level::kError)
          .tag(kErrorTag)
          .put("Invalid workflow granular setting entry, name:%s",
               entry.has_entry_name() ? entry.entry_name().c_str() : "null");
      continue;
    }
    const std::string& workflow = entry.workflow_name();
    if (entry.tags().empty()) {
      KOVA_WFT_LOG(log_level::kError)
          .tag(kErrorTag)
          .put("Invalid workflow granular setting entry: %s, no tag field", workflow.c_str());
      continue;
    }
    // A whole tag must equal the label: "TN" among several tags is enough, while "TN1" does not
    // match.
    if (std::find(entry.tags().begin(), entry.tags().end(), TraceConfig::WORKFLOW_TN_TAG_LABEL) ==
        entry.tags().end()) {
      KOVA_WFT_LOG(log_level::kDebug).put("Skip granular setting for workflow entry:%s", workflow.c_str());
      continue;
    }
    auto internal = root_span_str_table_.find(workflow);
    if (internal == root_span_str_table_.end()) {
      KOVA_WFT_LOG(log_level::kInfo)
          .put("Skip granular setting for workflow entry:%s, no internal span name", workflow.c_str());
      continue;
    }
    // An entry that does not say whether it is enabled counts as disabled.
    const bool enabled = entry.has_enabled() && entry.enabled();
    // emplace keeps an existing key, so of two entries for the same workflow the first one
    // decides. For example, PortAttachOp enabled and later disabled stays true under
    // HandlerThread.DoVifPortOperation.
    config.granular.emplace(internal->second, enabled);
    KOVA_WFT_LOG(log_level::kInfo)
        .put("Add granular setting for workflow entry:%s(%s), enabled:%d", workflow.c_str(), internal->second.c_str(),
             enabled ? 1 : 0);
  }
  WorkflowUtil::Init(config, service_);
}

void WorkflowUtil::Init(const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client, const std::string& service) {
  if (!client) {
    KOVA_WFT_LOG(log_level::kInfo).put("Invalid tarkdb client");
    return;
  }
  boost::shared_ptr<WorkflowTarkdb> follower;
  boost::shared_ptr<WorkflowTarkdb> released;
  bool first = false;
  {
    boost::unique_lock<boost::shared_mutex> lock(rwLock_);
    // A repeated call with the client already followed keeps the present follower, along with the
    // service name it was made with.
    if (client_ && client_->client() == client) {
      KOVA_WFT_LOG(log_level::kInfo).put("Workflow tracing already follows this tarkdb client");
      return;
    }
    follower = boost::make_shared<WorkflowTarkdb>(client, service);
    // Holds the old follower past the locked block, so that if this is its last reference, its
    // destructor and the release of its client run without the facade's lock.
    released = client_;
    client_ = follower;
    // A client followed before still holds callbacks that find the new follower.
    first = FirstRegistration(client);
  }
  // Outside the facade's lock: registering takes the client's lock, under which the client
  // delivers updates that take the facade's lock.
  released.reset();
  // Example: following client A, then B, then A again while A is still alive makes a new follower
  // on the third call but registers nothing, since A's callbacks are still in place and look up
  // the follower by client.
  if (first) follower->Start();
}

// Returns null when client is not the one followed now, which silences late updates from a client
// that was replaced. The shared lock lets several deliveries look up the follower at once.
boost::shared_ptr<WorkflowTarkdb> WorkflowUtil::Follower_(const kova::tarkdb::TarkDbClient* client) {
  boost::shared_lock<boost::shared_mutex> lock(rwLock_);
  if (client_ && client_->client().get() == client) return client_;
  return boost::shared_ptr<WorkflowTarkdb>();
}

TraceInfo WorkflowUtil::GetTraceInfoFromString(const SpanContextMsg& msg) {
  detail::SpanContextFields fields;
  fields.trace_id_low = msg.trace_id_low();
  fields.trace_id_high = msg.trace_id_high();
  fields.span_id = msg.span_id();
  fields.parent_span_id = msg.parent_span_id();
  // Flags are copied only when the message carries them; otherwise the initial value in
  // SpanContextFields stands.
  if (msg.has_flags()) fields.flags = msg.flags();
  // Baggage items are passed on in message order, repeated keys included; the conversion below
  // receives them as a list.
  for (const auto& item : msg.baggage()) fields.items.push_back(TraceOpaqueDataV2{item.key(), item.value()});
  return detail::TraceInfoFromSpanContext(fields);
}

}  // namespace wft
}  // namespace kova

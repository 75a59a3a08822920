// One collector registration of a client: which kind of value its function returns, the
// function and its context, the interval and, while collected, its timer.
// Threads: built under the client's registrations lock; a tick holds its registration by shared
// pointer, so unregistering meanwhile frees nothing it uses.
#pragma once

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include "common/timer.h"
#include "metrics_agent_message.pb.h"
#include "mev/mev_builders.h"
#include "ostrim/kova/mev.pb.h"

namespace kova {
namespace mev {

using StringCollector = boost::function<std::string(void*)>;
using BooleanCollector = boost::function<bool(void*)>;
using NumericalCollector = boost::function<double(void*)>;
using MessageCollector = boost::function<boost::shared_ptr<MetricsAgentMessage>(void*)>;
using MpTsdbCollector = boost::function<boost::shared_ptr<ostrim::kova::mev::AgentsMetricsMsg>(void*)>;
using CollectorFunction =
    boost::variant<NumericalCollector, StringCollector, BooleanCollector, MessageCollector, MpTsdbCollector>;

struct FuncTypeStruct {
  MevDataType type = MevDataTypeNoUse;  // which collector kind `function` holds
  CollectorFunction function;
  void* context = nullptr;  // passed unchanged to every call; never read here
};

// True when `f` holds no callable.
bool IsEmptyCollector(const CollectorFunction& f);

struct MevMetricsReg {
  std::string key;
  FuncTypeStruct funcType;
  int interval = 0;  // seconds
  boost::shared_ptr<Timer> timer;  // only while collected
};

}  // namespace mev
}  // namespace kova

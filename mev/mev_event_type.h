// The health client's event vocabulary: MevEventType (what agent processes register for),
// its process-wide mapping to the agent's wire enumeration, and MevEvent, one registration item.
// Threads: every function may be called from any thread; the table is built once on first use
// and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/container/vector.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "ostrim/kova/mev.pb.h"

namespace kova {
namespace mev {

using ostrim::kova::mev::MevClientEventsMsgType;

// Values are fixed: the C interface and the wire carry them as they stand. 0: no known type.
enum MevEventType : int32_t {
  ChannelRecover = 1,
  MetricManagerConfigPresent = 5,
  MetricManagerConfigRevoked = 6,
  ProfileChange = 7,
  FullsyncResult = 8,
  CollectMetric = 9,
};

// One item of an event (un)registration: `names` is empty for every type but CollectMetric,
// whose items carry exactly one metric-set name each.
struct MevEvent {
  MevEventType eventType = static_cast<MevEventType>(0);
  std::vector<std::string> names;
};

using MevEventVector = boost::container::vector<MevEvent>;

class MevEventTypeConverter {
 public:
  // One row: the event, its printable name, its wire type, and whether the agent pushes it.
  struct EventTypeTuple {
    EventTypeTuple(MevEventType value, std::string name, MevClientEventsMsgType pbType);

    MevEventType value;
    std::string name;
    MevClientEventsMsgType pbType;
    bool remote;
  };

  struct ByValue {};
  struct ByName {};
  struct ByPbType {};

  using Table = boost::multi_index_container<
      EventTypeTuple,
      boost::multi_index::indexed_by<
          boost::multi_index::hashed_unique<
              boost::multi_index::tag<ByValue>,
              boost::multi_index::member<EventTypeTuple, MevEventType, &EventTypeTuple::value>>,
          boost::multi_index::hashed_unique<
              boost::multi_index::tag<ByName>,
              boost::multi_index::member<EventTypeTuple, std::string, &EventTypeTuple::name>>,
          boost::multi_index::hashed_unique<
              boost::multi_index::tag<ByPbType>,
              boost::multi_index::member<EventTypeTuple, MevClientEventsMsgType,
                                         &EventTypeTuple::pbType>>>>;

  // The process-wide table, built on the first call (exactly once, also under concurrent calls).
  static const Table& GetInstance();
  // The printable name; "" for a value not in the table.
  static std::string ToString(const MevEventType& value);
  // The event of a wire type; 0 for a wire type not in the table.
  static MevEventType ConvertType(const MevClientEventsMsgType& pbType);
  // Removes in place every item whose type is unknown or local; the others keep their order.
  static void FilterLocalEvents(MevEventVector& events);
  // The wire type of an event; 0 for a value not in the table.
  static MevClientEventsMsgType ToPbType(const MevEventType& value);
  // Whether the agent pushes this event (false for unknown values).
  static bool IsRemote(const MevEventType& value);
};

}  // namespace mev
}  // namespace kova

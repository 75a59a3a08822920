/*
 * Translates events between their local value, printable name and wire type through one constant
 * table with a hashed index for each of the three. Whether an event is remote is worked out once,
 * when its row is built, and FilterLocalEvents relies on that flag through IsRemote. Lookups that
 * miss return an empty or zero value instead of failing.
 */
#include "mev/mev_event_type.h"

#include <boost/unordered_set.hpp>

#include "mev/log.h"

namespace kova {
namespace mev {
namespace {

// Of the events in the table, only ChannelRecover (1) is outside this set and so local.
bool InRemoteSet(MevEventType value) {
  static const boost::unordered_set<int32_t> remoteSet = {5, 6, 7, 8, 9};
  return remoteSet.count(value) != 0;
}

MevClientEventsMsgType Wire(int value) { return static_cast<MevClientEventsMsgType>(value); }

}  // namespace

MevEventTypeConverter::EventTypeTuple::EventTypeTuple(MevEventType value_in, std::string name_in,
                                                      MevClientEventsMsgType pbType_in)
    : value(value_in), name(std::move(name_in)), pbType(pbType_in), remote(InRemoteSet(value_in)) {
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevEventTypeConverter::EventTypeTuple: event %d is %s", static_cast<int>(value),
           remote ? "remote" : "local");
}

const MevEventTypeConverter::Table& MevEventTypeConverter::GetInstance() {
  // A function-local static: C++11 guarantees one construction under concurrent first calls.
  static const Table table = [] {
    // Event and wire numbers differ for all rows but the first: ProfileChange is event 7 and wire
    // type 9. All three indexes are unique, so insert drops a new row that repeats a value, name
    // or wire type, without an error.
    Table t;
    t.insert(EventTypeTuple(ChannelRecover, "ChannelRecover", Wire(1)));
    t.insert(EventTypeTuple(MetricManagerConfigPresent, "MetricManagerConfigPresent", Wire(7)));
    t.insert(EventTypeTuple(MetricManagerConfigRevoked, "MetricManagerConfigRevoked", Wire(8)));
    t.insert(EventTypeTuple(ProfileChange, "ProfileChange", Wire(9)));
    t.insert(EventTypeTuple(FullsyncResult, "FullsyncResult", Wire(10)));
    t.insert(EventTypeTuple(CollectMetric, "CollectMetric", Wire(11)));
    return t;
  }();
  return table;
}

std::string MevEventTypeConverter::ToString(const MevEventType& value) {
  const auto& index = GetInstance().get<ByValue>();
  auto it = index.find(value);
  return it == index.end() ? std::string() : it->name;
}

MevEventType MevEventTypeConverter::ConvertType(const MevClientEventsMsgType& pbType) {
  const auto& index = GetInstance().get<ByPbType>();
  auto it = index.find(pbType);
  return it == index.end() ? static_cast<MevEventType>(0) : it->value;
}

MevClientEventsMsgType MevEventTypeConverter::ToPbType(const MevEventType& value) {
  const auto& index = GetInstance().get<ByValue>();
  auto it = index.find(value);
  return it == index.end() ? Wire(0) : it->pbType;
}

bool MevEventTypeConverter::IsRemote(const MevEventType& value) {
  const auto& index = GetInstance().get<ByValue>();
  auto it = index.find(value);
  return it != index.end() && it->remote;
}

void MevEventTypeConverter::FilterLocalEvents(MevEventVector& events) {
  auto it = events.begin();
  while (it != events.end()) {
    if (IsRemote(it->eventType)) {
      ++it;
    } else {
      // erase returns the item after the removed one, so `it` must not advance here as well, or
      // that item would go unchecked.
      it = events.erase(it);
    }
  }
}

}  // namespace mev
}  // namespace kova

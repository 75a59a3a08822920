// Builders of the SmartNIC-side monitored changes: host-switch SmartNIC backings (object type
// 219) and SmartNIC demux entries (218), and the uuid of a SmartNIC's management address as
// the SmartNIC node utility makes it.
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrim/kova/core.pb.h"
#include "ostrim/kova/tarkdb.pb.h"

namespace kova {
namespace upm {
namespace testing {

// The uuid of SmartNIC address 169.254.0.<n>: bytes 0-3 0xbb, 4-11 zero, 12-15 the address.
ostrim::kova::UuidMsg SmartnicUuid(uint8_t n);
std::string SmartnicUuidText(uint8_t n);

// Object type 219; an absent uuid is left unset.
ostrim::kova::tarkdb::MonitorUpdateMsg BackingUpdate(const std::string& host_switch,
                                                    std::optional<ostrim::kova::UuidMsg> active,
                                                    std::optional<ostrim::kova::UuidMsg> standby, uint32_t vdb,
                                                    int code);

// One SmartNIC pair of a demux entry; absent ids are left unset.
using DemuxPair = std::pair<std::optional<ostrim::kova::UuidMsg>, std::optional<ostrim::kova::UuidMsg>>;
// Object type 218.
ostrim::kova::tarkdb::MonitorUpdateMsg DemuxUpdate(const std::string& entity, int entity_type,
                                                  const std::vector<DemuxPair>& pairs, int code);

}  // namespace testing
}  // namespace upm
}  // namespace kova

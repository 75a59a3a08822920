// Builders of the configuration database's monitored changes (MonitorUpdateMsg) for each object
// type the profile manager decodes, and of identifiers and profiles. Ids are small numbers
// turned into UuidMsg {high: 0xA0, low: n}. Code 7 is add or update, 8 delete.
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrim/kova/core.pb.h"
#include "ostrim/kova/tarkdb.pb.h"

namespace kova {
namespace upm {
namespace testing {

using ostrim::kova::tarkdb::MonitorUpdateMsg;
using ostrim::kova::tarkdb::ProfileMsg;
using ostrim::kova::tarkdb::ProfileType;

constexpr int kAdd = 7;
constexpr int kDelete = 8;

ostrim::kova::UuidMsg Uuid(uint64_t n);
// The serialized identifier, as the graph keys it.
std::string Id(uint64_t n);
// The uuid text of Id(n).
std::string IdText(uint64_t n);
std::vector<std::string> Ids(const std::vector<uint64_t>& ns);

// One update of an object type: object, operation code and, when given, the previous object.
MonitorUpdateMsg MakeUpdate(ostrim::kova::tarkdb::ObjectType type, const std::string& object, int code,
                            const std::optional<std::string>& previous = std::nullopt);

// Object type 2, 4 or 5. previous: the previous object's id; previous_without_id: a previous
// object present but lacking its identifier.
MonitorUpdateMsg PortUpdate(ostrim::kova::tarkdb::ObjectType type, uint64_t id, int code,
                            std::optional<uint64_t> previous = std::nullopt, bool previous_without_id = false);
// Object type 31; kind 0 leaves the kind unset; previous_kind set gives a previous object.
MonitorUpdateMsg ContainerUpdate(uint64_t id, int kind, int code, std::optional<int> previous_kind = std::nullopt);
// Object type 130; the previous object (with previous_kind) when previous_groups is given.
MonitorUpdateMsg EntityGroupUpdate(uint64_t entity, int kind, const std::vector<uint64_t>& groups, int code,
                                   std::optional<std::vector<uint64_t>> previous_groups = std::nullopt,
                                   int previous_kind = -1);
// Object type 131.
MonitorUpdateMsg VmGroupUpdate(const std::string& vm, const std::vector<uint64_t>& groups, int code,
                               std::optional<std::vector<uint64_t>> previous_groups = std::nullopt);

ProfileMsg MakeProfile(uint64_t id, ProfileType type, std::optional<uint32_t> precedence,
                       const std::vector<uint64_t>& containers = {}, const std::vector<uint64_t>& ports = {},
                       const std::vector<uint64_t>& nodes = {});
// Object type 105.
MonitorUpdateMsg ProfileObjectUpdate(const ProfileMsg& profile, int code, const ProfileMsg* previous = nullptr);

}  // namespace testing
}  // namespace upm
}  // namespace kova

// Decoders, one table from monitored changes to the graph operations they mean, and the lines of
// what is refused.
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/upm/update_builders.h"
#include "upm/log.h"
#include "upm/upm_service_impl.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
namespace tdb = ostrim::kova::tarkdb;

// "7" for Id(7), the text itself for a VM id.
std::string Name(NodeType type, const std::string& id) {
  // VM ids are compared as plain text, so they are returned before any attempt to parse them as a
  // UUID message.
  if (type == NODE_VM) return id;
  ostrim::kova::UuidMsg uuid;
  // An id that fails to parse, or whose high half is not 0xA0, becomes "?" and so shows up as a
  // mismatch in the rendered line. High 0xA0 with low 7 gives "7".
  if (!uuid.ParseFromString(id) || uuid.high() != 0xA0) return "?";
  return std::to_string(uuid.low());
}

const char* Op(Operation operation) {
  switch (operation) {
    case OPERATION_ADD: return "+";
    case OPERATION_DELETE: return "-";
    case OPERATION_UPDATE: return "~";
    default: return "0";
  }
}

// Flattens the three lists into text so that a case can be compared with one vector. Nodes come
// first, then profiles, then relations. Order inside a list is kept, but order between lists is
// lost: in the VM group case "N- VM vm-1 v2", from the third update, is printed before the "R+" of
// the first.
std::vector<std::string> Render(const NodeOperations& nodes, const ProfileOperations& profiles,
                                const RelationOperations& relations) {
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    out.push_back(std::string("N") + Op(n.operation) + " " + NodeTypeText(n.type) + " " + Name(n.type, n.id) + " v" +
                  std::to_string(n.vdb_id));
  }
  for (const auto& p : profiles) {
    // The name comes from the operation's own id, while precedence and low come from the profile
    // it carries. Printing both shows whether the decoder filled the key and the body
    // consistently.
    std::string text = std::string("P") + Op(p.operation) + " " + Name(NODE_PROFILE, p.id) + " v" +
                       std::to_string(p.vdb_id) + " prec " + std::to_string(p.profile.precedence()) + " low " +
                       std::to_string(p.profile.id().low());
    out.push_back(text);
  }
  for (const auto& r : relations) {
    // The VDb ids are printed in the order of the two ends, so "CONTAINER 10 LSP 1 v1/3" has the
    // container on VDb 1 and the port on VDb 3.
    out.push_back(std::string("R") + Op(r.operation) + " " + NodeTypeText(r.type1) + " " + Name(r.type1, r.id1) +
                  " " + NodeTypeText(r.type2) + " " + Name(r.type2, r.id2) + " v" + std::to_string(r.vdb_id1) + "/" +
                  std::to_string(r.vdb_id2));
  }
  return out;
}

// What a case registers before decoding: one observer per entity type, each with the same list of
// profile types.
struct Monitors {
  std::vector<EntityType> entities;
  std::list<ProfileType> types;
};

// SECURITY_SWITCH_PROFILE must stay out of this list, because the case for a type nobody monitors
// runs with kAll.
const Monitors kAll{{ENTITY_LSP, ENTITY_TN, ENTITY_VM, ENTITY_LRP},
                    {tdb::IPFIX_SWITCH_PROFILE, tdb::QOS_SWITCH_PROFILE}};

struct Update {
  MonitorUpdateMsg msg;
  uint32_t vdb = 1;
};

// Works on its own copy of the profile and puts the precedence and targets inside the IPFIX body,
// leaving the profile's outer fields as the caller built them.
ProfileMsg WithIpfixBody(ProfileMsg profile, uint32_t precedence, std::vector<uint64_t> switches,
                         std::vector<uint64_t> ports, std::vector<uint64_t> groups) {
  auto* body = profile.mutable_ipfix_switch_profile();
  body->set_precedence(precedence);
  auto* targets = body->mutable_applied_to();
  for (uint64_t s : switches) *targets->add_logical_switches() = Uuid(s);
  for (uint64_t p : ports) *targets->add_logical_ports() = Uuid(p);
  for (uint64_t g : groups) *targets->add_groups() = Uuid(g);
  return profile;
}

TEST(UpmDecodersTest, UpdatesToOperations) {
  // The two versions overlap on purpose. Container 11, LSP 2 and TN 3 are in both and must give no
  // relation operation. Container 10 and LSP 1 are dropped, and container 12, LSP 5 and TN 6 are
  // new, which makes the five relation lines of the changed-profile case.
  const ProfileMsg ipfix_old = MakeProfile(50, tdb::IPFIX_SWITCH_PROFILE, 4, {10, 11}, {1, 2}, {3});
  const ProfileMsg ipfix_new = MakeProfile(50, tdb::IPFIX_SWITCH_PROFILE, 4, {11, 12}, {2, 5}, {3, 6});
  const ProfileMsg qos = MakeProfile(60, tdb::QOS_SWITCH_PROFILE, 9, {10}, {1}, {3});
  const ProfileMsg security = MakeProfile(70, tdb::SECURITY_SWITCH_PROFILE, 1, {10});
  // The outer precedence is left out, so the expected "prec 12" can come from the body alone. The
  // last list here names groups, which decode to CONTAINER 30, unlike the last list of
  // MakeProfile, which decodes to TN.
  const ProfileMsg body_only = WithIpfixBody(MakeProfile(80, tdb::IPFIX_SWITCH_PROFILE, std::nullopt), 12, {20},
                                             {1}, {30});
  // Each row is compared as a whole, so an operation too many fails it just as a missing one does.
  // A row with an empty expected list states that its updates are dropped without an operation.
  const struct {
    const char* name;
    // The monitored types filter the output. With TN as the sole entity type, the four entity
    // group updates of kinds 1 to 4 leave just "R+ CONTAINER 10 TN 3 v1/1".
    Monitors monitors;
    // Updates run in order, and a delete may depend on the previous object it carries. Container
    // 10 is deleted with kind 0 but previous kind 1, and still gives "N- CONTAINER 10 v1".
    // Container 21 is deleted with kind 2 and no previous object, and gives nothing.
    std::vector<Update> updates;
    std::vector<std::string> expected;
  } cases[] = {
      {"switch port added then changed",
       kAll,
       {{PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd)}, {PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd, 1)}},
       {"N+ LSP 1 v1"}},
      {"switch port deleted on its VDb", kAll, {{PortUpdate(tdb::LogSwitchPortConfig, 1, kDelete, 1), 5}},
       {"N- LSP 1 v5"}},
      {"previous port without id counts as none", kAll,
       {{PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd, std::nullopt, true)}}, {"N+ LSP 1 v1"}},
      {"router ports and transport nodes", kAll,
       {{PortUpdate(tdb::LogRouterPortConfig, 4, kAdd)}, {PortUpdate(tdb::LogRouterPortConfig, 4, kAdd, 4)},
        {PortUpdate(tdb::TransportNodeConfig, 5, kAdd)}, {PortUpdate(tdb::TransportNodeConfig, 5, kDelete)}},
       {"N+ LRP 4 v1", "N+ TN 5 v1", "N- TN 5 v1"}},
      {"operation code 9", kAll, {{PortUpdate(tdb::LogSwitchPortConfig, 1, 9)}}, {}},
      {"containers by kind", kAll,
       {{ContainerUpdate(10, 1, kAdd)},
        {ContainerUpdate(20, 2, kAdd)},
        {ContainerUpdate(10, 1, kAdd, 1)},
        {ContainerUpdate(11, 0, kAdd)},
        {ContainerUpdate(12, 3, kAdd)},
        {ContainerUpdate(10, 0, kDelete, 1)},
        {ContainerUpdate(21, 2, kDelete)}},
       {"N+ CONTAINER 10 v1", "N+ LS 20 v1", "N- CONTAINER 10 v1"}},
      {"logical switch ignored without LSP observers", Monitors{{ENTITY_TN}, {tdb::IPFIX_SWITCH_PROFILE}},
       {{ContainerUpdate(20, 2, kAdd)}, {ContainerUpdate(10, 1, kAdd)}}, {"N+ CONTAINER 10 v1"}},
      {"entity groups change from A B to B C", kAll,
       {{EntityGroupUpdate(1, 1, {11, 12}, kAdd, std::vector<uint64_t>{10, 11}), 3}},
       {"R- CONTAINER 10 LSP 1 v1/3", "R+ CONTAINER 12 LSP 1 v1/3"}},
      {"entity groups deleted with the previous object's", kAll,
       {{EntityGroupUpdate(2, 0, {}, kDelete, std::vector<uint64_t>{10, 11}, 2)}},
       {"R- CONTAINER 10 LRP 2 v1/1", "R- CONTAINER 11 LRP 2 v1/1"}},
      {"entity kinds only while monitored", Monitors{{ENTITY_TN}, {tdb::IPFIX_SWITCH_PROFILE}},
       {{EntityGroupUpdate(1, 1, {10}, kAdd)}, {EntityGroupUpdate(2, 2, {10}, kAdd)},
        {EntityGroupUpdate(3, 3, {10}, kAdd)}, {EntityGroupUpdate(4, 4, {10}, kAdd)}},
       {"R+ CONTAINER 10 TN 3 v1/1"}},
      {"VM group relations", kAll,
       {{VmGroupUpdate("vm-1", {10}, kAdd), 2},
        {VmGroupUpdate("vm-1", {11}, kAdd, std::vector<uint64_t>{10}), 2},
        {VmGroupUpdate("vm-1", {}, kDelete, std::vector<uint64_t>{11}), 2}},
       {"N+ VM vm-1 v2", "N- VM vm-1 v2", "R+ CONTAINER 10 VM vm-1 v1/2", "R- CONTAINER 10 VM vm-1 v1/2",
        "R+ CONTAINER 11 VM vm-1 v1/2", "R- CONTAINER 11 VM vm-1 v1/2"}},
      {"VM relations need a VM observer", Monitors{{ENTITY_LSP}, {tdb::IPFIX_SWITCH_PROFILE}},
       {{VmGroupUpdate("vm-1", {10}, kAdd)}}, {}},
      {"profile on another VDb", kAll, {{ProfileObjectUpdate(qos, kAdd), 3}}, {}},
      {"profile of a type nobody monitors", kAll, {{ProfileObjectUpdate(security, kAdd)}}, {}},
      {"profile added, applied-to per list", kAll,
       {{ProfileObjectUpdate(qos, kAdd)}},
       {"P+ 60 v1 prec 9 low 60", "R+ PROFILE 60 CONTAINER 10 v1/1", "R+ PROFILE 60 LSP 1 v1/1",
        "R+ PROFILE 60 TN 3 v1/1"}},
      {"port and node lists only while monitored", Monitors{{ENTITY_VM}, {tdb::QOS_SWITCH_PROFILE}},
       {{ProfileObjectUpdate(qos, kAdd)}}, {"P+ 60 v1 prec 9 low 60", "R+ PROFILE 60 CONTAINER 10 v1/1"}},
      {"profile changed: differences per list", kAll,
       {{ProfileObjectUpdate(ipfix_new, kAdd, &ipfix_old)}},
       {"P~ 50 v1 prec 4 low 50", "R- PROFILE 50 CONTAINER 10 v1/1", "R+ PROFILE 50 CONTAINER 12 v1/1",
        "R- PROFILE 50 LSP 1 v1/1", "R+ PROFILE 50 LSP 5 v1/1", "R+ PROFILE 50 TN 6 v1/1"}},
      {"profile deleted with the previous profile", kAll,
       {{ProfileObjectUpdate(qos, kDelete, &qos)}},
       {"P- 60 v1 prec 9 low 60", "R- PROFILE 60 CONTAINER 10 v1/1", "R- PROFILE 60 LSP 1 v1/1",
        "R- PROFILE 60 TN 3 v1/1"}},
      {"IPFIX body: precedence and its three lists", kAll,
       {{ProfileObjectUpdate(body_only, kAdd)}},
       {"P+ 80 v1 prec 12 low 80", "R+ PROFILE 80 CONTAINER 20 v1/1", "R+ PROFILE 80 CONTAINER 30 v1/1",
        "R+ PROFILE 80 LSP 1 v1/1"}},
      {"garbled bytes give nothing", kAll,
       {{MakeUpdate(tdb::Container, "\x0a\x05zz", 7)},
        {MakeUpdate(tdb::EntityGroupRelation, "\xff", 7)},
        {MakeUpdate(tdb::Profile, "\x12\xff\xff", 7)}},
       {}},
  };
  for (const auto& c : cases) {
    // Each row gets a new service, because observers registered for one row would change what the
    // next one decodes. Nothing is dispatched here, so a default-constructed callback is enough.
    UPMServiceImpl svc{UPMServiceImpl::DispatchCallback()};
    // Registration has to come before decoding, since the decoders consult the monitored types
    // while they run.
    for (EntityType e : c.monitors.entities) svc.AddProfileMonitor(e, c.monitors.types);
    // The lists live outside the update loop, so the operations of a row's updates pile up in
    // arrival order.
    NodeOperations nodes;
    ProfileOperations profiles;
    RelationOperations relations;
    // True does not mean that something was appended: operation code 9, garbled bytes and
    // unmonitored profiles return true as well.
    for (const auto& u : c.updates) EXPECT_TRUE(svc.DecodeUpdate(u.msg, u.vdb, &nodes, &profiles, &relations)) << c.name;
    std::vector<std::string> got = Render(nodes, profiles, relations);
    EXPECT_EQ(c.expected, got) << c.name;
  }
}

TEST(UpmDecodersTest, GarbledPortBytesStillDecodeAsAnEmptyIdentifier) {
  // Kept on purpose: a port whose object does not parse is added under the empty identifier.
  UPMServiceImpl svc{UPMServiceImpl::DispatchCallback()};
  // No observer is registered in this test, and the port still yields a node operation.
  NodeOperations nodes;
  ProfileOperations profiles;
  RelationOperations relations;
  svc.DecodeUpdate(MakeUpdate(tdb::LogSwitchPortConfig, "", 7), 1, &nodes, &profiles, &relations);
  // This has to be fatal, because front() on an empty list is undefined.
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ("", nodes.front().id);
}

TEST(UpmDecodersTest, RefusedUpdatesAndTheirLines) {
  kova::testing::LogCapture logs;
  UPMServiceImpl svc{UPMServiceImpl::DispatchCallback()};
  // QoS is monitored so that its type is no reason to drop the profile sent further down on VDb 3.
  svc.AddProfileMonitor(ENTITY_LSP, {tdb::QOS_SWITCH_PROFILE});
  NodeOperations nodes;
  ProfileOperations profiles;
  RelationOperations relations;
  for (int type : {0, 77}) {
    // Without this, the second round could find the line logged by the first and pass wrongly.
    logs.Clear();
    MonitorUpdateMsg update = MakeUpdate(static_cast<tdb::ObjectType>(type), "", 7);
    EXPECT_FALSE(svc.DecodeUpdate(update, 1, &nodes, &profiles, &relations));
    auto line = logs.FindText("UPMServiceImpl: Invalid tarkdb message");
    ASSERT_TRUE(line) << type;
    EXPECT_EQ("errorCode:UPMEC000", line->tag);
    EXPECT_EQ(2, line->level);
    EXPECT_EQ("upm", line->component);
  }
  logs.Clear();
  MonitorUpdateMsg untyped = PortUpdate(tdb::LogSwitchPortConfig, 1, 7);
  // An absent type is treated differently from the invalid values above: the call returns true and
  // logs nothing.
  untyped.clear_object_type();
  EXPECT_TRUE(svc.DecodeUpdate(untyped, 1, &nodes, &profiles, &relations));
  EXPECT_EQ(0u, logs.Count());

  svc.DecodeUpdate(ProfileObjectUpdate(MakeProfile(60, tdb::QOS_SWITCH_PROFILE, 1), kAdd), 3, &nodes, &profiles,
                   &relations);
  auto wrong = logs.FindText("UPMServiceImpl::DecodeProfileMsg: wrong vdb id 3");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(3, wrong->level);
  // The lists are shared by the whole test, so this one check covers both invalid types, the
  // untyped update and the profile on the wrong VDb.
  EXPECT_TRUE(nodes.empty() && profiles.empty() && relations.empty());
}

TEST(UpmDecodersTest, PrintMsgNamesTheObjectType) {
  kova::testing::LogCapture logs;
  // The level is raised before the decode, because the message dump is written while DecodeUpdate
  // runs.
  kova::testing::ScopedLogLevel level(kova::upm::library_log_level, 5);
  UPMServiceImpl svc{UPMServiceImpl::DispatchCallback()};
  NodeOperations nodes;
  ProfileOperations profiles;
  RelationOperations relations;
  // Operation 7 is the value the dump must print as OBJECT_OPERATION_ADD_OR_UPDATE.
  svc.DecodeUpdate(PortUpdate(tdb::LogSwitchPortConfig, 1, 7), 1, &nodes, &profiles, &relations);
  auto line = logs.FindText("UPMService received LogSwitchPortConfig MSG ");
  ASSERT_TRUE(line);
  // Searching the text of the line already found requires the heading and the dump to be in the
  // same log record.
  EXPECT_NE(std::string::npos, line->text.find("OP_MSG operation: OBJECT_OPERATION_ADD_OR_UPDATE"));
}

}  // namespace

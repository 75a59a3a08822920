// The tarkdb package: object types stay open, a modification holds one part, presence survives
// on the fields the client tests, and the services carry the names and call kinds the daemon
// serves.
#include <string>

#include <gtest/gtest.h>

#include "ostrim/kova/tarkdb.kova.pb.h"
#include "ostrim/kova/tarkdb.pb.h"

namespace {

using namespace ostrim::kova::tarkdb;

TEST(TarkDbDefinitionsTest, UnnamedObjectTypeSurvivesRoundTripWithPresence) {
  MonitorUpdateMsg update;
  EXPECT_FALSE(update.has_object_type());
  // 77 has no name in the enum, as the empty ObjectType_Name below confirms. It must come back as
  // the same number and still count as present.
  update.set_object_type(static_cast<ObjectType>(77));
  // The explicit length keeps the zero byte. Without it the text would end after \xff and hold one
  // byte.
  update.set_object("\xff\x00", 2);
  MonitorUpdateMsg back;
  ASSERT_TRUE(back.ParseFromString(update.SerializeAsString()));
  EXPECT_TRUE(back.has_object_type());
  EXPECT_EQ(77, static_cast<int>(back.object_type()));
  EXPECT_EQ(std::string("\xff\x00", 2), back.object());
  EXPECT_FALSE(back.has_previous_object());
  EXPECT_EQ("", ObjectType_Name(back.object_type()));

  // The invalid type set explicitly is still present.
  MonitorUpdateMsg zero;
  // ParseFromString clears its target first, so the 77 parsed earlier can't be what makes the
  // field present in the reused message.
  zero.set_object_type(INVALID_OBJECT_TYPE);
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_TRUE(back.has_object_type());
}

TEST(TarkDbDefinitionsTest, ObjectTypeNumbersOfTheConsumers) {
  // These pairs are a contract with the consumers: the number goes over the wire, so renumbering a
  // type would make them read one object as another.
  const struct {
    int number;
    const char* name;
  } cases[] = {{2, "LogSwitchPortConfig"},   {4, "LogRouterPortConfig"}, {5, "TransportNodeConfig"},
               {31, "Container"},            {105, "Profile"},           {130, "EntityGroupRelation"},
               {131, "VmGroupRelation"},     {136, "GlobalConfig"},      {218, "SmartnicDemux"},
               {219, "HostSwitchSmartnicBacking"}};
  for (const auto& c : cases) {
    // A number without a name yields an empty string, so a removed type fails here just as a
    // renamed one does.
    EXPECT_EQ(c.name, ObjectType_Name(static_cast<ObjectType>(c.number))) << c.number;
  }
}

TEST(TarkDbDefinitionsTest, ModifyHoldsAtMostOnePart) {
  ModifyMsg modify;
  EXPECT_EQ(ModifyMsg::PART_NOT_SET, modify.part_case());
  modify.mutable_put_msg()->mutable_object()->set_object_type(Profile);
  // Merely asking for the mutable copy part selects it and discards the put part set above. Code
  // that fills a modification must not touch a second part.
  modify.mutable_copy_msg()->add_vdb_ids(3);
  EXPECT_FALSE(modify.has_put_msg());
  EXPECT_EQ(ModifyMsg::kCopyMsg, modify.part_case());
  EXPECT_FALSE(modify.copy_msg().has_vdb_id());  // unset means VDb 1
  // Replaces the copy part in turn, so the serialized message carries the flush alone and the
  // parsed one reports that case.
  modify.mutable_flush_msg()->set_object_type(Container);
  ModifyMsg back;
  ASSERT_TRUE(back.ParseFromString(modify.SerializeAsString()));
  EXPECT_EQ(ModifyMsg::kFlushMsg, back.part_case());
  EXPECT_EQ(Container, back.flush_msg().object_type());
}

TEST(TarkDbDefinitionsTest, VDbIdAndBarrierPresence) {
  GetRequestMsg get;
  GetRequestMsg get_back;
  ASSERT_TRUE(get_back.ParseFromString(get.SerializeAsString()));
  EXPECT_FALSE(get_back.has_vdb_id());
  // Zero is a real value here and differs from an id left out. Readers have to ask has_vdb_id()
  // before they rely on the number.
  get.set_vdb_id(0);
  ASSERT_TRUE(get_back.ParseFromString(get.SerializeAsString()));
  EXPECT_TRUE(get_back.has_vdb_id());

  MonitorResponseMsg response;
  EXPECT_FALSE(response.has_barrier());
  // The getter returns a default instance and doesn't create the submessage, so reading it leaves
  // has_barrier() false.
  EXPECT_FALSE(response.barrier().barrier());  // absent reads as false
  response.mutable_barrier()->set_barrier(true);
  MonitorResponseMsg back;
  ASSERT_TRUE(back.ParseFromString(response.SerializeAsString()));
  EXPECT_TRUE(back.barrier().barrier());
}

TEST(TarkDbDefinitionsTest, ServicesAndCallKinds) {
  // The full name includes the proto package, so moving a service to another package changes what
  // clients must call.
  EXPECT_STREQ("ostrim.kova.tarkdb.TarkDb", TarkDb::Stub::service_full_name());
  EXPECT_STREQ("ostrim.kova.tarkdb.TarkDbOps", TarkDbOps::Stub::service_full_name());
  const struct {
    const kova::rpc::RpcMethod& method;
    const char* full_name;
    kova::rpc::RpcMethodType type;
  } cases[] = {
      {TarkDb::method_Modify(), "ostrim.kova.tarkdb.TarkDb/Modify", kova::rpc::RMT_CLIENT_STREAMING},
      {TarkDb::method_Get(), "ostrim.kova.tarkdb.TarkDb/Get", kova::rpc::RMT_SIMPLE},
      {TarkDb::method_Query(), "ostrim.kova.tarkdb.TarkDb/Query", kova::rpc::RMT_SIMPLE},
      {TarkDb::method_Monitor(), "ostrim.kova.tarkdb.TarkDb/Monitor", kova::rpc::RMT_SERVER_STREAMING},
      {TarkDb::method_ConfigureMonitor(), "ostrim.kova.tarkdb.TarkDb/ConfigureMonitor", kova::rpc::RMT_SIMPLE},
      {TarkDb::method_CreateVDb(), "ostrim.kova.tarkdb.TarkDb/CreateVDb", kova::rpc::RMT_SIMPLE},
      {TarkDb::method_DeleteVDb(), "ostrim.kova.tarkdb.TarkDb/DeleteVDb", kova::rpc::RMT_SIMPLE},
      {TarkDb::method_GetVDbId(), "ostrim.kova.tarkdb.TarkDb/GetVDbId", kova::rpc::RMT_SIMPLE},
      {TarkDbOps::method_GetSchema(), "ostrim.kova.tarkdb.TarkDbOps/GetSchema", kova::rpc::RMT_SIMPLE},
      {TarkDbOps::method_GetSchemaVersion(), "ostrim.kova.tarkdb.TarkDbOps/GetSchemaVersion",
       kova::rpc::RMT_SIMPLE},
  };
  // Each method is checked for its "service/method" name and its call kind. Modify streams from
  // the client, Monitor streams from the server and the other eight are simple calls; a change of
  // kind in the proto shows up here under the method's name.
  for (const auto& c : cases) {
    EXPECT_STREQ(c.full_name, c.method.full_name);
    EXPECT_EQ(c.type, c.method.type) << c.full_name;
  }
}

}  // namespace

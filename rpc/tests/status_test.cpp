/*
 * Pins the numbers and texts that RPC statuses, close reasons and the error category show to
 * callers, and the conversions between a status and its protobuf message. Codes 0 to 15 may travel
 * on the wire, while 51 to 56 exist locally. Filling a message refuses anything outside the wire
 * range, and reading one turns such a code into 1. The expected texts are written out by hand
 * here, so a renumbered or reworded entry fails the tests. The last test covers the short hex form
 * of a uuid.
 */
#include "rpc/status.h"

#include <string>

#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include "ostrim/kova/rpc.pb.h"
#include "rpc/close_reason.h"
#include "rpc/error.h"
#include "rpc/uuid_tail.h"

namespace kova {
namespace rpc {
namespace {

using ostrim::kova::rpc::RpcStatusMsg;

// A second, independent copy of the code table. Local codes are shifted to index from 0, so 53
// gives kLocal[2], "COMMUNICATION_ERROR". The gap from 16 to 50 and anything beyond 56 is invalid,
// whereas -1 has its own text.
const char* ExpectedStatusText(int code) {
  static const char* const kWire[] = {
      "SUCCESS",          "UNKNOWN",   "INVALID_ARGUMENT",    "NOT_FOUND",     "ALREADY_EXISTS",
      "PERMISSION_DENIED", "UNAUTHENTICATED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",          "OUT_OF_RANGE", "UNIMPLEMENTED",     "INTERNAL",      "UNAVAILABLE",
      "DATA_LOSS",        "APPLICATION_ERROR"};
  static const char* const kLocal[] = {"CANCELED",         "TIMEOUT",          "COMMUNICATION_ERROR",
                                       "SEND_BUFFER_FULL", "STREAM_CONGESTED", "CONNECTION_CONGESTED"};
  if (code == -1) return "<NOT_SET>";
  if (code >= 0 && code <= 15) return kWire[code];
  if (code >= 51 && code <= 56) return kLocal[code - 51];
  return "<INVALID>";
}

TEST(StatusTest, EveryCodeAndCloseReasonText) {
  // The range runs one past each end of the named codes, -1 to 56, and crosses the gap between the
  // wire and local ones.
  for (int code = -1; code <= 57; ++code) {
    EXPECT_STREQ(Status(code).StatusStr(), ExpectedStatusText(code)) << code;
  }
  EXPECT_STREQ(Status(INT32_MIN).StatusStr(), "<INVALID>");

  const char* const kReasons[] = {"unknown reason",
                                  "network error",
                                  "settings timeout",
                                  "protocol error",
                                  "closed by remote",
                                  "closed by user",
                                  "shutdown",
                                  "keepalive expired",
                                  "keepalive error",
                                  "ack_stream timeout",
                                  "stream is congested",
                                  "connection is congested",
                                  "version is not supported",
                                  "remote certificates revoked",
                                  "remote certificates CRL validation failed",
                                  "remote self-signed certificates validation failed"};
  // Both ends step one outside the table, so -1 and 16 must give the fallback text and never index
  // kReasons.
  for (int reason = -1; reason <= 16; ++reason) {
    const char* expected = reason >= 0 && reason <= 15 ? kReasons[reason] : "<CloseReason::INVALID>";
    EXPECT_STREQ(CloseReasonToCStr(static_cast<CloseReason>(reason)), expected) << reason;
  }
}

// The colon and the message appear only when there is a message, even for success. An unknown
// number such as 99 is not printed; its fallback text takes its place.
TEST(StatusTest, ToStringWithAndWithoutMessage) {
  EXPECT_EQ(Status().ToString(), "<NOT_SET>");
  EXPECT_EQ(Status(0).ToString(), "SUCCESS");
  EXPECT_EQ(Status(0, "ok").ToString(), "SUCCESS: ok");
  EXPECT_EQ(Status(-1, "why").ToString(), "<NOT_SET>: why");
  EXPECT_EQ(Status(99, "x").ToString(), "<INVALID>: x");
  EXPECT_EQ(Status(53).ToString(), "COMMUNICATION_ERROR");
}

TEST(StatusTest, AppStatusConstantsAndCallOperator) {
  // The order matters: the position in this array is the code the constant must carry, so
  // NOT_FOUND at index 3 must have code 3.
  const AppStatus* const constants[] = {
      &AppStatus::SUCCESS,         &AppStatus::UNKNOWN,           &AppStatus::INVALID_ARGUMENT,
      &AppStatus::NOT_FOUND,       &AppStatus::ALREADY_EXISTS,    &AppStatus::PERMISSION_DENIED,
      &AppStatus::UNAUTHENTICATED, &AppStatus::RESOURCE_EXHAUSTED, &AppStatus::FAILED_PRECONDITION,
      &AppStatus::ABORTED,         &AppStatus::OUT_OF_RANGE,      &AppStatus::UNIMPLEMENTED,
      &AppStatus::INTERNAL,        &AppStatus::UNAVAILABLE,       &AppStatus::DATA_LOSS,
      &AppStatus::APPLICATION_ERROR};
  for (int code = 0; code < 16; ++code) {
    EXPECT_EQ(constants[code]->code, code);
    EXPECT_TRUE(constants[code]->message.empty());
    // The constant's name is the wire enumerator's name.
    EXPECT_EQ(RpcStatusMsg::StatusCode_Name(code), constants[code]->StatusStr());
  }
  // Calling a constant builds a new status with the same code and the given text, so the shared
  // constant can be reused by any caller.
  const Status s = AppStatus::NOT_FOUND("no such key");
  EXPECT_EQ(s.code, 3);
  EXPECT_EQ(s.message, "no such key");
  const Status t = AppStatus::INTERNAL(std::string("boom"));
  EXPECT_EQ(t.ToString(), "INTERNAL: boom");
  // A null C string has to be handled before it reaches std::string, which cannot be built from
  // one; it counts as no message.
  EXPECT_TRUE(AppStatus::SUCCESS(nullptr).message.empty());
  EXPECT_TRUE(AppStatus::NOT_FOUND.message.empty());  // the constant itself is unchanged
  const Status& as_base = AppStatus::UNAVAILABLE;
  EXPECT_EQ(as_base.code, 13);
}

// Codes past 15 and negative ones become 1, UNKNOWN. That includes 51, which means CANCELED
// locally, so a peer cannot make its status pass for a local one. The peer's text is not carried
// into the status, as the rows with text show.
TEST(StatusTest, MsgToStatusOverWireCodes) {
  const struct {
    int wire;
    bool with_text;
    int expected;
  } cases[] = {{0, false, 0}, {13, true, 13}, {15, false, 15}, {16, false, 1},
               {20, true, 1}, {51, false, 1}, {99, false, 1},  {-1, false, 1}};
  for (const auto& c : cases) {
    RpcStatusMsg msg;
    msg.set_code(static_cast<RpcStatusMsg::StatusCode>(c.wire));
    if (c.with_text) msg.set_message("text");
    // Through the wire, as a peer's code arrives.
    RpcStatusMsg parsed;
    ASSERT_TRUE(parsed.ParseFromString(msg.SerializeAsString()));
    const Status s = MsgToStatus(parsed);
    EXPECT_EQ(s.code, c.expected) << c.wire;
    EXPECT_TRUE(s.message.empty()) << c.wire;
  }
  EXPECT_EQ(MsgToStatus(RpcStatusMsg()).code, 0);  // absent code reads 0
}

TEST(StatusTest, FillStatusMsgWireAndLocalCodes) {
  RpcStatusMsg msg;
  ASSERT_TRUE(FillStatusMsg(Status(0), &msg));
  // Presence is what counts: a success code of 0 must still be written, or the serialized message
  // would be empty. An empty status message, by contrast, leaves its field absent.
  EXPECT_TRUE(msg.has_code());  // present although 0
  EXPECT_EQ(msg.code(), RpcStatusMsg::SUCCESS);
  EXPECT_FALSE(msg.has_message());
  EXPECT_FALSE(msg.SerializeAsString().empty());

  msg.Clear();
  ASSERT_TRUE(FillStatusMsg(AppStatus::APPLICATION_ERROR("bad input"), &msg));
  EXPECT_EQ(msg.code(), RpcStatusMsg::APPLICATION_ERROR);
  EXPECT_EQ(msg.message(), "bad input");

  // These sit around and inside the local range, and none may be sent. The message is filled
  // beforehand so that a refusal which had already written or cleared a field would change the
  // bytes compared below.
  for (int code : {-1, 16, 50, 51, 52, 53, 54, 55, 56, 57}) {
    RpcStatusMsg untouched;
    untouched.set_code(RpcStatusMsg::DATA_LOSS);
    untouched.set_message("keep");
    const std::string before = untouched.SerializeAsString();
    EXPECT_FALSE(FillStatusMsg(Status(code, "local"), &untouched)) << code;
    EXPECT_EQ(untouched.SerializeAsString(), before) << code;
  }
}

TEST(StatusTest, ErrorCategory) {
  const auto& cat = error::get_rpc_category();
  EXPECT_STREQ(cat.name(), "kova.rpc");
  EXPECT_EQ(error::category, &cat);
  // Values 0 to 3 have their own texts; numbers on either side share one fallback.
  EXPECT_EQ(cat.message(0), "Success");
  EXPECT_EQ(cat.message(1), "Unknown");
  EXPECT_EQ(cat.message(2), "Timed out");
  EXPECT_EQ(cat.message(3), "Shut down");
  EXPECT_EQ(cat.message(4), "kova.rpc error");
  EXPECT_EQ(cat.message(-1), "kova.rpc error");
  const boost::system::error_code ec(3, error::get_rpc_category());
  EXPECT_EQ(ec, error::ShutDown);
  EXPECT_EQ(ec.message(), "Shut down");
  // Equality needs the same category as well as the same value, so 3 from another category is not
  // ShutDown.
  EXPECT_NE(ec, boost::system::error_code(3, boost::system::generic_category()));
}

TEST(StatusTest, UuidTail) {
  boost::uuids::uuid id = boost::uuids::uuid();
  EXPECT_EQ(UuidTail(id), "000000000000");
  const uint8_t tail[] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // The first ten bytes become 0x10 to 0x19, none of which may show up: the tail is the last six
  // bytes, two lowercase hex digits each.
  for (int i = 0; i < 10; ++i) id.data[i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 6; ++i) id.data[10 + i] = tail[i];
  EXPECT_EQ(UuidTail(id), "aabbccddeeff");
  // A small first byte checks that its leading zero is kept, since 0x01 must print as "01" for the
  // result to stay twelve characters long.
  id.data[10] = 0x01;
  id.data[15] = 0xf0;
  EXPECT_EQ(UuidTail(id), "01bbccddeef0");
}

}  // namespace
}  // namespace rpc
}  // namespace kova

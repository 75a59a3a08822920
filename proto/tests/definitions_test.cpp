// The rpc package keeps presence on every field that readers test with "has", keeps unknown
// enum numbers, and takes any bytes in its text fields.
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ostrim/kova/rpc.pb.h"

namespace {

using namespace ostrim::kova::rpc;

// Holds the two messages the cases write to, so that one table of setters can reach a field in
// either. They are independent: each is serialized and parsed separately.
struct Parts {
  StreamControlMsg sc;
  FrameMsg frame;

  // Parses into a fresh Parts and leaves the source as it was, so a test can compare both sides. A
  // failed parse is reported without stopping the caller, which then sees whatever the parse left
  // behind.
  Parts RoundTrip() const {
    Parts out;
    EXPECT_TRUE(out.sc.ParseFromString(sc.SerializeAsString()));
    EXPECT_TRUE(out.frame.ParseFromString(frame.SerializeAsString()));
    return out;
  }
  // Meant for comparing encodings only. The '|' marks where one message ends and the other starts;
  // the joined text is not itself a parseable message.
  std::string Wire() const { return sc.SerializeAsString() + "|" + frame.SerializeAsString(); }
};

// One row of the presence table. The three functions of a row must address the same field, because
// the test loop knows nothing about the field beyond them; the name serves only to label failures.
struct PresenceCase {
  const char* field;
  // Sets the field to its default value (other == false) or to another value.
  std::function<void(Parts&, bool other)> set;
  // For a nested field, the const getters return default instances when a parent message is
  // absent. The answer is then false and nothing is created by asking.
  std::function<bool(const Parts&)> has;
  // Gives the value as text, so that flags, numbers, enums and strings can share one comparison.
  // The header rows return "-" when there is no entry, because header(0) needs an existing
  // element.
  std::function<std::string(const Parts&)> read;
};

// A bool is promoted to int here, so false and true read as "0" and "1".
template <typename T>
std::string S(T v) {
  return std::to_string(v);
}

TEST(DefinitionsTest, PresenceSurvivesRoundTripAsThreeStates) {
  // For other == false a setter must still call set_ with the default, since that call is what
  // records presence. For true it must write a different value. A new field with presence needs a
  // new row here; nothing derives the rows from the descriptors.
  const PresenceCase cases[] = {
      {"open_stream", [](Parts& p, bool o) { p.sc.set_open_stream(o); },
       [](const Parts& p) { return p.sc.has_open_stream(); }, [](const Parts& p) { return S(p.sc.open_stream()); }},
      {"ack_stream", [](Parts& p, bool o) { p.sc.set_ack_stream(o); },
       [](const Parts& p) { return p.sc.has_ack_stream(); }, [](const Parts& p) { return S(p.sc.ack_stream()); }},
      {"close_stream", [](Parts& p, bool o) { p.sc.set_close_stream(o); },
       [](const Parts& p) { return p.sc.has_close_stream(); }, [](const Parts& p) { return S(p.sc.close_stream()); }},
      {"priority", [](Parts& p, bool o) { p.sc.set_priority(o ? 127 : 0); },
       [](const Parts& p) { return p.sc.has_priority(); }, [](const Parts& p) { return S(p.sc.priority()); }},
      {"destination", [](Parts& p, bool o) { p.sc.set_destination(o ? "peer-1" : ""); },
       [](const Parts& p) { return p.sc.has_destination(); }, [](const Parts& p) { return p.sc.destination(); }},
      {"call_id", [](Parts& p, bool o) { p.frame.mutable_rpc_control()->set_call_id(o ? 77 : 0); },
       [](const Parts& p) { return p.frame.rpc_control().has_call_id(); },
       [](const Parts& p) { return S(p.frame.rpc_control().call_id()); }},
      {"has_payload", [](Parts& p, bool o) { p.frame.mutable_rpc_control()->set_has_payload(o); },
       [](const Parts& p) { return p.frame.rpc_control().has_has_payload(); },
       [](const Parts& p) { return S(p.frame.rpc_control().has_payload()); }},
      {"status code",
       [](Parts& p, bool o) {
         // The mutable_ calls create rpc_control and status on the way, so even the default case
         // puts these enclosing messages on the wire. The field's own presence is therefore proved
         // by has_code(), not by the bytes differing from the absent case.
         p.frame.mutable_rpc_control()->mutable_status()->set_code(o ? RpcStatusMsg::INTERNAL : RpcStatusMsg::SUCCESS);
       },
       [](const Parts& p) { return p.frame.rpc_control().status().has_code(); },
       [](const Parts& p) { return S(static_cast<int>(p.frame.rpc_control().status().code())); }},
      {"status text", [](Parts& p, bool o) { p.frame.mutable_rpc_control()->mutable_status()->set_message(o ? "why" : ""); },
       [](const Parts& p) { return p.frame.rpc_control().status().has_message(); },
       [](const Parts& p) { return p.frame.rpc_control().status().message(); }},
      {"header key", [](Parts& p, bool o) { p.frame.mutable_header()->add_header()->set_key(o ? "k" : ""); },
       [](const Parts& p) { return p.frame.header().header_size() == 1 && p.frame.header().header(0).has_key(); },
       [](const Parts& p) { return p.frame.header().header_size() ? p.frame.header().header(0).key() : "-"; }},
      {"header value", [](Parts& p, bool o) { p.frame.mutable_header()->add_header()->set_value(o ? "v" : ""); },
       [](const Parts& p) { return p.frame.header().header_size() == 1 && p.frame.header().header(0).has_value(); },
       [](const Parts& p) { return p.frame.header().header_size() ? p.frame.header().header(0).value() : "-"; }},
      {"settings version", [](Parts& p, bool o) { p.frame.mutable_settings()->set_version(o ? 2 : 0); },
       [](const Parts& p) { return p.frame.settings().has_version(); },
       [](const Parts& p) { return S(p.frame.settings().version()); }},
      {"settings flow_control", [](Parts& p, bool o) { p.frame.mutable_settings()->set_flow_control(o ? 1 : 0); },
       [](const Parts& p) { return p.frame.settings().has_flow_control(); },
       [](const Parts& p) { return S(p.frame.settings().flow_control()); }},
      {"settings traces", [](Parts& p, bool o) { p.frame.mutable_settings()->set_traces(o ? 1 : 0); },
       [](const Parts& p) { return p.frame.settings().has_traces(); },
       [](const Parts& p) { return S(p.frame.settings().traces()); }},
      {"stream settings version", [](Parts& p, bool o) { p.sc.mutable_stream_settings()->set_version(o ? 2 : 0); },
       [](const Parts& p) { return p.sc.stream_settings().has_version(); },
       [](const Parts& p) { return S(p.sc.stream_settings().version()); }},
      {"stream settings short names",
       [](Parts& p, bool o) { p.sc.mutable_stream_settings()->set_short_method_names(o ? 1 : 0); },
       [](const Parts& p) { return p.sc.stream_settings().has_short_method_names(); },
       [](const Parts& p) { return S(p.sc.stream_settings().short_method_names()); }},
      {"stream settings flow_control",
       [](Parts& p, bool o) { p.sc.mutable_stream_settings()->set_flow_control(o ? 1 : 0); },
       [](const Parts& p) { return p.sc.stream_settings().has_flow_control(); },
       [](const Parts& p) { return S(p.sc.stream_settings().flow_control()); }},
      {"stream settings trace", [](Parts& p, bool o) { p.sc.mutable_stream_settings()->set_trace(o ? 1 : 0); },
       [](const Parts& p) { return p.sc.stream_settings().has_trace(); },
       [](const Parts& p) { return S(p.sc.stream_settings().trace()); }},
      {"keep-alive id", [](Parts& p, bool o) { p.frame.mutable_keep_alive_request()->set_id(o ? 4 : 0); },
       [](const Parts& p) { return p.frame.keep_alive_request().has_id(); },
       [](const Parts& p) { return S(p.frame.keep_alive_request().id()); }},
      {"keep-alive timestamp",
       [](Parts& p, bool o) { p.frame.mutable_keep_alive_response()->set_timestamp(o ? 123456789 : 0); },
       [](const Parts& p) { return p.frame.keep_alive_response().has_timestamp(); },
       [](const Parts& p) { return S(p.frame.keep_alive_response().timestamp()); }},
      {"stream byte offset",
       [](Parts& p, bool o) { p.sc.mutable_stream_window_update()->set_byte_offset(o ? UINT64_MAX : 0); },
       [](const Parts& p) { return p.sc.stream_window_update().has_byte_offset(); },
       [](const Parts& p) { return S(p.sc.stream_window_update().byte_offset()); }},
      {"connection byte offset",
       [](Parts& p, bool o) { p.frame.mutable_connection_window_update()->set_byte_offset(o ? 1u << 20 : 0); },
       [](const Parts& p) { return p.frame.connection_window_update().has_byte_offset(); },
       [](const Parts& p) { return S(p.frame.connection_window_update().byte_offset()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // New for every row, so that a row's field is the only one set. Nothing touches "absent",
    // whose Wire() is just "|".
    Parts absent, zero, other;
    c.set(zero, false);
    c.set(other, true);
    // Presence is checked on the parsed copies, because a flag held only in memory would be lost
    // here.
    const Parts absent2 = absent.RoundTrip(), zero2 = zero.RoundTrip(), other2 = other.RoundTrip();
    EXPECT_FALSE(c.has(absent2));
    EXPECT_TRUE(c.has(zero2));
    EXPECT_TRUE(c.has(other2));
    EXPECT_EQ(c.read(zero2), c.read(zero));
    EXPECT_EQ(c.read(other2), c.read(other));
    // Also guards the table: a row whose two setter values are equal fails here.
    EXPECT_NE(c.read(other2), c.read(zero2));
    // The three states must encode differently. For priority, absent writes nothing, the default
    // writes the tag and 0, and the other value writes the tag and 127. Without presence tracking
    // the 0 would be dropped, two of the encodings would match and the set would hold 2.
    const std::set<std::string> wires = {absent2.Wire(), zero2.Wire(), other2.Wire()};
    EXPECT_EQ(wires.size(), 3u);
  }
}

TEST(DefinitionsTest, UnknownStatusCodeSurvivesParsing) {
  RpcStatusMsg msg;
  // The cast bypasses the named constants, as when a peer sends a code this build has no name for.
  // A closed enum would put such a number among the unknown fields on parsing, and has_code()
  // would turn false.
  msg.set_code(static_cast<RpcStatusMsg::StatusCode>(20));
  RpcStatusMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(msg.SerializeAsString()));
  EXPECT_TRUE(parsed.has_code());
  EXPECT_EQ(static_cast<int>(parsed.code()), 20);
  // Pins the number, because the number and not the name travels on the wire. The lookup returns
  // null for a number without a value, so 12 has to stay defined for this line to run.
  EXPECT_EQ(RpcStatusMsg::StatusCode_descriptor()->FindValueByNumber(12)->name(), "INTERNAL");
  // Adding or removing a status code means changing this count as well.
  EXPECT_EQ(RpcStatusMsg::StatusCode_descriptor()->value_count(), 16);
  // Versions outside the named ones are plain values.
  EXPECT_EQ(static_cast<int>(static_cast<RpcVersion>(9)), 9);
  // Zero has to remain a named version, unlike the 9 above, which is only carried as a number.
  EXPECT_TRUE(RpcVersion_IsValid(0));
}

TEST(DefinitionsTest, NonUtf8TextParses) {
  // The length is 8: two bytes that never occur in UTF-8, the five characters " bad ", and a lead
  // byte with no continuation after it. The space after \xfe also ends the hex escape, which would
  // otherwise take in the following "ba".
  const std::string odd("\xff\xfe bad \xc3", 8);
  Parts p;
  p.sc.set_close_reason(odd);
  p.sc.set_service(odd);
  auto* h = p.frame.mutable_header()->add_header();
  h->set_key(odd);
  h->set_value(odd);
  p.frame.mutable_settings()->add_endpoint_ids(odd);
  // The parse inside RoundTrip is the main check. A proto3 string field would make it fail on
  // these bytes, for the service and the header key as much as for the fields compared below.
  const Parts back = p.RoundTrip();
  EXPECT_EQ(back.sc.close_reason(), odd);
  EXPECT_EQ(back.frame.header().header(0).value(), odd);
  EXPECT_EQ(back.frame.settings().endpoint_ids(0), odd);
}

TEST(DefinitionsTest, StreamControlTagsAreOneByte) {
  const auto* d = StreamControlMsg::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    // A tag is the field number shifted left by three bits plus the wire type, and one varint byte
    // holds seven bits. Number 15 gives at most 15 * 8 + 7 = 127, while 16 starts at 128 and takes
    // a second byte. Fields added later are covered, since the loop walks the descriptor.
    EXPECT_LE(d->field(i)->number(), 15) << d->field(i)->name();
  }
}

}  // namespace

// The packed struct conversion: one table of C structs (packed_structs.h) against the test
// messages, each checked for the message it gives, the bytes it reads and the warning it logs.
#include "mev/pb_convertor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "metrics_agent_message.pb.h"
#include "mev/tests/c/packed_structs.h"
#include "mev_packed_test.pb.h"
#include "ostrim/kova/mev.pb.h"
#include "testing/log_capture.h"

namespace kova {
namespace mev {
namespace {

using google::protobuf::Message;
using kova::testing::LogCapture;

// Storage the structs of one case point into; kept alive for the conversion.
struct Arena {
  // The packed structs carry raw pointers, so a case fills its vectors completely before taking
  // data(); growing one afterwards could reallocate it and leave the struct pointing at freed
  // memory.
  std::vector<int32_t> ints;
  // Bytes rather than bool, because std::vector<bool> packs its bits and has no array to point at;
  // it also lets a case store a flag such as 9.
  std::vector<uint8_t> flags;
  // Plain integers, so a case can store numbers the enum does not define, such as 42.
  std::vector<int32_t> colours;
  std::vector<double> doubles;
  std::vector<int64_t> longs;
  std::vector<PackedTrio> trios;
  std::vector<PackedKeyValue> labels;
  PackedTrio trio{};
};

struct Case {
  // The size returned with the bytes is the distance the cursor must have moved once the whole
  // struct is read.
  std::string name;
  // Builds the struct in `arena` and returns it with its size.
  std::function<std::pair<std::vector<char>, size_t>(Arena&)> build;
  // A default instance, not owned by the case: New() makes empty messages of its type and its
  // descriptor supplies the full name for the lookup.
  const Message* prototype;
  std::string before;    // the target's content before the conversion (text format)
  // When false, the test stops after checking the return value and the warning, so `expected` is
  // not looked at.
  bool converts;
  std::string expected;  // the target after a conversion that succeeded (text format)
  // Leave it "" for a case that converts, because such a case must also log nothing at warning
  // level.
  std::string warning;   // a warning that must be logged, or ""
};

// Copies only the struct itself, pointers included. What they point to must therefore be a string
// literal or live in the Arena, and T must be trivially copyable for memcpy.
template <typename T>
std::pair<std::vector<char>, size_t> Bytes(const T& value) {
  std::vector<char> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return {bytes, sizeof(T)};
}

// The three members fill 4 + 8 + 1 = 13 bytes without padding, which puts `c` at offset 12.
PackedTrio Trio(int32_t a, double b, bool c) {
  PackedTrio t;
  t.a = a;
  t.b = b;
  t.c = c;
  return t;
}

std::vector<Case> Cases() {
  const Message* trio = &mevpacked::Trio::default_instance();
  const Message* singulars = &mevpacked::Singulars::default_instance();
  const Message* repeateds = &mevpacked::Repeateds::default_instance();
  const Message* first = &mevpacked::RepeatedFirst::default_instance();
  const Message* outer = &mevpacked::Outer::default_instance();
  const Message* agent = &MetricsAgentMessage::default_instance();
  // Fills every slot with a valid value, so that a case can spoil one member and leave the rest as
  // control. It captures nothing, so the builders can hold copies of it after Cases() returns.
  auto all = [](Arena& arena) {
    arena.trio = Trio(3, 0.25, false);
    PackedSingulars s;
    s.i32 = -5;
    // -2^40 is -1099511627776, which needs more than 32 bits; a read that is too narrow would
    // change it.
    s.i64 = -(int64_t(1) << 40);
    // Above the int32 maximum of 2147483647, so reading it as signed would give a negative number.
    // The 2^63 below does the same for 64 bits.
    s.u32 = 4000000000u;
    s.u64 = uint64_t(1) << 63;
    s.d = 1.5;
    s.f = -2.5f;
    s.b = true;
    // Number 7 is BLUE in the expected text; the enum has gaps, and 3 is used further down as a
    // number without a value.
    s.e = 7;
    s.s = "text";
    s.m = &arena.trio;
    return s;
  };
  return {
      {"(int32, double, bool) from 13 bytes", [](Arena&) { return Bytes(Trio(-7, 2.5, true)); }, trio, "", true,
       "a: -7 b: 2.5 c: true", ""},
      {"bool: any non-zero byte is true",
       [](Arena&) {
         auto bytes = Bytes(Trio(0, 0, false));
         // Written into the copied bytes, because a real bool object cannot portably hold anything
         // but 0 or 1.
         bytes.first[12] = 0x40;
         return bytes;
       },
       trio, "", true, "a: 0 b: 0 c: true", ""},
      {"every singular kind", [all](Arena& arena) { return Bytes(all(arena)); }, singulars, "", true,
       "i32: -5 i64: -1099511627776 u32: 4000000000 u64: 9223372036854775808 d: 1.5 f: -2.5 b: true e: BLUE "
       "s: \"text\" m { a: 3 b: 0.25 c: false }",
       ""},
      {"null string: unset, next slot 8 bytes on",
       [all](Arena& arena) {
         auto s = all(arena);
         // The expected `m` still has its value, which shows that a null pointer uses up its slot
         // like any other.
         s.s = nullptr;
         return Bytes(s);
       },
       singulars, "", true,
       "i32: -5 i64: -1099511627776 u32: 4000000000 u64: 9223372036854775808 d: 1.5 f: -2.5 b: true e: BLUE "
       "m { a: 3 b: 0.25 c: false }",
       ""},
      {"null nested message: unset",
       [all](Arena& arena) {
         auto s = all(arena);
         // The expected text has no `m` at all: Equals tells an unset message from one that is set
         // but empty, so creating an empty `m` would fail here.
         s.m = nullptr;
         return Bytes(s);
       },
       singulars, "", true,
       "i32: -5 i64: -1099511627776 u32: 4000000000 u64: 9223372036854775808 d: 1.5 f: -2.5 b: true e: BLUE "
       "s: \"text\"",
       ""},
      {"repeated numeric, bool, enum and message arrays; repeated string takes no slot",
       [](Arena& arena) {
         arena.ints = {1, -2, 3};
         arena.flags = {1, 0, 9};
         arena.colours = {1, 7};
         arena.doubles = {0.5, -1};
         arena.trios = {Trio(1, 1.5, true), Trio(2, 2.5, false)};
         PackedRepeateds r;
         // `head` and `tail` enclose the arrays. `tail` reads as 9 only if every array slot before
         // it moved the cursor by exactly its 16 bytes and the repeated string moved it by none.
         r.head = 5;
         r.ints = {3, arena.ints.data()};
         r.flags = {3, arena.flags.data()};
         r.colours = {2, arena.colours.data()};
         r.doubles = {2, arena.doubles.data()};
         r.trios = {2, arena.trios.data()};
         r.tail = 9;
         return Bytes(r);
       },
       repeateds, "", true,
       "head: 5 ints: [1, -2, 3] flags: [true, false, true] colours: [RED, BLUE] doubles: [0.5, -1] "
       "trios { a: 1 b: 1.5 c: true } trios { a: 2 b: 2.5 c: false } tail: 9",
       ""},
      {"count 0: nothing appended, next slot 16 bytes on",
       [](Arena& arena) {
         arena.ints = {1, 2, 3};
         PackedRepeateds r;
         std::memset(&r, 0, sizeof r);
         // The pointer is valid and leads to 1, 2, 3, so any element read despite the zero count
         // would appear in the result.
         r.ints = {0, arena.ints.data()};
         r.tail = 9;
         return Bytes(r);
       },
       repeateds, "", true, "head: 0 tail: 9", ""},
      {"numeric array: null pointer with a count adds nothing",
       [](Arena&) {
         PackedRepeateds r;
         std::memset(&r, 0, sizeof r);
         // For numbers this slot is tolerated and the conversion succeeds; the same count and null
         // pointer for a message array fails in the last case.
         r.ints = {3, nullptr};
         r.tail = 4;
         return Bytes(r);
       },
       repeateds, "", true, "head: 0 tail: 4", ""},
      {"a repeated first field takes its 16-byte slot",
       [](Arena& arena) {
         arena.ints = {4, 5};
         PackedRepeatedFirst r;
         r.ints = {2, arena.ints.data()};
         r.tail = 6;
         return Bytes(r);
       },
       first, "", true, "ints: [4, 5] tail: 6", ""},
      {"nested message through its pointer",
       [](Arena& arena) {
         arena.trio = Trio(8, -0.5, true);
         PackedOuter o;
         o.label = "outer";
         // `after` comes out as 11 only if the outer cursor steps over the 8-byte pointer and not
         // over the 13 bytes it leads to.
         o.inner = &arena.trio;
         o.after = 11;
         return Bytes(o);
       },
       outer, "", true, "label: \"outer\" inner { a: 8 b: -0.5 c: true } after: 11", ""},
      {"unset fields keep the target's value",
       [](Arena&) {
         PackedOuter o;
         // The target already holds a label and an inner message, so this shows that null slots
         // neither clear nor replace what is there.
         o.label = nullptr;
         o.inner = nullptr;
         o.after = 1;
         return Bytes(o);
       },
       outer, "label: \"kept\" inner { a: 2 }", true, "label: \"kept\" inner { a: 2 } after: 1", ""},
      {"agent message with samples and labels",
       [](Arena& arena) {
         arena.longs = {10, -20};
         // The second label has a null value, so the null string rule is checked inside array
         // elements too: k2 arrives without a value.
         arena.labels = {{"k1", "v1"}, {"k2", nullptr}};
         PackedAgentMessage m;
         m.name = "cpu";
         m.signedValue = -3;
         m.unsignedValue = 4;
         m.doubleValue = 0.75;
         m.boolValue = true;
         m.samples = {2, arena.longs.data()};
         m.labels = {2, arena.labels.data()};
         return Bytes(m);
       },
       agent, "", true,
       "name: \"cpu\" signed_value: -3 unsigned_value: 4 double_value: 0.75 bool_value: true samples: [10, -20] "
       "labels { key: \"k1\" value: \"v1\" } labels { key: \"k2\" }",
       ""},
      {"enum number with no value fails",
       [all](Arena& arena) {
         auto s = all(arena);
         s.e = 3;
         return Bytes(s);
       },
       singulars, "", false, "", "PbConvertor::struct2PbInternal: invalid enum value 3 for mevpacked.Singulars.e"},
      {"repeated enum number with no value fails",
       [](Arena& arena) {
         // The first element is valid and the second is not: one bad number is enough to fail the
         // whole conversion.
         arena.colours = {1, 42};
         PackedRepeateds r;
         std::memset(&r, 0, sizeof r);
         r.colours = {2, arena.colours.data()};
         return Bytes(r);
       },
       repeateds, "", false, "", "PbConvertor::struct2PbInternal: invalid enum value 42 for mevpacked.Repeateds.colours"},
      {"repeated message: null pointer with a count fails",
       [](Arena&) {
         PackedRepeateds r;
         std::memset(&r, 0, sizeof r);
         r.trios = {3, nullptr};
         return Bytes(r);
       },
       repeateds, "", false, "", "PbConvertor::struct2PbInternal: invalid arguments"},
  };
}

TEST(PbConvertorTest, TableOfPackedStructs) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Declared before the build and kept for the whole iteration, since the bytes are converted
    // twice and point into it both times.
    Arena arena;
    auto built = c.build(arena);
    const std::vector<char>& bytes = built.first;

    std::unique_ptr<Message> target(c.prototype->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.before, target.get()));
    // Opened after the target is parsed, so that setup cannot add to the entries counted below.
    LogCapture capture(log_level::kWarning);
    EXPECT_EQ(PbConvertor::struct2Pb(bytes.data(), c.prototype->GetDescriptor()->full_name(), target.get()),
              c.converts);
    if (!c.warning.empty()) {
      EXPECT_TRUE(capture.FindText(c.warning).has_value()) << c.warning;
    }
    // Nothing is checked about the target's content after a failed conversion.
    if (!c.converts) continue;
    EXPECT_EQ(capture.Count(), 0u);

    std::unique_ptr<Message> expected(c.prototype->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, expected.get()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*target, *expected))
        << target->ShortDebugString() << "\n  expected " << expected->ShortDebugString();
    // The result serializes and reads back the same.
    std::unique_ptr<Message> back(c.prototype->New());
    ASSERT_TRUE(back->ParseFromString(target->SerializeAsString()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, *expected));

    // The cursor ends just past the struct's last slot.
    std::unique_ptr<Message> again(c.prototype->New());
    // struct2PbInternal takes the cursor by reference and advances it. A fresh message is used
    // because repeated fields would be appended to those already in `target`. For a Trio the
    // cursor must end 13 bytes on.
    const char* cursor = bytes.data();
    ASSERT_TRUE(PbConvertor::struct2PbInternal(cursor, again.get()));
    EXPECT_EQ(static_cast<size_t>(cursor - bytes.data()), built.second);
  }
}

TEST(PbConvertorTest, RepeatedMessagesAreReadFromOneRunningCursor) {
  // Nested structs end to end, each of them 13 bytes, starting at an odd address.
  std::vector<char> elements(1 + 3 * sizeof(PackedTrio));
  // The elements lie at offsets 1, 14 and 27 of the 40-byte buffer, so a wrong step after one
  // element would garble the next.
  for (int i = 0; i < 3; ++i) {
    PackedTrio t = Trio(i + 1, i * 0.5, i % 2 == 0);
    std::memcpy(elements.data() + 1 + i * sizeof(PackedTrio), &t, sizeof t);
  }
  PackedRepeateds r;
  std::memset(&r, 0, sizeof r);
  r.trios = {3, elements.data() + 1};
  mevpacked::Repeateds msg;
  ASSERT_TRUE(PbConvertor::struct2Pb(reinterpret_cast<const char*>(&r), "mevpacked.Repeateds", &msg));
  ASSERT_EQ(msg.trios_size(), 3);
  for (int i = 0; i < 3; ++i) {
    // The halves 0, 0.5 and 1 are exact in binary, so the doubles can be compared with plain
    // equality.
    EXPECT_EQ(msg.trios(i).a(), i + 1);
    EXPECT_EQ(msg.trios(i).b(), i * 0.5);
    EXPECT_EQ(msg.trios(i).c(), i % 2 == 0);
  }
}

TEST(PbConvertorTest, BadArgumentsGiveFalseWithTheirWarning) {
  PackedTrio t = Trio(1, 2, true);
  const char* bytes = reinterpret_cast<const char*>(&t);
  mevpacked::Trio msg;
  struct Bad {
    const char* cStruct;
    std::string type;
    Message* target;
    std::string warning;
  };
  // Each row spoils one argument and keeps the others valid, so the warning can be tied to that
  // argument. An empty type name is reported like an unknown one.
  const std::vector<Bad> cases = {
      {nullptr, "mevpacked.Trio", &msg, "PbConvertor::struct2Pb: invalid param cStruct"},
      {bytes, "mevpacked.NoSuchType", &msg, "PbConvertor::struct2Pb: descriptor NULL"},
      {bytes, "", &msg, "PbConvertor::struct2Pb: descriptor NULL"},
      {bytes, "mevpacked.Trio", nullptr, "PbConvertor::struct2Pb: pbMsg NULL"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps an earlier row's warning from satisfying this one.
    LogCapture capture(log_level::kWarning);
    EXPECT_FALSE(PbConvertor::struct2Pb(c.cStruct, c.type, c.target)) << c.warning;
    auto found = capture.FindText(c.warning);
    ASSERT_TRUE(found.has_value()) << c.warning;
    EXPECT_EQ(found->level, log_level::kWarning);
  }
  // The rows share `msg`, so an unset `a` shows that none of the rejected calls wrote that field.
  EXPECT_FALSE(msg.has_a());
  // The cursor is a reference to a pointer, so a named variable is needed in place of a nullptr
  // literal.
  const char* nothing = nullptr;
  EXPECT_FALSE(PbConvertor::struct2PbInternal(nothing, &msg));

  unsigned long count = 0;
  // 2^40 + 3 is 1099511627779; reading only the low 32 bits would give 3.
  const uint64_t stored = (uint64_t(1) << 40) + 3;
  PbConvertor::getSize(reinterpret_cast<const char*>(&stored), count);
  EXPECT_EQ(count, stored);
}

}  // namespace
}  // namespace mev
}  // namespace kova

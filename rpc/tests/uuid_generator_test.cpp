/*
 * Checks how the generator turns four 32-bit device outputs into sixteen bytes, stamps the version
 * and variant bits and passes a device failure to its caller. Most tests plug in a scripted device
 * as a template argument. As the generator gets it only as a type, the script, failure flag and
 * draw count are static, and the fixture resets them before each test. The last test uses the
 * default device under both threading policies.
 */
#include "rpc/uuid_generator.h"

#include <cstdint>
#include <deque>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "crypto/openssl_error.h"

namespace kova {
namespace uuids {
namespace {

// Returns the scripted values in order; throws once `fail_next` is set, as the FIPS device does.
struct ScriptedDevice {
  using result_type = uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xFFFFFFFF; }
  result_type operator()() {
    ++draws;
    // A failing draw is counted but takes no value from the script, and the flag clears itself, so
    // the next draw succeeds.
    if (fail_next) {
      fail_next = false;
      throw kova::crypto::exception("scripted device failure");
    }
    // Calling front() on an empty deque is undefined, so an exhausted script yields zeros.
    if (script.empty()) return 0;
    const result_type value = script.front();
    script.pop_front();
    return value;
  }
  static std::deque<result_type> script;
  static bool fail_next;
  static int draws;
};
std::deque<uint32_t> ScriptedDevice::script;
bool ScriptedDevice::fail_next = false;
int ScriptedDevice::draws = 0;

class UuidGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedDevice::script.clear();
    ScriptedDevice::fail_next = false;
    ScriptedDevice::draws = 0;
  }
};

// The high four bits of byte 6 hold the version, and the top two bits of byte 8 hold the variant,
// binary 10.
void ExpectVersion4(const boost::uuids::uuid& id) {
  EXPECT_EQ(id.data[6] & 0xF0, 0x40);
  EXPECT_EQ(id.data[8] & 0xC0, 0x80);
}

TEST_F(UuidGeneratorTest, BytesFollowTheDeviceOutputsLeastSignificantFirst) {
  ScriptedDevice::script = {0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C};
  UuidGenerator<kova::policy::threading::Lockless, ScriptedDevice> generate;
  const boost::uuids::uuid id = generate();
  // The second output, 0x07060504, gives 04 05 06 07, and the version turns byte 6 from 0x06 into
  // 0x46. The variant turns byte 8 from 0x08 into 0x88.
  const uint8_t expected[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x46, 0x07,
                                0x88, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(id.data[i], expected[i]) << "byte " << i;
  EXPECT_EQ(ScriptedDevice::draws, 4);
}

TEST_F(UuidGeneratorTest, VersionAndVariantBitsOverwriteAllOnesAndAllZeros) {
  ScriptedDevice::script = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0};
  UuidGenerator<kova::policy::threading::Locked, ScriptedDevice> generate;
  const boost::uuids::uuid ones = generate();
  // The low bits survive: 0xFF keeps 0x0F under the version and 0x3F under the variant, giving
  // 0x4F and 0xBF.
  EXPECT_EQ(ones.data[6], 0x4F);
  EXPECT_EQ(ones.data[8], 0xBF);
  const boost::uuids::uuid zeros = generate();
  EXPECT_EQ(zeros.data[6], 0x40);
  EXPECT_EQ(zeros.data[8], 0x80);
}

TEST_F(UuidGeneratorTest, DeviceFailureReachesTheCallerAndTheLockedGeneratorRecovers) {
  ScriptedDevice::script = {0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C};
  UuidGenerator<kova::policy::threading::Locked, ScriptedDevice> generate;
  ScriptedDevice::fail_next = true;
  EXPECT_THROW(generate(), kova::crypto::exception);
  // The mutex was released on the way out: a non-recursive lock would otherwise deadlock here.
  const boost::uuids::uuid id = generate();
  ExpectVersion4(id);
}

TEST(UuidGeneratorRealDeviceTest, RealUuidsAreVersion4AndDistinct) {
  UuidGenerator<kova::policy::threading::Locked> locked;
  UuidGenerator<kova::policy::threading::Lockless> lockless;
  std::set<boost::uuids::uuid> seen;
  for (int i = 0; i < 50000; ++i) {
    const boost::uuids::uuid a = locked();
    const boost::uuids::uuid b = lockless();
    ExpectVersion4(a);
    ExpectVersion4(b);
    // insert() reports false for a value already present, so a repeat from either generator stops
    // the test.
    ASSERT_TRUE(seen.insert(a).second);
    ASSERT_TRUE(seen.insert(b).second);
  }
  EXPECT_EQ(seen.size(), 100000u);
}

}  // namespace
}  // namespace uuids
}  // namespace kova

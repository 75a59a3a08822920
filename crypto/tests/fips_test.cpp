/*
 * Runs the FIPS switch against real OpenSSL, with the legacy module configured under the provider
 * name "fips". Tests write a configuration file, run the switch over it in a child process, and
 * then judge the returned code, the captured log lines and the process-wide FIPS property
 * together. The switch changes global OpenSSL state, so these runs must not share a process with
 * later tests. Tests that use the fixed candidates skip themselves when such a file already exists
 * on the machine.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "crypto/detail/fips_config.h"
#include "crypto/fips.h"
#include "crypto/log.h"
#include "crypto/openssl_error.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"

namespace kova {
namespace crypto {
namespace {

using detail::FipsConfigCandidate;
using kova::testing::LogCapture;

// No FIPS module is packaged here: the stand-in declares the default provider and a provider
// named "fips" whose module is the legacy module. `module` is that module's path (absolute, or
// relative to the provider search path).
std::string StandInConfig(const std::string& module) {
  return "openssl_conf = openssl_init\n"
         "[openssl_init]\nproviders = provider_sect\n"
         "[provider_sect]\ndefault = default_sect\nfips = fips_sect\n"
         "[default_sect]\nactivate = 1\n"
         "[fips_sect]\nmodule = " + module + "\nactivate = 1\n";
}

// Takes the text between the first and last double quote of the command's output. For MODULESDIR:
// "/usr/lib/ossl-modules" the quotes are at 12 and 34, so 21 characters are taken from index 13.
// Without output or quotes the result is empty.
std::string ModulesDir() {
  std::string out;
  FILE* p = popen("openssl version -m", "r");
  if (p) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  size_t a = out.find('"');
  size_t b = out.rfind('"');
  // b equals a when there is only one quote, which would otherwise make the length wrap around.
  return a == std::string::npos || b <= a ? std::string() : out.substr(a + 1, b - a - 1);
}

// With an empty ModulesDir this is "/legacy.so"; when no such file exists, SetUp skips the test.
std::string LegacyModule() { return ModulesDir() + "/legacy.so"; }

// A failed ASSERT returns from this helper only; the calling test carries on with the failure
// recorded.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

bool DefaultProviderWorks() {
  // A fetch without its own property query still obeys the default properties, so it fails once
  // FIPS mode is on and no provider offers an approved SHA2-256.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD_free(md);
  return md != nullptr;
}

// Enabling FIPS properties makes every ordinary fetch of the process fail afterwards, so each
// such test runs in a forked child; GoogleTest failures in the child fail its exit code.
void InChild(const std::function<void()>& body) {
  auto result = kova::testing::RunInChild([&] {
    body();
    // The child starts with a copy of the parent's test state, so a failure recorded before the
    // fork also makes this true.
    if (::testing::Test::HasFailure()) throw 1;
  });
  EXPECT_TRUE(result.ExitedWith(0)) << result.output;
}

class FipsTest : public kova::testing::TempDirTest {
 protected:
  // Skipping here keeps the test body from running, including in tests that never load the module.
  void SetUp() override {
    if (!std::filesystem::exists(LegacyModule())) GTEST_SKIP() << "no legacy module at " << LegacyModule();
  }
  // Several expected lines are logged at info level and would be lost under a stricter library
  // threshold.
  kova::testing::ScopedLogLevel level_{library_log_level, kova::log_level::kTrace};
};

TEST_F(FipsTest, FixedCandidatesInOrder) {
  const auto& c = detail::fips_config_candidates();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].config_file, "/opt/ostrim/kova-shared/lib64/openssl.cnf");
  EXPECT_EQ(c[0].provider_search_path, "/opt/ostrim/kova-shared/lib64/");
  EXPECT_EQ(c[1].config_file, "/etc/ostrim/kova-ssl/openssl.cnf");
  EXPECT_EQ(c[1].provider_search_path, "/usr/lib/ostrim/kova-shared/lib64");
}

TEST_F(FipsTest, WithoutConfigurationOrProviderItFailsAndKeepsTheDefaultProvider) {
  // An existing file would be loaded, and the "not found" line expected first would never be
  // logged.
  for (const auto& c : detail::fips_config_candidates()) {
    if (std::filesystem::exists(c.config_file)) GTEST_SKIP() << c.config_file << " exists on this machine";
  }
  InChild([] {
    LogCapture capture;
    boost::system::error_code ec = try_set_fips_mode(true);
    EXPECT_TRUE(ec);
    auto messages = capture.Messages();
    // Stops the body before messages[0] and messages[1] are read from a shorter list.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "FIPS: openssl.cnf file is not found");
    EXPECT_EQ(messages[0].tag, "errorCode:CRYPTO1");
    EXPECT_EQ(messages[0].component, "kova-crypto");
    // rfind with position 0 tests for a prefix; the code and message after it depend on what
    // OpenSSL reported.
    EXPECT_EQ(messages[1].text.rfind("FIPS: provider is not avilable: x", 0), 0u) << messages[1].text;
    EXPECT_EQ(messages[1].level, log_level::kError);
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    EXPECT_TRUE(DefaultProviderWorks());

    EXPECT_THROW(set_fips_mode(true), exception);
    boost::system::error_code assigned;
    set_fips_mode(false, assigned);
    EXPECT_TRUE(assigned);  // no provider: even "off" is not confirmed
    EXPECT_TRUE(DefaultProviderWorks());
  });
}

// The calls share one child on purpose: each starts from the mode the previous one left, so the
// sequence off, on, on, off reaches both the "current mode" and the "Successfully" branches.
TEST_F(FipsTest, StandInEnablesAndDisables) {
  const std::string cnf = File("opt/openssl.cnf");
  WriteFile(cnf, StandInConfig(LegacyModule()));
  InChild([&] {
    const std::vector<FipsConfigCandidate> candidates = {{cnf, ModulesDir() + "/"}};
    LogCapture capture;
    // An error_code tests false on success, so EXPECT_FALSE here means the switch worked.
    EXPECT_FALSE(detail::try_set_fips_mode(false, candidates));
    EXPECT_TRUE(capture.FindText("FIPS: FIPS current mode: disabled"));
    EXPECT_FALSE(capture.FindText("not found"));

    EXPECT_FALSE(detail::try_set_fips_mode(true, candidates));
    EXPECT_TRUE(capture.FindText("FIPS: Successfully enabled FIPS mode"));
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
    EXPECT_FALSE(DefaultProviderWorks());  // nothing the stand-in serves is FIPS-approved

    // The provider check must still pass here, although ordinary fetches now fail.
    EXPECT_FALSE(detail::try_set_fips_mode(true, candidates));
    EXPECT_TRUE(capture.FindText("FIPS: FIPS current mode: enabled"));
    EXPECT_FALSE(detail::try_set_fips_mode(false, candidates));
    EXPECT_TRUE(capture.FindText("FIPS: Successfully disabled FIPS mode"));
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    EXPECT_TRUE(DefaultProviderWorks());
  });
}

// The module is named relative to the provider search path, so a success also shows that the
// candidate's search path was applied with its file.
struct OrderCase {
  const char* name;
  bool first_exists;
  // Read only when the matching file exists. A bad file names missing.so, which neither search
  // directory contains.
  bool first_good;
  bool second_exists;
  bool second_good;
  bool succeeds;
};

// In the second case the loop loads the first file and breaks, so the good second file is never
// read and the provider check fails. In the third the first path does not exist, so the loop moves
// on to the second.
const OrderCase kOrderCases[] = {
    {"first wins over a broken second", true, true, true, false, true},
    {"broken first is not skipped", true, false, true, true, false},
    {"second used when first is absent", false, false, true, true, true},
};

TEST_F(FipsTest, CandidateOrderAndSearchPaths) {
  // One search path ends in a slash and the other does not, as in the two fixed candidates; both
  // forms must resolve.
  const std::string modules_with_slash = File("modules-a") + "/";
  const std::string modules_without_slash = File("modules-b");
  std::filesystem::create_directories(modules_with_slash);
  std::filesystem::create_directories(modules_without_slash);
  // The links carry a name of the test's own, so the module is found through the candidate's
  // search path and not by its usual name.
  std::filesystem::create_symlink(LegacyModule(), modules_with_slash + "stand-in-fips.so");
  std::filesystem::create_symlink(LegacyModule(), modules_without_slash + "/stand-in-fips.so");
  for (const auto& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    // The case name keeps the directories apart; otherwise the file written by the first case
    // would still exist when the third needs it absent.
    const std::string first = File(std::string("first-") + c.name + "/openssl.cnf");
    const std::string second = File(std::string("second-") + c.name + "/openssl.cnf");
    if (c.first_exists) WriteFile(first, StandInConfig(c.first_good ? "stand-in-fips.so" : "missing.so"));
    if (c.second_exists) WriteFile(second, StandInConfig(c.second_good ? "stand-in-fips.so" : "missing.so"));
    InChild([&] {
      const std::vector<FipsConfigCandidate> candidates = {{first, modules_with_slash},
                                                           {second, modules_without_slash}};
      LogCapture capture;
      boost::system::error_code ec = detail::try_set_fips_mode(true, candidates);
      EXPECT_EQ(!ec, c.succeeds) << ec.message();
      // A failed provider check returns before the property is touched, so the mode stays 0.
      EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), c.succeeds ? 1 : 0);
      if (!c.succeeds) {
        EXPECT_TRUE(capture.FindText("FIPS: provider is not avilable: x"));
        EXPECT_TRUE(DefaultProviderWorks());
      }
    });
  }
}

// Goes through the public function and the real second candidate. The skip above the mount ensures
// that the first candidate is absent, so the loop reaches the /etc file.
TEST_F(FipsTest, FixedEtcPathEndToEnd) {
  std::string why = kova::testing::MountNamespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const auto& c : detail::fips_config_candidates()) {
    if (std::filesystem::exists(c.config_file)) GTEST_SKIP() << c.config_file << " exists on this machine";
  }
  // An absolute path, because the test puts no module in the fixed candidate's search directory.
  const std::string module = LegacyModule();
  EXPECT_TRUE(kova::testing::InPrivateMounts({"/etc/ostrim/kova-ssl"}, [&] {
    WriteFile("/etc/ostrim/kova-ssl/openssl.cnf", StandInConfig(module));
    LogCapture capture;
    EXPECT_NO_THROW(set_fips_mode(true));
    EXPECT_TRUE(capture.FindText("FIPS: Successfully enabled FIPS mode"));
    EXPECT_FALSE(capture.FindText("not found"));
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
  }));
  // The file written inside the private mounts must not have reached the real /etc.
  EXPECT_FALSE(std::filesystem::exists("/etc/ostrim/kova-ssl/openssl.cnf"));
}

}  // namespace
}  // namespace crypto
}  // namespace kova

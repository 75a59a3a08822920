// Size parsing and formatting against bare sscanf/snprintf with the same formats, and UUID text
// conversion against Boost.Uuid's generator and to_string.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/units.h"
#include "common/uuid.h"

namespace {

const std::string kSize = "100 mib";
const char kUuid[] = "0123abcd-4567-89ef-fedc-ba9876543210";

void BM_SizeParse(benchmark::State& state) {
  for (auto _ : state) {
    boost::system::error_code ec;
    benchmark::DoNotOptimize(kova::units::size_parse(kSize, ec));
  }
}
BENCHMARK(BM_SizeParse);

void BM_Sscanf(benchmark::State& state) {
  for (auto _ : state) {
    uintmax_t n = 0;
    // Room for the three characters that %3s may store plus the terminating null, so "mib" fits
    // exactly.
    char unit[4];
    // Splits "100 mib" into n = 100 and unit = "mib" and stops there: no unit lookup and no
    // scaling to bytes, so this times the bare scan alone.
    benchmark::DoNotOptimize(sscanf(kSize.c_str(), "%ju %3s", &n, unit));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Sscanf);

void BM_SizeFormat(benchmark::State& state) {
  // 100 * 1048576, that is 100 MiB in bytes, the same value that BM_Snprintf formats.
  uint64_t n = 104857600;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kova::units::size_format(n));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SizeFormat);

void BM_Snprintf(benchmark::State& state) {
  uint64_t n = 104857600;
  for (auto _ : state) {
    char buf[48];
    // 104857600 / 1048576 gives 100.0, printed as "100.0 MiB". The unit is fixed in the format
    // string, so choosing one by magnitude is not part of this time.
    benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20)));
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_Snprintf);

void BM_UuidFromString(benchmark::State& state) {
  kova::UUID u;
  for (auto _ : state) {
    benchmark::DoNotOptimize(u.from_string(kUuid));
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UuidFromString);

void BM_BoostStringGenerator(benchmark::State& state) {
  // Built once outside the loop, so an iteration pays only for parsing the text.
  boost::uuids::string_generator gen;
  for (auto _ : state) benchmark::DoNotOptimize(gen(kUuid));
}
BENCHMARK(BM_BoostStringGenerator);

void BM_UuidString(benchmark::State& state) {
  kova::UUID u;
  // Parsed before the loop, so that only the conversion back to text is timed.
  u.from_string(kUuid);
  for (auto _ : state) benchmark::DoNotOptimize(u.string());
}
BENCHMARK(BM_UuidString);

void BM_BoostToString(benchmark::State& state) {
  boost::uuids::uuid u = boost::uuids::string_generator()(kUuid);
  for (auto _ : state) benchmark::DoNotOptimize(boost::uuids::to_string(u));
}
BENCHMARK(BM_BoostToString);

}  // namespace

BENCHMARK_MAIN();

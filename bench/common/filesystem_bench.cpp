// Rotating-file writes against raw fwrite of the same records, and a file store's scan of a
// large directory against a plain iterate-stat-sort loop.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/filesystem/file_store.h"
#include "common/filesystem/rotating_file.h"

namespace {

namespace bfs = boost::filesystem;
using kova::filesystem::FileStore;
using kova::filesystem::RotatingFile;

// 16 << 20 is 16 777 216 bytes (16 MiB). Both write benchmarks change files at this size; with
// 100-byte records the raw one does so after record 167 773, the first to bring the total to the
// limit.
constexpr uint64_t kRotateAt = 16 << 20;

// Owns a fresh directory and deletes it with its contents on destruction. Declare it before
// whatever writes into it, so that it is destroyed last.
struct ScratchDir {
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kova-bench-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and templ holds the real path only after the call.
    if (!mkdtemp(templ.data())) abort();
    path = templ;
  }
  ~ScratchDir() { bfs::remove_all(path); }
  std::string path;
};

const std::string& Record() {
  static const std::string record(100, 'r');
  return record;
}

void BM_RotatingFileWrite100(benchmark::State& state) {
  ScratchDir dir;
  std::unique_ptr<kova::filesystem::FileSystem> fs(kova::filesystem::make_filesystem());
  FileStore::Options so{bfs::path(dir.path)};
  so.min_free_space = 0;
  so.max_size = 4 * kRotateAt;  // keeps the disk use bounded
  FileStore store(so, *fs);
  RotatingFile::Options ro{bfs::path("bench.log")};
  ro.rotation_policy.max_size = kRotateAt;
  RotatingFile file(ro, store, *fs);
  // Built once outside the loop. The view does not own its bytes; it stays valid because Record()
  // returns a static string.
  const kova::cbyte_array_view data(reinterpret_cast<const uint8_t*>(Record().data()), Record().size());
  for (auto _ : state) {
    boost::system::error_code ec;
    benchmark::DoNotOptimize(file.Write(data, ec));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Record().size()));
}
BENCHMARK(BM_RotatingFileWrite100);

void BM_RawFwrite100(benchmark::State& state) {
  ScratchDir dir;
  // Starts a new file at the size the rotating file finishes its files, and keeps the last four,
  // as the rotating file's store does.
  uint64_t size = 0;
  int index = 0;
  auto name = [&](int i) { return dir.path + "/raw." + std::to_string(i); };
  FILE* f = fopen(name(index).c_str(), "wb");
  for (auto _ : state) {
    benchmark::DoNotOptimize(fwrite(Record().data(), 1, Record().size(), f));
    size += Record().size();
    if (size >= kRotateAt) {
      // Closing, deleting and opening happen inside the timed loop, so the cost of changing files
      // is spread over the records here too.
      fclose(f);
      // When raw.4 is full, raw.0 is removed and raw.5 opened, leaving the four finished files 1
      // to 4 beside the one being written. Below index 4 there is nothing old enough to remove.
      if (index >= 4) remove(name(index - 4).c_str());
      f = fopen(name(++index).c_str(), "wb");
      size = 0;
    }
  }
  fclose(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Record().size()));
}
BENCHMARK(BM_RawFwrite100);

// 10 000 files of distinct ages, made once.
const std::string& LargeDirectory() {
  // Static, so one directory serves both scan benchmarks and each repeated call the library makes
  // to settle its iteration count. It is deleted at process exit.
  static ScratchDir dir;
  static bool made = false;
  if (!made) {
    for (int i = 0; i < 10000; ++i) {
      const std::string p = dir.path + "/f" + std::to_string(i);
      FILE* f = fopen(p.c_str(), "wb");
      fputs("x", f);
      fclose(f);
      // 7919 shares no factor with 10000, so the remainders are a permutation of 0 to 9999: no two
      // files have the same time, and creation order is not age order. File 1 gets offset 7919 and
      // file 2 gets 5838.
      timeval times[2] = {{1000000000 + (i * 7919) % 10000, 0}, {1000000000 + (i * 7919) % 10000, 0}};
      utimes(p.c_str(), times);
    }
    made = true;
  }
  return dir.path;
}

void BM_FileStoreScan10k(benchmark::State& state) {
  std::unique_ptr<kova::filesystem::FileSystem> fs(kova::filesystem::make_filesystem());
  FileStore::Options so{bfs::path(LargeDirectory())};
  so.min_free_space = 0;
  // Ten times the number of files present, so the directory stays well under this limit.
  so.max_files = 100000;
  for (auto _ : state) {
    // The store is built and destroyed in each iteration; nothing else is timed.
    FileStore store(so, *fs);
    benchmark::DoNotOptimize(&store);
  }
}
BENCHMARK(BM_FileStoreScan10k)->Unit(benchmark::kMillisecond);

void BM_PlainScan10k(benchmark::State& state) {
  struct Info {
    bfs::path name;
    uint64_t size;
    time_t time;
  };
  const bfs::path root(LargeDirectory());
  for (auto _ : state) {
    std::vector<Info> files;
    for (const auto& e : bfs::directory_iterator(root)) {
      if (!bfs::is_regular_file(e.status())) continue;
      // Size and time are each looked up by path, so a file costs more than one query of the file
      // system.
      files.push_back(Info{e.path().filename(), bfs::file_size(e.path()), bfs::last_write_time(e.path())});
    }
    std::sort(files.begin(), files.end(), [](const Info& a, const Info& b) { return a.time < b.time; });
    benchmark::DoNotOptimize(files.data());
  }
}
BENCHMARK(BM_PlainScan10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

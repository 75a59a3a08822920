// SNPnic::GetNames over a 10,000-line listing from a fake murvet, against std::getline over the
// same bytes from a popen pipe of the same command.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ext/stdio_filebuf.h>
#include <fstream>
#include <istream>
#include <list>
#include <string>

#include "bench/detail/null_log_sink.h"
#include "smartnic/sn_pnic.h"

namespace {

// The fake program ignores these arguments. popen passes the string to a shell that looks the bare
// program name up on PATH, so InstallFakeMurvet has to run first.
constexpr char kCommand[] = "murvet -e ls /net/portsets/";
constexpr int kLines = 10000;

// A murvet that prints the listing, first on PATH; made once.
void InstallFakeMurvet() {
  // Both benchmarks call this, but a function-local static is initialised once, so PATH gains a
  // single extra directory.
  static const bool installed = [] {
    char dir[] = "/tmp/kova-pnic-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    const std::string listing = std::string(dir) + "/listing";
    {
      // The block's end flushes and closes the listing before anything can read it.
      std::ofstream out(listing);
      for (int i = 0; i < kLines; ++i) out << "zolnic" << i << "/\n";
    }
    const std::string script = std::string(dir) + "/murvet";
    // This temporary stream is closed at the semicolon, so the script is complete on disk before
    // it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\nexec /bin/cat " << listing << "\n";
    chmod(script.c_str(), 0755);
    const char* path = getenv("PATH");
    setenv("PATH", (std::string(dir) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    return true;
  }();
  (void)installed;
}

void BM_SNPnicGetNames(benchmark::State& state) {
  InstallFakeMurvet();
  kova::bench::QuietLogs quiet;
  kova::smartnic::demux::SNPnic pnic;
  for (auto _ : state) {
    std::list<std::string> names;
    pnic.GetNames(kCommand, "zolnic", names);
    if (names.size() != kLines) state.SkipWithError("lines lost");
    benchmark::DoNotOptimize(names.back().data());
  }
  // Counts lines, not calls: 20 iterations report 200,000 items.
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SNPnicGetNames)->Unit(benchmark::kMillisecond);

void BM_PopenGetline(benchmark::State& state) {
  InstallFakeMurvet();
  for (auto _ : state) {
    FILE* pipe = popen(kCommand, "r");
    if (pipe == nullptr) abort();
    std::list<std::string> lines;
    {
      // A stdio_filebuf built from a FILE* leaves it open when destroyed. The inner block
      // therefore ends the buffer first, and pclose then closes the pipe and waits for the child
      // within the timed iteration.
      __gnu_cxx::stdio_filebuf<char> buffer(pipe, std::ios::in);
      std::istream in(&buffer);
      std::string line;
      while (std::getline(in, line)) lines.push_back(line);
    }
    pclose(pipe);
    if (lines.size() != kLines) state.SkipWithError("lines lost");
    benchmark::DoNotOptimize(lines.back().data());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_PopenGetline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

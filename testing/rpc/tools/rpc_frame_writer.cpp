// Writes the frame table of testing/rpc/frame_writer.h into a folder:
//   rpc_frame_writer <dir>                 every frame and manifest.json
//   rpc_frame_writer --corpus <dir> [max]  frames of at most max bytes (default 70000), no manifest
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/rpc/frame_writer.h"

int main(int argc, char** argv) {
  const bool corpus = argc >= 3 && std::strcmp(argv[1], "--corpus") == 0;
  if (argc < 2 || (corpus && argc < 3)) {
    std::fprintf(stderr, "usage: %s <dir> | --corpus <dir> [max bytes]\n", argv[0]);
    return 2;
  }
  const std::string dir = corpus ? argv[2] : argv[1];
  const size_t max = corpus ? (argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 70000) : SIZE_MAX;
  std::string error;
  if (!kova::testing::WriteFrameFiles(dir, !corpus, max, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

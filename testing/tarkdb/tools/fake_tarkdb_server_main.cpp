// The fake configuration-database server as a program, for tests that kill it:
//   kova_fake_tarkdb_server URI
// Serves every service on URI with no script, prints "fake tarkdb server ready" once it
// listens, and runs until it is killed or its standard input ends.
#include <cstdio>
#include <exception>

#include "testing/tarkdb/fake_tarkdb_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URI\n", argv[0]);
    return 2;
  }
  try {
    kova::testing::FakeTarkDbServer server(argv[1]);
    server.Start();
    std::printf("fake tarkdb server ready\n");
    std::fflush(stdout);
    char byte;
    while (std::fread(&byte, 1, 1, stdin) == 1) {
    }
    server.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake tarkdb server: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Linked into the fuzz build's libFuzzer binaries. They use the shared sanitizer runtime (so
// the libraries link with --no-undefined), and clang's driver names libstdc++ before it; the
// runtime then refuses to start unless told that this order is intended. libstdc++ replaces
// no allocation function, so nothing escapes the sanitizer.
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }

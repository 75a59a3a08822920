// The fault under test: an unmangled function exported beside the listed C interface.
extern "C" int scratch_stray_helper(int n) { return n + 1; }

/*
 * Sets out to 1 and returns that same value.
 */
#include "capi/cxx_header.h"
int CxxHeaderValue(int& out) { return out = 1; }

/*
 * Returns 1, the base value that other scratch functions build on.
 */
#include "one/split_one.h"
int SplitOne() { return 1; }

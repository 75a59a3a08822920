/*
 * Calls into the first split library: 1 + 1 gives 2.
 */
#include "two/split_two.h"
#include "one/split_one.h"
int SplitTwo() { return SplitOne() + 1; }

/*
 * Passes on SplitOne's value, so it needs that library linked.
 */
#include "testing/one/plain_fixture.h"

#include "one/split_one.h"

int PlainFixture() { return SplitOne(); }

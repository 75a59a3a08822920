/*
 * Adds two other fixtures' values: 2 + 1 gives 3.
 */
#include "testing/one/indirect_fixture.h"

#include "testing/one/plain_fixture.h"

int IndirectFixtureValue() { return GtestFixtureValue() + PlainFixture(); }

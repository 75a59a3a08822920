/*
 * Gives the fixed value 2, which the indirect fixture adds to.
 */
#include "testing/one/gtest_fixture.h"

int GtestFixtureValue() { return 2; }

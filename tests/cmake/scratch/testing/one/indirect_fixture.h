// Needs GoogleTest only through another fixture's header: goes to kova-testing-one too.
#pragma once

#include "testing/one/gtest_fixture.h"

class IndirectFixture : public GtestFixture {};
int IndirectFixtureValue();

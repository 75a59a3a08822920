// A fixture on GoogleTest: goes to kova-testing-one.
#pragma once

#include <gtest/gtest.h>

class GtestFixture : public ::testing::Test {};
int GtestFixtureValue();

// A fixture without GoogleTest: goes to kova-support-one.
#pragma once
int PlainFixture();

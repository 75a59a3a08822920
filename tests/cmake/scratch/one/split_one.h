/*
 * Declares the function that the second split library also calls.
 */
#pragma once
int SplitOne();

/*
 * Declares the function whose definition depends on the first split library.
 */
#pragma once
int SplitTwo();

/* The fault under test: a "C" header that only a C++ compiler accepts. */
#ifndef CXX_HEADER_H
#define CXX_HEADER_H
extern "C" int CxxHeaderValue(int& out);
#endif

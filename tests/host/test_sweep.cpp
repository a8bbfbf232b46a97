// The rows of morvel-host sweep.  (The case study's core has its own
// suite, tests/reactor/test_study.cpp.)
#include <gtest/gtest.h>

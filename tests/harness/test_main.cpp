/*
 * Runs the tests, after GoogleTest has taken its own flags from argv.
 */
#include <gtest/gtest.h>

#include "harness/harness.h"

int wmain(int argc, wchar_t **argv) {
  testing::InitGoogleTest(&argc, argv);
  harness_start();
  return RUN_ALL_TESTS();
}

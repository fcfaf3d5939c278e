/*
 * Proves the test build links by checking the text for CERR_OK.
 */
#include <gtest/gtest.h>
#include "core/error.h"
TEST(smoke, builds) { EXPECT_STREQ(cerr_str(CERR_OK), "no error"); }

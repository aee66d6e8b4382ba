#include <gtest/gtest.h>
#include "delay.h"
TEST(Delay, Placeholder) { EXPECT_STREQ(return_error_code(0), "OK"); }

#include <gtest/gtest.h>
#include "dynamics.h"
TEST(Dynamics, Placeholder) { DRCvar v; int e = 0; EXPECT_EQ(dynamics_init(0,1,0,0,0,0,0,0,0,1,1,1,1,0,0,&e,&v), 0); }

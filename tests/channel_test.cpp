#include "report/channel.h"

#include <gtest/gtest.h>

TEST(Placeholder, Builds) { EXPECT_EQ(kelvo::hash_fds_invalid, -14); }

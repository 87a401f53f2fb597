// Runs the strict C11 translation unit that uses the public header.
#include <gtest/gtest.h>

extern "C" int vrelCHeaderCheck(void);

TEST(CHeaderTest, HeaderWorksFromStrictC11) { EXPECT_EQ(vrelCHeaderCheck(), 0); }

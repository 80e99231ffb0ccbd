#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(Environment, AVariableSetEmptyCountsAsUnset) {
    constexpr const char* name = "DAYWALL_ENVIRONMENT_TEST";
    ::unsetenv(name);
    EXPECT_EQ(nonEmptyVariable(name), nullptr);
    ::setenv(name, "", 1);
    EXPECT_EQ(nonEmptyVariable(name), nullptr);
    ::setenv(name, ":0", 1);
    ASSERT_NE(nonEmptyVariable(name), nullptr);
    EXPECT_EQ(std::string(nonEmptyVariable(name)), ":0");
    ::unsetenv(name);
}

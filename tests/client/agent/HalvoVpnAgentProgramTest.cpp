#include <gtest/gtest.h>
TEST(HalvoVpnAgentProgramTest, Placeholder) {}

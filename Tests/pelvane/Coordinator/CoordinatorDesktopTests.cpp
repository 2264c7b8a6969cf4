#include <gtest/gtest.h>
TEST(CoordinatorDesktop, Placeholder) {}

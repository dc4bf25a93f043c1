#include <gtest/gtest.h>

#include "platform/mesharo/mesharo.h"

namespace mesharo {
namespace {

TEST(CXTStringTest, Placeholder) { EXPECT_EQ(CXString(L"a").GetLength(), 1); }

}  // namespace
}  // namespace mesharo

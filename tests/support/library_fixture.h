#pragma once
#include "state/library.h"

#include <gtest/gtest.h>

namespace zs::test {

// Every test starts from a freshly loaded library state and leaves none behind.
class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override { state::libraryLoad(); }
    void TearDown() override { state::libraryUnload(); }
};

} // namespace zs::test

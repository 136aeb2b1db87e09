/*
 * Checks that ensureDescriptionLoaded reads the description at most once per loaded library: the
 * flag goes from 0 to 1, and a second call leaves a band name set by hand in place.
 */
#include "state/description_guard.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

namespace zs::test {
namespace {

using DescriptionGuard = LibraryTest;

TEST_F(DescriptionGuard, ReadsAtMostOnce) {
    auto& state = state::lib();
    EXPECT_EQ(state.descriptionLoaded, 0);
    state::ensureDescriptionLoaded();
    EXPECT_EQ(state.descriptionLoaded, 1);

    state.description.bandNames = {u"marker"};
    state::ensureDescriptionLoaded();
    EXPECT_EQ(state.description.bandNames, std::vector<std::u16string>{u"marker"});
}

} // namespace
} // namespace zs::test

#pragma once

namespace zs::state {

// Reads the description once more, the first time device or file work needs it.
void ensureDescriptionLoaded();

} // namespace zs::state

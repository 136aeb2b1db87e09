#pragma once
// A description file read whole, as `zsig desc` shows it and `zsig capture` takes the signal
// layouts from it.
#include "zsdesc/description_source.h"

#include <string>

namespace zsig {

// The description in `path`; Failure when it cannot be read or is not a description file.
zsdesc::Description readDescriptionFile(const std::string& path);

// The signal layout of a device type, or null when the description has none.
const zsdesc::SignalLayout* signalLayoutOf(const zsdesc::Description& d, int32_t deviceType);

} // namespace zsig

#pragma once
// A description file read whole, as `zsig desc` shows it.
#include "zsdesc/description_source.h"

#include <string>

namespace zsig {

// The description in `path`; Failure when it cannot be read or is not a description file.
zsdesc::Description readDescriptionFile(const std::string& path);

} // namespace zsig

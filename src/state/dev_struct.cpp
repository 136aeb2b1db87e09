#include "state/dev_struct.h"

namespace zs::state {

// The I/O thread has ended before the last reference goes; nothing here waits for it.
DevStruct::~DevStruct() {
    transport::closeLink(*this);
}

} // namespace zs::state

#include "frame/dev_struct.h"

namespace zs::frame {

// The I/O thread has ended before the last reference goes; nothing here waits for it.
DevStruct::~DevStruct() {
    transport::closeLink(*this);
}

} // namespace zs::frame

/*
 * Reads a description file whole by calling the zsdesc reader, and turns its FileError into the
 * tool's Failure with the same message.
 */
#include "description_file.h"

#include "commands.h"

namespace zsig {

zsdesc::Description readDescriptionFile(const std::string& path) {
    try {
        return zsdesc::readDescriptionFile(path);
    } catch (const zsdesc::FileError& e) {
        throw Failure(e.what());
    }
}

} // namespace zsig

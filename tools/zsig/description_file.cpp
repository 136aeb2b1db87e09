#include "description_file.h"

#include "commands.h"

#include <fstream>
#include <iterator>

namespace zsig {

zsdesc::Description readDescriptionFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot open '" + path + "'");
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    try {
        return zsdesc::readDescription(bytes);
    } catch (const zsdesc::FormatError& e) {
        throw Failure("'" + path + "' is not a description file: " + e.what());
    }
}

} // namespace zsig

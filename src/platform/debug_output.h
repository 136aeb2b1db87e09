#pragma once
#include <string>

namespace zs::platform {

// The system's debugger output: OutputDebugStringA on Windows, nothing elsewhere.
void writeSystemDebugOutput(const std::string& text);

} // namespace zs::platform

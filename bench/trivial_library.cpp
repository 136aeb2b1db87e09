// A library that does nothing but needs what the shipped library needs from the system (the
// C++ runtime, threads, the dynamic loader), the reference its load time is measured beside.
#include <dlfcn.h>
#include <string>
#include <thread>

extern "C" __attribute__((visibility("default"))) int zsBenchTrivial(const char* name) {
    std::string s(name);
    std::thread t([&] { s += "!"; });
    t.join();
    return dlopen(s.c_str(), RTLD_NOLOAD) != nullptr;
}

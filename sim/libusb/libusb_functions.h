#pragma once
// libusb's functions under their own names over the libusb stand-in, for the shared library
// that stands in for libusb-1.0, and for test programs that put them beneath a real libftdi1
// loaded into them.
namespace zs::sim {
// Called before each of them: what the program does before the stand-in is first used.
void beforeLibUsbCall();
} // namespace zs::sim

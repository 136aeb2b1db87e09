// The libusb functions this program exports run on the stand-in's devices as the tests set
// them up, with nothing plugged in from the environment first.
#ifndef _WIN32
#include "sim/libusb/libusb_functions.h"

void zs::sim::beforeLibUsbCall() {}
#endif

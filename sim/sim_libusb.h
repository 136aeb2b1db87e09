#pragma once
// A stand-in for libusb-1.0 on the simulated WinUSB devices and FTDI chips. A WinUSB device
// has one vendor-class interface carrying the instruments' bulk pipes, and every transfer
// becomes the WinUSB pipe call with the same effect, completed through libusb's event
// handling, so the simulated instruments see a libusb host exactly as they see a WinUSB one.
// The simulated D2XX devices appear as the FTDI chips they are channels of (sim_ftdi_chip.h),
// each interface held by the kernel's serial driver until a host detaches it, for hosts such
// as libftdi1 that speak to the chips themselves.
#ifndef _WIN32
#include "transport/linux/libusb.h"

#include <cstdint>
#include <string>

namespace zs::sim {

// The functions, for winUsbOnLibUsb and for the shared library that exports them by name.
const transport::LibUsb& simLibUsb();

// The further libusb functions that hosts of the FTDI chips (libftdi1) call, under their
// libusb names.
struct SimLibUsbChips {
    libusb_device* (*libusb_ref_device)(libusb_device*);
    void (*libusb_unref_device)(libusb_device*);
    int (*libusb_get_config_descriptor)(libusb_device*, uint8_t, libusb_config_descriptor**);
    int (*libusb_get_configuration)(libusb_device_handle*, int*);
    int (*libusb_set_configuration)(libusb_device_handle*, int);
    int (*libusb_attach_kernel_driver)(libusb_device_handle*, int);
    int (*libusb_set_auto_detach_kernel_driver)(libusb_device_handle*, int);
    int (*libusb_control_transfer)(libusb_device_handle*, uint8_t requestType, uint8_t request,
                                   uint16_t value, uint16_t index, unsigned char* data,
                                   uint16_t length, unsigned int timeoutMs);
    int (*libusb_bulk_transfer)(libusb_device_handle*, unsigned char endpoint, unsigned char* data,
                                int length, int* transferred, unsigned int timeoutMs);
    int (*libusb_get_string_descriptor_ascii)(libusb_device_handle*, uint8_t index,
                                              unsigned char* data, int length);
};
const SimLibUsbChips& simLibUsbChips();

// What the stand-in's devices identify as: pid.codes' vendor id with one of its test products.
inline constexpr uint16_t kSimUsbVendor = 0x1209;
inline constexpr uint16_t kSimUsbProduct = 0x0001;

// A kernel driver bound to the device's interface (until it is detached); how many times
// one was detached from it.
void simUsbBindKernelDriver(const std::u16string& path);
uint32_t simUsbDetaches(const std::u16string& path);
// Forgets the kernel drivers and the counts.
void simUsbReset();

// Whether the kernel's serial driver holds the interface of the FTDI chip channel with this
// D2XX serial number (it binds to every chip when plugged).
bool simUsbFtdiDriverAttached(const std::string& serial);

} // namespace zs::sim
#endif

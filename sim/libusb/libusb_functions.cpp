// libusb's functions under their own names, each the stand-in's.
#include "sim/libusb/libusb_functions.h"

#include "sim/sim_export.h"
#include "sim/sim_libusb.h"

namespace {

const zs::transport::LibUsb& f() {
    zs::sim::beforeLibUsbCall();
    return zs::sim::simLibUsb();
}

// Serves the exports from libusb_ref_device on, which go to this chip table rather than the LibUsb
// one; it runs the same first-call step so either path sees the plugged devices.
const zs::sim::SimLibUsbChips& chips() {
    zs::sim::beforeLibUsbCall();
    return zs::sim::simLibUsbChips();
}

} // namespace

SIM_EXPORT int libusb_init(libusb_context** ctx) {
    return f().libusb_init(ctx);
}
SIM_EXPORT void libusb_exit(libusb_context* ctx) {
    f().libusb_exit(ctx);
}
SIM_EXPORT ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    return f().libusb_get_device_list(ctx, list);
}
SIM_EXPORT void libusb_free_device_list(libusb_device** list, int unref) {
    f().libusb_free_device_list(list, unref);
}
SIM_EXPORT int libusb_get_device_descriptor(libusb_device* d, libusb_device_descriptor* out) {
    return f().libusb_get_device_descriptor(d, out);
}
SIM_EXPORT int libusb_get_active_config_descriptor(libusb_device* d,
                                                   libusb_config_descriptor** config) {
    return f().libusb_get_active_config_descriptor(d, config);
}
SIM_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    f().libusb_free_config_descriptor(config);
}
SIM_EXPORT uint8_t libusb_get_bus_number(libusb_device* d) {
    return f().libusb_get_bus_number(d);
}
SIM_EXPORT uint8_t libusb_get_device_address(libusb_device* d) {
    return f().libusb_get_device_address(d);
}
SIM_EXPORT int libusb_open(libusb_device* d, libusb_device_handle** h) {
    return f().libusb_open(d, h);
}
SIM_EXPORT void libusb_close(libusb_device_handle* h) {
    f().libusb_close(h);
}
SIM_EXPORT int libusb_kernel_driver_active(libusb_device_handle* h, int number) {
    return f().libusb_kernel_driver_active(h, number);
}
SIM_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* h, int number) {
    return f().libusb_detach_kernel_driver(h, number);
}
SIM_EXPORT int libusb_claim_interface(libusb_device_handle* h, int number) {
    return f().libusb_claim_interface(h, number);
}
SIM_EXPORT int libusb_release_interface(libusb_device_handle* h, int number) {
    return f().libusb_release_interface(h, number);
}
// A transfer from here is submitted, cancelled and freed through these same exports, all routed to
// one table.
SIM_EXPORT libusb_transfer* libusb_alloc_transfer(int isoPackets) {
    return f().libusb_alloc_transfer(isoPackets);
}
SIM_EXPORT void libusb_free_transfer(libusb_transfer* t) {
    f().libusb_free_transfer(t);
}
SIM_EXPORT int libusb_submit_transfer(libusb_transfer* t) {
    return f().libusb_submit_transfer(t);
}
SIM_EXPORT int libusb_cancel_transfer(libusb_transfer* t) {
    return f().libusb_cancel_transfer(t);
}
// completed may be null or point to a flag the caller watches; both are passed through.
SIM_EXPORT int libusb_handle_events_timeout_completed(libusb_context* ctx, libusb_timeval* tv,
                                                      int* completed) {
    return f().libusb_handle_events_timeout_completed(ctx, tv, completed);
}
SIM_EXPORT int libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
    return f().libusb_clear_halt(h, endpoint);
}
SIM_EXPORT void libusb_interrupt_event_handler(libusb_context* ctx) {
    f().libusb_interrupt_event_handler(ctx);
}
// This export has no table entry of its own: it calls the completed variant with a null flag.
SIM_EXPORT int libusb_handle_events_timeout(libusb_context* ctx, libusb_timeval* tv) {
    return f().libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}
SIM_EXPORT libusb_device* libusb_ref_device(libusb_device* d) {
    return chips().libusb_ref_device(d);
}
SIM_EXPORT void libusb_unref_device(libusb_device* d) {
    chips().libusb_unref_device(d);
}
// Unlike the active-configuration call, this one goes to the chip table and takes an explicit
// configuration index.
SIM_EXPORT int libusb_get_config_descriptor(libusb_device* d, uint8_t index,
                                            libusb_config_descriptor** config) {
    return chips().libusb_get_config_descriptor(d, index, config);
}
SIM_EXPORT int libusb_get_configuration(libusb_device_handle* h, int* config) {
    return chips().libusb_get_configuration(h, config);
}
SIM_EXPORT int libusb_set_configuration(libusb_device_handle* h, int config) {
    return chips().libusb_set_configuration(h, config);
}
SIM_EXPORT int libusb_attach_kernel_driver(libusb_device_handle* h, int number) {
    return chips().libusb_attach_kernel_driver(h, number);
}
SIM_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
    return chips().libusb_set_auto_detach_kernel_driver(h, enable);
}
// Synchronous control transfer: data, length and timeout go to the chip table as given, and its
// return value is the result.
SIM_EXPORT int libusb_control_transfer(libusb_device_handle* h, uint8_t requestType,
                                       uint8_t request, uint16_t value, uint16_t index,
                                       unsigned char* data, uint16_t length, unsigned int timeout) {
    return chips().libusb_control_transfer(h, requestType, request, value, index, data, length,
                                           timeout);
}
SIM_EXPORT int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint,
                                    unsigned char* data, int length, int* transferred,
                                    unsigned int timeout) {
    return chips().libusb_bulk_transfer(h, endpoint, data, length, transferred, timeout);
}
// length is the size of data in bytes, passed on unchanged.
SIM_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index,
                                                  unsigned char* data, int length) {
    return chips().libusb_get_string_descriptor_ascii(h, index, data, length);
}

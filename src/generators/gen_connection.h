#pragma once
#include "generators/output_module.h"
#include "generators/visa_binding.h"
#include "platform/serial_port.h"
#include "transport/d2xx.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace zs::generators {

// How an open generator is reached: a SCPI generator on a serial port or behind VISA, or an
// output module on FTDI. Closed when destroyed.
class GenConnection {
  public:
    virtual ~GenConnection() = default;
    // Sends one command text; 0 on success.
    virtual int32_t send(std::string_view text) = 0;
    // Reads one reply into `buffer` (at least 2 bytes); 0 on success, with `length` set.
    virtual int32_t receive(uint8_t* buffer, uint32_t capacity, uint32_t& length) = 0;
};

inline constexpr int32_t kGenFailed = 1;

// A serial port: lines end in CR LF; a reply must start within 99 ms and is cut after about a
// second without a line end.
std::unique_ptr<GenConnection> serialConnection(std::unique_ptr<platform::SerialPort> port);
// An output module: commands go out as they are; its replies are its reader thread's, which
// the connection stops before it closes the handle.
std::unique_ptr<GenConnection> moduleConnection(transport::FtHandle handle, ModuleReader& reader);
// A VISA instrument session, opened on `api`; the device is cleared after each read.
std::unique_ptr<GenConnection> visaConnection(const VisaApi& api, ViSession instrument);

} // namespace zs::generators

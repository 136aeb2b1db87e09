/*
 * Puts three ways of reaching a generator behind one send and receive interface: a serial port
 * that adds CR LF and gathers a reply until a line end, a module handle that only writes because a
 * reader thread takes its replies, and a VISA session whose calls pass straight through. Each
 * connection owns its endpoint and closes it when destroyed; the module one stops the reader
 * first. The factories at the end return them as the common base, so a device holds one without
 * knowing which kind it is.
 */
#include "generators/gen_connection.h"

#include "platform/clock.h"
#include "transport/ftdi_devices.h"
#include "transport/ftdi_transport.h"

#include <algorithm>
#include <string>

namespace zs::generators {
namespace {

// Counted from the start of receive. The longer limit below uses the same start, so both limits
// measure from one moment.
constexpr uint32_t kFirstByteMs = 99;
// A reply that keeps trickling in without a line end is cut after this long, so that no
// export waits more than about a second on one generator.
constexpr uint32_t kReplyLimitMs = 1000;

// Scans every byte received so far, not only the newest chunk, so a CR or LF anywhere ends the
// reply, even when more bytes follow it in the same read.
bool hasLineEnd(const uint8_t* bytes, uint32_t length) {
    return std::any_of(bytes, bytes + length, [](uint8_t b) { return b == '\r' || b == '\n'; });
}

class SerialConnection final : public GenConnection {
  public:
    explicit SerialConnection(std::unique_ptr<platform::SerialPort> port)
        : port_(std::move(port)) {}

    int32_t send(std::string_view text) override {
        std::string line(text);
        line += "\r\n";
        // The text gets CR LF here, so callers pass bare commands. The write's bool becomes 0 or
        // kGenFailed.
        return port_->write(line.data(), static_cast<uint32_t>(line.size())) ? 0 : kGenFailed;
    }

    int32_t receive(uint8_t* buffer, uint32_t capacity, uint32_t& length) override {
        const uint32_t start = platform::tickMs();
        // Polls one byte at a time until the first one comes: a read of 0 means nothing yet, and a
        // negative read is a port error. If nothing arrives, receive gives up once more than 99 ms
        // have passed.
        for (;;) {
            const int32_t n = port_->read(buffer, 1);
            if (n < 0) return kGenFailed;
            if (n == 1) break;
            if (platform::tickMs() - start > kFirstByteMs) return kGenFailed;
        }
        // The rest is read in chunks into the remaining capacity. A line end, a full buffer, an
        // empty read or passing kReplyLimitMs each stop the loop, and all of them still return
        // success with the length gathered so far.
        length = 1;
        while (length < capacity && !hasLineEnd(buffer, length)) {
            if (platform::tickMs() - start > kReplyLimitMs) break;
            const int32_t n = port_->read(buffer + length, capacity - length);
            if (n < 0) return kGenFailed;
            if (n == 0) break;
            length += static_cast<uint32_t>(n);
        }
        return 0;
    }

  private:
    std::unique_ptr<platform::SerialPort> port_;
};

class ModuleConnection final : public GenConnection {
  public:
    ModuleConnection(transport::FtHandle handle, ModuleReader& reader)
        : handle_(handle), reader_(reader) {}
    // The reader thread is stopped before the handle is closed, so the thread never works on a
    // closed handle.
    ~ModuleConnection() override {
        reader_.stop();
        transport::closeFtdi(handle_);
    }
    ModuleConnection(const ModuleConnection&) = delete;
    ModuleConnection& operator=(const ModuleConnection&) = delete;

    int32_t send(std::string_view text) override {
        return transport::ftdiWriteNow(handle_, reinterpret_cast<const uint8_t*>(text.data()),
                                       static_cast<uint32_t>(text.size()))
                   ? 0
                   : kGenFailed;
    }

    // Modules answer their reader thread.
    int32_t receive(uint8_t*, uint32_t, uint32_t&) override { return 0; }

  private:
    transport::FtHandle handle_;
    ModuleReader& reader_;
};

class VisaConnection final : public GenConnection {
  public:
    VisaConnection(const VisaApi& api, ViSession instrument) : api_(api), instrument_(instrument) {}
    ~VisaConnection() override { api_.close(instrument_); }
    VisaConnection(const VisaConnection&) = delete;
    VisaConnection& operator=(const VisaConnection&) = delete;

    int32_t send(std::string_view text) override {
        uint32_t written = 0;
        // VISA's own write status is passed through rather than mapped to kGenFailed, and the
        // written count is not checked.
        return api_.write(instrument_, reinterpret_cast<const uint8_t*>(text.data()),
                          static_cast<uint32_t>(text.size()), &written);
    }

    int32_t receive(uint8_t* buffer, uint32_t capacity, uint32_t& length) override {
        uint32_t got = 0;
        const ViStatus status = api_.read(instrument_, buffer, capacity, &got);
        // The device is cleared after every read, whatever the read's status. The read's status is
        // returned, not the clear's.
        api_.clear(instrument_);
        length = std::min(got, capacity); // a driver's count past the buffer is not believed
        return status;
    }

  private:
    const VisaApi& api_;
    ViSession instrument_;
};

} // namespace

std::unique_ptr<GenConnection> serialConnection(std::unique_ptr<platform::SerialPort> port) {
    return std::make_unique<SerialConnection>(std::move(port));
}

// The connection keeps `reader` by reference, so the reader must outlive it.
std::unique_ptr<GenConnection> moduleConnection(transport::FtHandle handle, ModuleReader& reader) {
    return std::make_unique<ModuleConnection>(handle, reader);
}

std::unique_ptr<GenConnection> visaConnection(const VisaApi& api, ViSession instrument) {
    return std::make_unique<VisaConnection>(api, instrument);
}

} // namespace zs::generators

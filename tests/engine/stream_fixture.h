/*
 * Builds device records as identification would leave them, attaches each one to a simulated
 * stream instrument over FTDI, TCP, UDP or WinUSB, and appends them to the library's device list.
 * SetUp loads the library after the base's simulated WinUSB setup. TearDown stops every device's
 * I/O thread and the WinUSB instruments before it clears the list, the TCP and UDP instruments and
 * the library. Each add function returns the record together with its instrument, so a test can
 * push records and then read them back through cell once it has started the I/O threads.
 */
#pragma once
// Devices put in the library's list through the C++ seam, each on a simulated instrument at
// stream level: FTDI and WinUSB through the simulated drivers, TCP and UDP on loopback.
#include "engine/io_threads.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "sim/stream/stream_instruments.h"
#include "state/library.h"
#include "support/eventually.h"
#include "transport/sim_fixtures.h"
#include "zentrel_signal.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace zs::test {

// Swaps the two bytes unconditionally, so 0x1234 becomes 0x3412; this is network order only on a
// little-endian host.
inline uint16_t networkOrder16(uint16_t v) {
    return static_cast<uint16_t>(v >> 8 | v << 8);
}
// Reverses all four bytes, so 0x7F000001 becomes 0x0100007F.
inline uint32_t networkOrder32(uint32_t v) {
    return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

class StreamDevices : public SimWinUsbTest {
  protected:
    using DevicePtr = engine::DevicePtr;

    void SetUp() override {
        SimWinUsbTest::SetUp();
        state::libraryLoad();
    }
    void TearDown() override {
        // The threads are stopped first, so none of them is still reading through a link while the
        // instruments and records behind it are torn down.
        for (auto& d : state::lib().devices) engine::stopIoThread(*d);
        // WinUSB instruments are stopped here but only released after libraryUnload, so they
        // outlive the records attached to them.
        for (auto& w : winUsbInstruments_) w->stop();
        state::lib().devices.clear();
        tcp_.clear();
        udp_.clear();
        state::libraryUnload();
        winUsbInstruments_.clear();
        SimWinUsbTest::TearDown();
    }

    static sim::StreamSource source(uint16_t type, uint16_t program, double rate) {
        // The rate is in records per second; tests that pass 0 push their records by hand instead.
        return sim::StreamSource(sim::referenceLayout(type), {type, program, 0x00031001}, rate);
    }

    // A record as identification leaves it: type, program and layout known.
    DevicePtr newRecord(transport::LinkKind linkKind, uint16_t type, uint16_t program) {
        auto d = std::make_shared<state::DevStruct>();
        d->linkKind = linkKind;
        d->state.deviceType = type;
        d->state.programNumber = program;
        // The layout comes from the library's description, so the library must already be loaded,
        // which SetUp does.
        d->selectLayout(state::lib().description);
        return d;
    }

    DevicePtr list(DevicePtr d) {
        state::lib().devices.push_back(d);
        return d;
    }

    struct Ftdi {
        DevicePtr record;
        sim::SimD2xxDevice* device;
        std::shared_ptr<sim::FtdiStreamInstrument> instrument;
    };
    // A second FTDI device in one test passes its own serial, as the streaming test does.
    // Sync-family link kinds get Sync framing and all others get Tagged framing; addTcp uses the
    // same rule.
    Ftdi addFtdi(transport::LinkKind linkKind, uint16_t type, uint16_t program, double rate,
                 const char* serial = "ZS000001") {
        Ftdi f;
        f.record = newRecord(linkKind, type, program);
        transport::attachFtdi(*f.record, openDevice(f.device, serial));
        const auto framing =
            transport::isSyncFamily(linkKind) ? sim::Framing::Sync : sim::Framing::Tagged;
        f.instrument =
            sim::FtdiStreamInstrument::attach(*f.device, source(type, program, rate), framing);
        list(f.record);
        return f;
    }

    struct Tcp {
        DevicePtr record;
        sim::TcpStreamInstrument* instrument;
    };
    Tcp addTcp(transport::LinkKind linkKind, uint16_t type, uint16_t program, double rate,
               uint16_t knownType = 0xFFFF) {
        const auto framing =
            transport::isSyncFamily(linkKind) ? sim::Framing::Sync : sim::Framing::Tagged;
        tcp_.push_back(
            std::make_unique<sim::TcpStreamInstrument>(source(type, program, rate), framing));
        Tcp t{newRecord(linkKind, knownType == 0xFFFF ? type : knownType, program),
              tcp_.back().get()};
        const auto s = platform::openTcpSocket();
        // EXPECT rather than ASSERT, so a failed connect still returns the record and the test
        // goes on to report what follows.
        EXPECT_TRUE(
            platform::connectSocket(s, {platform::kLoopbackAddress, t.instrument->port()}, 5000));
        transport::attachTcp(*t.record, s);
        list(t.record);
        return t;
    }

    struct Udp {
        DevicePtr record;
        sim::UdpStreamInstrument* instrument;
    };
    // The socket is bound to loopback port 0, which lets the system pick a free local port, and is
    // then connected to the instrument's port.
    Udp addUdp(uint16_t type, uint16_t program, double rate) {
        udp_.push_back(std::make_unique<sim::UdpStreamInstrument>(source(type, program, rate)));
        Udp u{newRecord(transport::LinkKind::Ethernet, type, program), udp_.back().get()};
        const auto s = platform::openUdpSocket();
        platform::SocketAddress local{platform::kLoopbackAddress, 0};
        EXPECT_TRUE(platform::bindSocket(s, local));
        EXPECT_TRUE(
            platform::connectSocket(s, {platform::kLoopbackAddress, u.instrument->port()}, 1000));
        transport::attachUdp(*u.record, s);
        // The peer is stored byte-swapped; this is the form that streamDatagramRecord compares a
        // datagram's sender against.
        u.record->udpPeer.port = networkOrder16(u.instrument->port());
        u.record->udpPeer.address = networkOrder32(platform::kLoopbackAddress);
        list(u.record);
        return u;
    }

    struct WinUsb {
        DevicePtr record;
        std::shared_ptr<sim::WinUsbStreamInstrument> instrument;
    };
    WinUsb addWinUsb(uint16_t type, uint16_t program, double rate) {
        WinUsb w;
        w.record = newRecord(transport::LinkKind::NoneOrWinUsb, type, program);
        sim::SimWinUsbDevice* device = nullptr;
        void* file = nullptr;
        void* const usbHandle = openWinUsb(device, file);
        transport::attachWinUsb(*w.record, usbHandle, file);
        w.instrument = sim::WinUsbStreamInstrument::attach(*device, source(type, program, rate));
        // Kept here so that TearDown can stop the instrument before the library unloads.
        winUsbInstruments_.push_back(w.instrument);
        list(w.record);
        return w;
    }

    // The value cell of a layout's value item, as the host reads it.
    static double cell(int32_t index, const sim::ValueItem& item) {
        // A value item counts its set from 1, while the export takes it from 0.
        return K427_GetData(index, item.channel, item.set - 1, item.index, item.column);
    }

  private:
    // The fixture owns the TCP and UDP instruments; the returned structs hold raw pointers that
    // stay valid until TearDown.
    std::vector<std::unique_ptr<sim::TcpStreamInstrument>> tcp_;
    std::vector<std::unique_ptr<sim::UdpStreamInstrument>> udp_;
    std::vector<std::shared_ptr<sim::WinUsbStreamInstrument>> winUsbInstruments_;
};

} // namespace zs::test

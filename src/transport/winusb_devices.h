#pragma once
#include <cstdint>
#include <string>

namespace zs::transport {

// The instruments' WinUSB interfaces as the driver's device-interface enumeration lists them,
// and their opening. Discovery asks them who is there; what is said on an open interface is
// the link's.
class WinUsbInterfaces {
  public:
    enum class Listing { Ready, NoDriver, Unreadable };
    enum class Entry { Path, End, Skip };

    // Lists the interfaces present now.
    WinUsbInterfaces();
    ~WinUsbInterfaces();
    WinUsbInterfaces(const WinUsbInterfaces&) = delete;
    WinUsbInterfaces& operator=(const WinUsbInterfaces&) = delete;

    // Ready, or why nothing can be listed: no driver bound, or the list cannot be read.
    Listing listing() const { return listing_; }
    // The path of interface `index`: Path, End past the last, or Skip (with the enumeration's
    // `error`) for one whose path cannot be read.
    Entry at(uint32_t index, std::u16string& path, uint32_t& error) const;

  private:
    void* set_ = nullptr;
    Listing listing_ = Listing::NoDriver;
};

enum class WinUsbOpening { Opened, FileRefused, NotInitialised };

// Opens the device file at `path` for overlapped I/O and initialises WinUSB on it. When Opened,
// the interface and its file are the caller's, to attach to a record or release; else both are
// left "none".
WinUsbOpening openWinUsbInterface(const std::u16string& path, void*& interfaceHandle, void*& file);

} // namespace zs::transport

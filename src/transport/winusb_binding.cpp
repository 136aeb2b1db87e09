/*
 * Builds one table of WinUSB-role functions per process. On Windows, the table holds SetupAPI
 * helpers that list device interfaces of a class and open their paths for overlapped I/O, plus
 * entry points looked up in winusb.dll. Elsewhere, it is built over a dynamically loaded libusb.
 * winUsb() returns a table installed for tests when one is set, and otherwise the system table,
 * bound on first use. releaseWinUsb frees handles through whichever table is current.
 */
#include "transport/winusb_binding.h"

#include "platform/dynlib.h"
#include "trace/trace.h"

#include <atomic>
#include <list>
#include <mutex>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <setupapi.h> // needs windows.h first
// clang-format on
#else
#include "transport/linux/libusb.h"
#endif

namespace zs::transport {
namespace {

#ifdef _WIN32
GUID toGuid(const InterfaceClassGuid& g) {
    GUID r;
    r.Data1 = g.data1;
    r.Data2 = g.data2;
    r.Data3 = g.data3;
    for (int i = 0; i < 8; ++i) r.Data4[i] = g.data4[i];
    return r;
}

// Keeps the GUID with the list because enumerating interfaces needs it again for every index.
struct InterfaceSet {
    HDEVINFO info;
    GUID guid;
};

// Returns the set as an opaque pointer, or null on failure; each non-null set goes to closeSet.
void* openSet(const InterfaceClassGuid& cls) {
    const GUID guid = toGuid(cls);
    // Present devices that expose the interface (0x12).
    HDEVINFO info =
        SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (info == INVALID_HANDLE_VALUE) return nullptr;
    return new InterfaceSet{info, guid};
}

// The detail's size field is what the system checks: 6 on 32-bit Windows (packed), 8 on 64-bit.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == (sizeof(void*) == 8 ? 8 : 6));

// Returns 0 with the path filled in, kNoMoreItems past the last index, and otherwise a system
// error forced non-zero; path may be null to only test the index. The first detail call only
// learns the size needed.
uint32_t interfacePath(void* set, uint32_t index, std::u16string* path) {
    auto* s = static_cast<InterfaceSet*>(set);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(s->info, nullptr, &s->guid, index, &data)) {
        const DWORD e = GetLastError();
        return e == ERROR_NO_MORE_ITEMS ? kNoMoreItems : (e ? e : 1);
    }
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(s->info, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return 1;
    std::string storage(size, '\0');
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // cbSize must be the fixed struct size, not the buffer size.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(s->info, &data, detail, size, nullptr, nullptr))
        return GetLastError() ? GetLastError() : 1;
    if (path) path->assign(reinterpret_cast<const char16_t*>(detail->DevicePath));
    return 0;
}

void closeSet(void* set) {
    auto* s = static_cast<InterfaceSet*>(set);
    SetupDiDestroyDeviceInfoList(s->info);
    delete s;
}

void* openFile(const std::u16string& path) {
    HANDLE h =
        CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    return h;
}

void closeFile(void* file) {
    CloseHandle(file);
}

// The SetupAPI members are set before winusb.dll is tried, so enumeration still works when bound
// stays 0.
WinUsbApi bindSystem() {
    WinUsbApi api;
    api.openInterfaceSet = openSet;
    api.interfacePath = interfacePath;
    api.closeInterfaceSet = closeSet;
    api.openFile = openFile;
    api.closeFile = closeFile;
    auto lib = platform::DynamicLibrary::open("winusb.dll");
    if (!lib) return api;
    lib->keepLoaded(); // bound once per process and never unloaded
    // The order of the look-ups is the order in which a missing entry point stops binding.
    WinUsbApi six;
    // The six required entry points go into a scratch table and are copied only when all are
    // found, so the returned table never holds part of them.
    if (!(six.free = reinterpret_cast<WinUsbApi::Free>(lib->symbol("WinUsb_Free")))) return api;
    if (!(six.initialize =
              reinterpret_cast<WinUsbApi::Initialize>(lib->symbol("WinUsb_Initialize"))))
        return api;
    if (!(six.readPipe = reinterpret_cast<WinUsbApi::Pipe>(lib->symbol("WinUsb_ReadPipe"))))
        return api;
    if (!(six.overlappedResult = reinterpret_cast<WinUsbApi::OverlappedResult>(
              lib->symbol("WinUsb_GetOverlappedResult"))))
        return api;
    if (!(six.writePipe = reinterpret_cast<WinUsbApi::Pipe>(lib->symbol("WinUsb_WritePipe"))))
        return api;
    if (!(six.queryPipe = reinterpret_cast<WinUsbApi::QueryPipe>(lib->symbol("WinUsb_QueryPipe"))))
        return api;
    api.free = six.free;
    api.initialize = six.initialize;
    api.readPipe = six.readPipe;
    api.overlappedResult = six.overlappedResult;
    api.writePipe = six.writePipe;
    api.queryPipe = six.queryPipe;
    // Optional: a null abortPipe does not stop binding.
    api.abortPipe = reinterpret_cast<WinUsbApi::AbortPipe>(lib->symbol("WinUsb_AbortPipe"));
    api.bound = 1;
    ZS_TRACE_LINE("USB: WinUSB through winusb.dll bound");
    return api;
}
#else
// Linux: the WinUSB roles on libusb when it can be loaded; else the binding stays clear.
WinUsbApi bindSystem() {
    static const std::optional<LibUsb> functions = bindLibUsb();
    if (!functions) {
        ZS_TRACE_LINE("USB: ", kLibUsbLibraryName,
                      " could not be loaded: no WinUSB-class instrument can be listed");
        return {};
    }
    auto api = winUsbOnLibUsb(*functions);
    if (!api) {
        ZS_TRACE_LINE("USB: ", kLibUsbLibraryName,
                      " is loaded but could not start: no WinUSB-class instrument can be listed");
        return {};
    }
    ZS_TRACE_LINE("USB: WinUSB through libusb-1.0 bound");
    return *api;
}
#endif

const WinUsbApi& systemBinding() {
    // A function-local static binds once, on first use, even when threads race.
    static const WinUsbApi api = bindSystem();
    return api;
}

std::atomic<const WinUsbApi*> g_installed{nullptr};

} // namespace

const WinUsbApi& winUsb() {
    // Acquire pairs with the release store in installWinUsbForTests, so the installed copy's
    // fields are seen complete.
    if (const WinUsbApi* t = g_installed.load(std::memory_order_acquire)) return *t;
    return systemBinding();
}

WinUsbApi bindWinUsb() {
    return winUsb();
}

void installWinUsbForTests(const WinUsbApi* api) {
    // Every installed copy is kept for the rest of the process: a transfer still running on
    // another thread may hold the previous one.
    static std::mutex mutex;
    // A list keeps earlier elements in place on push_back, so pointers handed out before stay
    // valid.
    static std::list<WinUsbApi> copies;
    if (!api) {
        g_installed.store(nullptr, std::memory_order_release);
        return;
    }
    std::lock_guard lock(mutex);
    copies.push_back(*api);
    g_installed.store(&copies.back(), std::memory_order_release);
}

// The interface handle is freed before the file is closed; both are reset, so a second call does
// nothing.
void releaseWinUsb(void*& interfaceHandle, void*& file) {
    const WinUsbApi& api = winUsb();
    if (interfaceHandle && api.free) api.free(interfaceHandle);
    interfaceHandle = nullptr;
    if (file != kInvalidFile && api.closeFile) api.closeFile(file);
    file = kInvalidFile;
}

} // namespace zs::transport

#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zs::platform {

// A shared library bound by name at run time. A missing library is not an error for the
// callers: open() returns null and the feature is absent.
class DynamicLibrary {
  public:
    static std::unique_ptr<DynamicLibrary> open(const std::filesystem::path& path);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    void* symbol(const char* name) const;
    // Sets `out` to the function `name`; false when the library has none.
    template <class Fn>
    bool bind(const char* name, Fn& out) const {
        out = reinterpret_cast<Fn>(symbol(name));
        return out != nullptr;
    }
    // Keep the module mapped for the rest of the process (vendor drivers are never unloaded).
    void keepLoaded() { keep_ = true; }

  private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_;
    bool keep_ = false;
};

// Opens a vendor library: on Linux the directory of this library first, then the system's
// search path; on Windows the system's search order (which starts with the application).
std::unique_ptr<DynamicLibrary> openVendorLibrary(const char* fileName);

// A vendor library's functions bound by name into a table: `bindAll(library, table)` binds
// them and says whether every function the table cannot do without was there. Nothing when
// the library or one of those functions is missing; otherwise the library stays loaded for the
// rest of the process, as the table's functions live in it.
template <class Table, class BindAll>
std::optional<Table> bindVendorFunctions(const char* fileName, BindAll bindAll) {
    auto lib = openVendorLibrary(fileName);
    if (!lib) return std::nullopt;
    Table table;
    if (!bindAll(static_cast<const DynamicLibrary&>(*lib), table)) return std::nullopt;
    lib->keepLoaded();
    return table;
}

// The folder of the module (shared library or program) that contains this code.
std::filesystem::path ownModuleDirectory();

} // namespace zs::platform

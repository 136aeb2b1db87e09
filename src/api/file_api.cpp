// Recorded measurement files.
#include "api/guard.h"
#include "files/recorded_files.h"
#include "platform/text.h"
#include "state/lookup.h"
#include "zentrel_signal.h"

using namespace zs;
using state::LibraryState;

extern "C" {

ZS_EXPORT int32_t ZS_CALL K427_OpenFile(const ZS_WCHAR* path) {
    return ZS_EXPORT_CALL(api::hostText(path)).run([&]() -> int32_t {
        // A null path fails with kOpenFailed, the same value guarded is given.
        if (!path) return files::kOpenFailed;
        return api::guarded<int32_t>(files::kOpenFailed, [&](LibraryState& s) {
            // The length comes from utf16Length, so the path must end in a zero code unit.
            const auto* text = reinterpret_cast<const char16_t*>(path);
            return files::openRecordedFile(s,
                                           std::u16string_view(text, platform::utf16Length(text)));
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_GetNumRecords(int32_t fileId) {
    return ZS_EXPORT_CALL(fileId).run([&]() -> int32_t {
        return api::guarded<int32_t>(0, [&](LibraryState& s) {
            // The id is cast to unsigned before the lookup; an unknown id reports 0 records.
            auto* file = state::findFile(s.files, static_cast<uint32_t>(fileId));
            return file ? static_cast<int32_t>(files::recordCount(*file)) : 0;
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_SetToRecord(int32_t fileId, int32_t recordNumber) {
    return ZS_EXPORT_CALL(fileId, recordNumber).run([&]() -> int32_t {
        return api::guarded<int32_t>(0, [&](LibraryState& s) {
            auto* file = state::findFile(s.files, static_cast<uint32_t>(fileId));
            // Returns 1 only when the file exists and stepToRecord succeeds; recordNumber is
            // passed on unchecked.
            return file && files::stepToRecord(s, *file, recordNumber) ? 1 : 0;
        });
    });
}

ZS_EXPORT void ZS_CALL K427_CloseFile(int32_t fileId) {
    ZS_EXPORT_CALL(fileId).run([&] {
        // Closing goes by id through the library state, so an unknown id is left to
        // closeRecordedFile.
        api::guardedVoid(
            [&](LibraryState& s) { files::closeRecordedFile(s, static_cast<uint32_t>(fileId)); });
    });
}

} // extern "C"

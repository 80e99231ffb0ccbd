// The log on Windows: standard error where whoever started the run passed a
// usable one, else daywall.log in the working directory.
#include <io.h>
#include <windows.h>

#include "log-system.h"
#include "log.h"

namespace {

// Where entries go: standard error as it was when the run began, else the log
// file, else nothing.
HANDLE logHandle = nullptr;

// The log file of runs without a standard error (those that Task Scheduler
// starts), in the working directory; past this size it is kept as the old log
// and a new one begins, so that the two never hold much more than twice this.
constexpr LONGLONG logFileLimit = 1024 * 1024;

HANDLE openAppending(const wchar_t* name) {
    // Appending: each entry's single write lands whole at the end, also where
    // two runs share the file. Others may read, write, rename or delete it
    // meanwhile.
    HANDLE file = CreateFileW(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// daywall.log, after moving a log past the limit to daywall.log.old; or
// nothing, where it cannot be opened: the run goes on without a log. Where the
// old log cannot be replaced, entries are still added to the current one.
HANDLE openLogFile() {
    HANDLE file = openAppending(L"daywall.log");
    LARGE_INTEGER size{};
    if (file == nullptr || !GetFileSizeEx(file, &size) || size.QuadPart <= logFileLimit) return file;
    CloseHandle(file);
    (void)MoveFileExW(L"daywall.log", L"daywall.log.old", MOVEFILE_REPLACE_EXISTING);
    return openAppending(L"daywall.log");
}

bool usable(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    SetLastError(ERROR_SUCCESS);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == ERROR_SUCCESS;
}

}  // namespace

std::tm localTimeNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    return local;
}

void writeLogEntry(std::string_view entry) {
    DWORD written = 0;
    if (logHandle != nullptr)
        (void)WriteFile(logHandle, entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr);
}

void prepareLog() {
    // A windowed program has no console: its standard error is the handle that
    // whoever started it passed, or none. Entries are written to that handle as
    // bytes, past the C runtime: its descriptor 2 may not be set up in such a
    // process, and Microsoft's runtime ends the process on a write to a bad
    // descriptor. A handle value that names nothing now could later be given to
    // the image file, so only one that works before anything is opened is kept.
    // Without one, the entries go to daywall.log in the working directory.
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
#ifndef _MSC_VER
    // MinGW's runtime (msvcrt) also learns of descriptors that a C runtime
    // parent passed, and answers a bad descriptor with an error alone.
    if (!usable(handle)) handle = reinterpret_cast<HANDLE>(_get_osfhandle(2));
#endif
    logHandle = usable(handle) ? handle : openLogFile();
}

// Files on Windows. Paths are UTF-8 in the program and UTF-16 here: every call
// is the wide-character one, so no path passes through the ANSI code page.
#include "files.h"

#include <windows.h>

#include <string_view>

#include "utf16-win32.h"

namespace {

// The system's message in US English where it has one, else in its default
// language, without the line break that ends it.
std::string reason(DWORD error) {
    constexpr DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                  reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0)
        length = FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0) return "system error " + std::to_string(error);
    std::wstring message(buffer, length);
    LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
    return utf8FromWide(message);
}

std::string directoryOf(const std::string& path) {
    std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? "" : path.substr(0, separator + 1);
}

// Marks the open file to be deleted when its last handle closes, or takes the
// mark back.
bool setDeletePending(HANDLE handle, bool pending) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = pending ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The name in the form that renaming by handle takes: the full NT path.
std::wstring ntPath(const std::wstring& path) {
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return {};
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) return {};
    full.resize(length);
    if (full.starts_with(L"\\\\?\\")) return L"\\??\\" + full.substr(4);
    if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

// Gives the open file the name target, unless a file of that name is there.
DWORD renameOpenFile(HANDLE handle, const std::wstring& target) {
    std::wstring name = ntPath(target);
    if (name.empty()) return GetLastError();
    // FILE_RENAME_INFO ends in a name of variable length.
    std::size_t size = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
    std::string storage(size, '\0');
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    name.copy(info->FileName, name.size());
    if (SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(size))) return ERROR_SUCCESS;
    return GetLastError();
}

}  // namespace

struct ImageFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string path;            // the name the image gets once complete, as given
    std::string temporaryPath;   // the name it has until then
};

void ImageFileCloser::operator()(ImageFile* file) const {
    // Still marked for deletion: closing removes what was written.
    if (file->handle != INVALID_HANDLE_VALUE) CloseHandle(file->handle);
    delete file;
}

PathExamination examinePath(const std::string& path) {
    // Opening with no access reads nothing and follows links; the flag lets it
    // open directories too. A link whose target is gone fails as not found.
    HANDLE handle = CreateFileW(wideFromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return {};
    }
    DWORD error = GetLastError();
    bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH;
    return {missing, "stat " + path + ": " + reason(error)};
}

Error makeDirectory(const std::string& path) {
    if (CreateDirectoryW(wideFromUtf8(path).c_str(), nullptr)) return {};
    return "mkdir " + path + ": " + reason(GetLastError());
}

std::pair<std::string, Error> workingDirectory() {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    // Another thread could change it between the two calls; we have none, so
    // the second try is the last.
    for (int attempt = 0; attempt < 2 && size != 0; ++attempt) {
        std::wstring directory(size, L'\0');
        DWORD length = GetCurrentDirectoryW(size, directory.data());
        if (length == 0) break;
        if (length < size) {
            directory.resize(length);
            return {utf8FromWide(directory), {}};
        }
        size = length;
    }
    return {"", reason(GetLastError())};
}

std::pair<ImageFileHandle, Error> createImageFile(const std::string& path) {
    ImageFileHandle file(new ImageFile);
    file->path = path;
    // A temporary name of fixed length (the image's own may be near the limit
    // of a name), unique among running processes by the process id. No leading
    // dot: Wine would show such a file as hidden, and keep it so once renamed.
    const std::string directory = directoryOf(path);
    const std::string stem = directory + "~daywall-" + std::to_string(GetCurrentProcessId()) + "-";
    DWORD error = ERROR_SUCCESS;
    // Bounded: names left by a dead run with the same process id are skipped.
    for (int attempt = 0; attempt < 100; ++attempt) {
        file->temporaryPath = stem + std::to_string(attempt) + ".tmp";
        // Read and write, shared with other readers and writers, not inherited
        // (no security attributes); DELETE for the disposition and the rename.
        file->handle = CreateFileW(wideFromUtf8(file->temporaryPath).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
        if (file->handle != INVALID_HANDLE_VALUE) break;
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    if (file->handle == INVALID_HANDLE_VALUE) return {nullptr, "open " + path + ": " + reason(error)};

    // Delete-pending from the start: if the run dies before the image is
    // complete, the system removes the file as it closes the handle.
    if (!setDeletePending(file->handle, true)) {
        error = GetLastError();
        CloseHandle(file->handle);
        file->handle = INVALID_HANDLE_VALUE;
        DeleteFileW(wideFromUtf8(file->temporaryPath).c_str());
        return {nullptr, "open " + path + ": " + reason(error)};
    }
    return {std::move(file), Error{}};
}

Error writeImageFile(ImageFile& file, std::span<const char> bytes) {
    while (!bytes.empty()) {
        constexpr std::size_t maxChunk = 1 << 30;
        DWORD chunk = static_cast<DWORD>(bytes.size() < maxChunk ? bytes.size() : maxChunk);
        DWORD written = 0;
        if (!WriteFile(file.handle, bytes.data(), chunk, &written, nullptr))
            return "write " + file.path + ": " + reason(GetLastError());
        bytes = bytes.subspan(written);
    }
    return {};
}

// The file is renamed through its open handle (SetFileInformationByHandle with
// FileRenameInfo), not with MoveFileExW after closing: a delete-pending file
// vanishes as it closes, and a rename after a close would leave the temporary
// file behind if the run died in between. The handle keeps no other opener
// from it.
Error publishImageFile(ImageFileHandle file) {
    // On disk before it has a name: after a crash the name holds the whole image
    // or nothing.
    if (!FlushFileBuffers(file->handle)) return "write " + file->path + ": " + reason(GetLastError());
    // Only a file that is no longer to be deleted keeps its new name.
    if (!setDeletePending(file->handle, false))
        return "rename " + file->temporaryPath + " " + file->path + ": " + reason(GetLastError());

    DWORD error = renameOpenFile(file->handle, wideFromUtf8(file->path));
    if (error != ERROR_SUCCESS) {
        setDeletePending(file->handle, true);
        // Another run that fetched the same image got there first; its copy is
        // whole too, and this one goes as the handle closes.
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return {};
        return "rename " + file->temporaryPath + " " + file->path + ": " + reason(error);
    }
    BOOL closed = CloseHandle(file->handle);
    file->handle = INVALID_HANDLE_VALUE;
    if (!closed) return "write " + file->path + ": " + reason(GetLastError());
    return {};
}

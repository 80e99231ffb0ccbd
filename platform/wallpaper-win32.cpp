// The wallpaper on Windows: the user's desktop setting, written to the profile
// and announced to running programs.
#include "wallpaper.h"

#include <windows.h>

#include <string>

void setWallpaper(const std::string& absolutePath) {
    // A NUL would cut the path short: such a path is not handed over at all.
    if (absolutePath.find('\0') != std::string::npos) return;
    int length = MultiByteToWideChar(CP_UTF8, 0, absolutePath.data(), static_cast<int>(absolutePath.size()), nullptr, 0);
    if (length <= 0 && !absolutePath.empty()) return;
    std::wstring widePath(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, absolutePath.data(), static_cast<int>(absolutePath.size()), widePath.data(), length);
    SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, widePath.data(), SPIF_UPDATEINIFILE | SPIF_SENDCHANGE);
}

// The wallpaper on Windows: the user's desktop setting, written to the profile
// and announced to running programs.
#include "wallpaper.h"

#include <windows.h>

#include <string>

#include "utf16-win32.h"

void setWallpaper(const std::string& absolutePath) {
    // A NUL would cut the path short: such a path is not handed over at all.
    if (absolutePath.find('\0') != std::string::npos) return;
    std::wstring widePath = wideFromUtf8(absolutePath);
    if (widePath.empty() && !absolutePath.empty()) return;
    SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, widePath.data(), SPIF_UPDATEINIFILE | SPIF_SENDCHANGE);
}

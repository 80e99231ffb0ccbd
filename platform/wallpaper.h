#pragma once

#include <string>

// Makes the image at absolutePath the current user's desktop wallpaper. It only
// tries: whether the desktop took the change is not reported, and it writes
// nothing to standard error.
void setWallpaper(const std::string& absolutePath);

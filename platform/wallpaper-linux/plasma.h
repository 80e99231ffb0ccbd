#pragma once

// The script the Plasma setter (plasma.cpp) hands the Plasma shell, made apart
// from the bus so that its quoting can be checked against a JavaScript engine.

#include <string>
#include <string_view>

// A double-quoted JavaScript string literal whose value is the UTF-8 text, made
// of printable ASCII only: quotes, backslashes, angle brackets, line
// terminators and everything beyond ASCII are escapes, so nothing in the text
// can end the literal or read as markup. Bytes that are not UTF-8 become U+FFFD.
std::string javaScriptString(std::string_view utf8);

// The Plasma shell script that makes the image at imageUri the wallpaper of
// every desktop.
std::string plasmaWallpaperScript(std::string_view imageUri);

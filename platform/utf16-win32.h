#pragma once

// The program's text is UTF-8; Windows' wide-character calls take UTF-16.

#include <string>
#include <string_view>

// text as UTF-16. Bytes that are not UTF-8 become U+FFFD, so that every caller
// turns the same bytes into the same name. Empty where text is empty or cannot
// be converted.
std::wstring wideFromUtf8(std::string_view text);

// text as UTF-8. Empty where text is empty or cannot be converted.
std::string utf8FromWide(std::wstring_view text);

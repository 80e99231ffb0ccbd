#pragma once

#include <string>
#include <string_view>

#include "environment.h"

// The proxy for every request: HTTPS_PROXY, else https_proxy, else HTTP_PROXY,
// else http_proxy; an empty value counts as unset. Empty for a direct connection.
std::string proxyFromEnvironment(const EnvironmentLookup& lookup);

// The hosts that bypass the proxy, in libcurl's NOPROXY form: NO_PROXY, else
// no_proxy, and always localhost and the loopback addresses.
std::string noProxyFromEnvironment(const EnvironmentLookup& lookup);

// text with the password of every address in it replaced by "***" (user names
// stay): of each scheme://user:password@host, and of the proxy as the
// environment gives it (libcurl names it as given, with or without a scheme,
// and its error texts may end part way through it).
std::string withoutPasswords(std::string_view text, std::string_view proxy);

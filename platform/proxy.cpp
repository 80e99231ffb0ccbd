#include "proxy.h"

#include <initializer_list>
#include <string_view>

namespace {

std::string firstSet(const EnvironmentLookup& lookup, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = lookup(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace

std::string proxyFromEnvironment(const EnvironmentLookup& lookup) {
    return firstSet(lookup, {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
}

std::string noProxyFromEnvironment(const EnvironmentLookup& lookup) {
    std::string hosts = firstSet(lookup, {"NO_PROXY", "no_proxy"});
    // libcurl takes "*" only as the whole list.
    if (hosts == "*") return hosts;
    if (!hosts.empty()) hosts += ',';
    return hosts + "localhost,127.0.0.0/8,::1";
}

namespace {

constexpr std::string_view hidden = "***";

// The user:password part of an address, where it holds a password.
struct Credentials {
    std::string_view user;
    std::string_view password;
};

Credentials credentialsOf(std::string_view address) {
    if (std::size_t scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    // The last '@' ends them: a password may hold '@', '/' or ':' unescaped.
    std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {};
    std::string_view userInfo = address.substr(0, at);
    std::size_t colon = userInfo.find(':');
    if (colon == std::string_view::npos) return {};
    return {userInfo.substr(0, colon), userInfo.substr(colon + 1)};
}

// Hides the proxy's password wherever its user:password stands in text, also
// where the text breaks off inside it.
void hideProxyPassword(std::string& text, std::string_view proxy) {
    Credentials credentials = credentialsOf(proxy);
    if (credentials.password.empty()) return;
    const std::string secret = std::string(credentials.user) + ":" + std::string(credentials.password);
    const std::string shown = std::string(credentials.user) + ":" + std::string(hidden);
    for (std::size_t found = text.find(secret); found != std::string::npos;
         found = text.find(secret, found + shown.size()))
        text.replace(found, secret.size(), shown);
    for (std::size_t length = secret.size() - 1; length > credentials.user.size() + 1; --length) {
        if (std::string_view(text).ends_with(std::string_view(secret).substr(0, length))) {
            text.replace(text.size() - length, length, shown);
            break;
        }
    }
}

// Hides the password of every scheme://user:password@ in text.
void hideAddressPasswords(std::string& text) {
    for (std::size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        std::size_t start = scheme + 3;
        std::size_t end = text.find_first_of("/?#'\" \t\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string_view authority = std::string_view(text).substr(start, end - start);
        std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) continue;
        std::size_t colon = authority.substr(0, at).find(':');
        if (colon == std::string_view::npos || authority.substr(colon + 1, at - colon - 1) == hidden) continue;
        text.replace(start + colon + 1, at - colon - 1, hidden);
    }
}

}  // namespace

std::string withoutPasswords(std::string_view text, std::string_view proxy) {
    std::string result(text);
    hideProxyPassword(result, proxy);
    hideAddressPasswords(result);
    return result;
}

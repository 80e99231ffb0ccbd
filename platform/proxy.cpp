#include "proxy.h"

#include <initializer_list>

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

#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

EnvironmentLookup environment(std::map<std::string, std::string> variables) {
    return [variables](const char* name) -> const char* {
        auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

TEST(Proxy, HttpsVariablesComeFirstUpperCaseBeforeLowerAndEmptyCountsAsUnset) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::string proxy;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"ALL_PROXY", "http://all:1"}, {"all_proxy", "http://all:2"}}, ""},
        {{{"http_proxy", "http://d:4"}}, "http://d:4"},
        {{{"HTTP_PROXY", "http://c:3"}, {"http_proxy", "http://d:4"}}, "http://c:3"},
        {{{"https_proxy", "http://b:2"}, {"HTTP_PROXY", "http://c:3"}}, "http://b:2"},
        {{{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}, {"HTTP_PROXY", "http://c:3"}}, "http://a:1"},
        {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}}, "http://b:2"},
    };
    for (const Case& c : cases) EXPECT_EQ(proxyFromEnvironment(environment(c.variables)), c.proxy);
}

TEST(Proxy, LoopbackAlwaysBypassesTheProxy) {
    EXPECT_EQ(noProxyFromEnvironment(environment({})), "localhost,127.0.0.0/8,::1");
    EXPECT_EQ(noProxyFromEnvironment(environment({{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}})),
              "a.example,localhost,127.0.0.0/8,::1");
    EXPECT_EQ(noProxyFromEnvironment(environment({{"no_proxy", "b.example"}})), "b.example,localhost,127.0.0.0/8,::1");
    EXPECT_EQ(noProxyFromEnvironment(environment({{"NO_PROXY", "*"}})), "*");
}

}  // namespace

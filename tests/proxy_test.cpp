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

TEST(Proxy, ErrorTextsShowNoPassword) {
    struct Case {
        std::string text;
        std::string proxy;
        std::string shown;
    };
    const Case cases[] = {
        // The proxy as the environment gives it, with or without a scheme.
        {"Unsupported proxy syntax in 'http://user:s3cret@[::1'", "http://user:s3cret@[::1",
         "Unsupported proxy syntax in 'http://user:***@[::1'"},
        {"Unsupported proxy syntax in 'user:s3cret@[::1'", "user:s3cret@[::1",
         "Unsupported proxy syntax in 'user:***@[::1'"},
        // A password holding '@', ':' and '/'; a user name alone stays.
        {"in 'http://u:a@b:c/d@proxy:3128'", "http://u:a@b:c/d@proxy:3128", "in 'http://u:***@proxy:3128'"},
        {"in 'http://user@proxy'", "http://user@proxy", "in 'http://user@proxy'"},
        // A text that ends part way through the password.
        {"syntax in 'http://user:s3cr", "http://user:s3cret@[::1", "syntax in 'http://user:***"},
        {"syntax in 'http://user:", "http://user:s3cret@[::1", "syntax in 'http://user:"},
        // A short password elsewhere in the text is left alone.
        {"Failed at a port", "http://u:a@proxy", "Failed at a port"},
        // Any address with a password, such as a redirect's target.
        {"Get https://me:pw@cn.bing.com/x?y=1: failed", "", "Get https://me:***@cn.bing.com/x?y=1: failed"},
        {"Get https://cn.bing.com/th?id=a:b@c.jpg: failed", "", "Get https://cn.bing.com/th?id=a:b@c.jpg: failed"},
        {"nothing to hide", "", "nothing to hide"},
    };
    for (const Case& c : cases) EXPECT_EQ(withoutPasswords(c.text, c.proxy), c.shown) << c.text;
}

}  // namespace

// The HTTPS client on libcurl's multi interface. A request returns once the
// head has arrived (the transfer pauses there), so a failed request is told
// apart from a body that breaks off; once the caller names where the body goes
// (the page's block, the image's file), the body flows from libcurl's write
// callback straight into it.
// Redirects are followed here rather than by libcurl, which would also follow
// a 300 and word its errors differently.
#include "https.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "environment.h"
#include "proxy.h"

struct HttpResponse {
    // What one request of a chain of redirects holds. Each hop starts from a
    // fresh Hop, so that nothing of one answer carries over to the next.
    struct Hop {
        CURL* easy = nullptr;
        // The proxy of the transfer, whose password no error text shows.
        std::string proxy;
        char errorText[CURL_ERROR_SIZE] = {};
        bool headComplete = false;
        // Whether the head names a Location: a redirect to follow.
        bool redirects = false;
        long status = 0;
        bool done = false;
        CURLcode result = CURLE_OK;
        // Set from the end of the head until the caller names where the body goes.
        bool paused = false;
        // The whole body's block while collecting, and the error with which the
        // caller's sink stopped the transfer.
        BodyBytes whole;
        std::size_t wholeCapacity = 0;
        bool collecting = false;
        Error sinkError;
    };

    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    // Whether the caller reads the body whole.
    BodyUse use = BodyUse::streamed;
    // Where a streamed body goes, straight from libcurl, while readBody runs.
    const BodySink* sink = nullptr;
    // Bytes of heads and bodies handed over so far.
    std::size_t delivered = 0;
    Hop hop;
};

namespace {

constexpr int maxRedirects = 10;
// A whole body's block: room for reserveLimit bytes is taken up front where
// the system lends address space without memory; elsewhere it starts at the
// announced length (believed up to reserveLimit), else at initialBodyCapacity.
// Past its end it doubles.
constexpr std::size_t initialBodyCapacity = 256 * 1024;
constexpr curl_off_t reserveLimit = curl_off_t{1} << 30;
constexpr long connectTimeoutSeconds = 30;
constexpr long keepAliveSeconds = 30;
// A transfer that moves less than 1 byte per second for 60 seconds has stalled.
constexpr long stallBytesPerSecond = 1;
constexpr long stallSeconds = 60;

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const std::string& userAgent() {
    static const std::string agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return agent;
}

const char* environment(const char* name) { return std::getenv(name); }

// An image address is cut from a web page and may hold bytes that a request
// line cannot carry raw (a space, a quote, non-ASCII text): these travel
// percent-encoded, as a browser sends them. Control characters stay, and
// libcurl refuses the address.
std::string requestAddress(std::string_view url) {
    constexpr std::string_view unsafe = " \"<>\\^`{|}";
    constexpr char hex[] = "0123456789ABCDEF";
    std::string address;
    for (char c : url) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || unsafe.find(c) != std::string_view::npos) {
            address += '%';
            address += hex[byte >> 4];
            address += hex[byte & 0x0f];
        } else {
            address += c;
        }
    }
    return address;
}

// An error text as it may be logged: without the password of any address.
Error failure(const HttpResponse& response, std::string_view text) {
    return withoutPasswords(text, response.hop.proxy);
}

Error causeOf(const HttpResponse& response) {
    if (response.hop.errorText[0] != '\0') return failure(response, response.hop.errorText);
    return curl_easy_strerror(response.hop.result);
}

bool collectWhole(HttpResponse& response);

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerCasePrefix) {
    return text.size() >= lowerCasePrefix.size() &&
           std::equal(lowerCasePrefix.begin(), lowerCasePrefix.end(), text.begin(), [](char prefix, char c) {
               return std::tolower(static_cast<unsigned char>(c)) == prefix;
           });
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<HttpResponse*>(user);
    std::string_view line(data, size * count);
    response->delivered += line.size();
    if (line.starts_with("HTTP/")) {
        response->hop.headComplete = false;
        response->hop.redirects = false;
    } else if (startsWithIgnoringCase(line, "location:")) {
        response->hop.redirects = true;
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(response->hop.easy, CURLINFO_RESPONSE_CODE, &status);
        // 1xx heads are followed by the real one. The end of the head comes
        // again once the transfer resumes.
        if (status >= 200 && !response->hop.headComplete) {
            response->hop.status = status;
            response->hop.headComplete = true;
            response->hop.redirects = response->hop.redirects && isFollowedRedirect(status);
            // A redirect's body is read to its end and dropped: only then does
            // libcurl give its target. A body read whole goes into its block
            // from its first byte. Of any other, nothing arrives before the
            // caller names where it goes: libcurl keeps what came with the
            // head (the rest of one read).
            if (response->hop.redirects || (response->use == BodyUse::whole && collectWhole(*response)))
                return size * count;
            response->hop.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    return size * count;
}

// Past its room, the block grows with realloc, which moves a large block by
// remapping its pages instead of copying them: a large page is held once.
bool appendWhole(HttpResponse& response, const char* data, std::size_t length) {
    BodyBytes& body = response.hop.whole;
    if (body.size + length > response.hop.wholeCapacity) {
        std::size_t capacity = std::max(response.hop.wholeCapacity * 2, body.size + length);
        auto* grown = static_cast<char*>(std::realloc(body.data.get(), capacity));
        if (grown == nullptr) return false;
        body.data.release();
        body.data.reset(grown);
        response.hop.wholeCapacity = capacity;
    }
    std::memcpy(body.data.get() + body.size, data, length);
    body.size += length;
    return true;
}

// Makes the whole body's block the body's destination; false where there is
// no memory for it.
bool collectWhole(HttpResponse& response) {
    BodyBytes& body = response.hop.whole;
    std::size_t capacity = 0;
#ifndef _WIN32
    // Room for the largest body up front: a page never moves, so its memory is
    // touched once (moving a large block remaps its pages, and some virtual
    // machines charge a fresh fault for each moved page on its next use). Pages
    // never written cost address space, not memory, on Linux; Windows would
    // commit them.
    capacity = static_cast<std::size_t>(reserveLimit) + 1;
    body.data.reset(static_cast<char*>(std::malloc(capacity)));
#endif
    if (!body.data) {
        // The announced length comes before gzip decoding, and is only a claim.
        curl_off_t announced = -1;
        curl_easy_getinfo(response.hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        capacity = announced > 0 ? static_cast<std::size_t>(std::min(announced, reserveLimit)) + 1
                                 : initialBodyCapacity;
        body.data.reset(static_cast<char*>(std::malloc(capacity)));
    }
    if (!body.data) return false;
    body.size = 0;
    response.hop.wholeCapacity = capacity;
    response.hop.collecting = true;
    return true;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<HttpResponse*>(user);
    std::size_t length = size * count;
    response->delivered += length;
    if (response->hop.collecting) return appendWhole(*response, data, length) ? length : 0;
    if (response->sink != nullptr) {
        // Any other count than length ends the transfer.
        response->hop.sinkError = (*response->sink)({data, length});
        return response->hop.sinkError.empty() ? length : 0;
    }
    // The body of an answer that is not read, such as a redirect's.
    return length;
}

// Runs the transfer until ready() holds or the transfer has ended. It waits for
// the network only after a round that handed nothing over: libcurl may hold
// what it has read, or have seen the end of an HTTP/2 stream, with no socket
// event or timer due to show it (a timer set less than a millisecond after the
// round began can be dropped as if it had passed, and a resumed transfer's
// ended stream then waits for the next one). The next round finds it at once.
template <typename Ready>
void drive(HttpResponse& response, Ready ready) {
    while (!response.hop.done && !ready()) {
        std::size_t deliveredBefore = response.delivered;
        int running = 0;
        CURLMcode code = curl_multi_perform(response.multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(response.multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            response.hop.done = true;
            response.hop.result = message->data.result;
        }
        if (code != CURLM_OK && !response.hop.done) {
            response.hop.done = true;
            response.hop.result = CURLE_FAILED_INIT;
            std::snprintf(response.hop.errorText, sizeof response.hop.errorText, "%s", curl_multi_strerror(code));
        }
        if (response.hop.done || ready()) break;
        if (response.delivered != deliveredBefore) continue;
        curl_multi_poll(response.multi, nullptr, 0, 1000, nullptr);
    }
}

void endTransfer(HttpResponse& response) {
    if (response.hop.easy != nullptr) {
        curl_multi_remove_handle(response.multi, response.hop.easy);
        curl_easy_cleanup(response.hop.easy);
    }
    response.hop = {};
}

void setCertificateChecks(CURL* easy) {
#ifdef _WIN32
    // Schannel also asks whether a certificate was revoked, and by default
    // fails when no answer can be had: behind a proxy that inspects HTTPS with
    // a root of its own, on a network that blocks the certificate authority's
    // revocation servers, or while they are down, every run would end there.
    // Best effort keeps the check wherever it gets an answer (a certificate
    // known to be revoked is still refused) and lets a missing answer pass,
    // as a client that checks the chain against the trusted roots alone does.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#else
    // libcurl reads neither variable by itself; OpenSSL's own clients do, and a
    // corporate CA set there must work here too.
    if (const char* file = nonEmptyVariable("SSL_CERT_FILE"); file != nullptr)
        curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (const char* directory = nonEmptyVariable("SSL_CERT_DIR"); directory != nullptr)
        curl_easy_setopt(easy, CURLOPT_CAPATH, directory);
#endif
}

Error startTransfer(HttpResponse& response, const std::string& url, const std::string& referer) {
    endTransfer(response);
    response.hop.proxy = proxyFromEnvironment(environment);
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return "cannot start a transfer";
    response.hop.easy = easy;
    const std::string noProxy = noProxyFromEnvironment(environment);

    const std::string address = requestAddress(url);
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, response.hop.errorText);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, response.headers);
    if (!referer.empty()) curl_easy_setopt(easy, CURLOPT_REFERER, referer.c_str());
    // Always set, so that libcurl's own reading of ALL_PROXY and the like is off.
    curl_easy_setopt(easy, CURLOPT_PROXY, response.hop.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, stallBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    setCertificateChecks(easy);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);

    if (curl_multi_add_handle(response.multi, easy) != CURLM_OK) return "cannot start a transfer";
    return {};
}

// Lets the body flow to where the response now says it goes.
void resume(HttpResponse& response) {
    if (!response.hop.paused) return;
    response.hop.paused = false;
    curl_easy_pause(response.hop.easy, CURLPAUSE_CONT);
}

}  // namespace

void HttpResponseCloser::operator()(HttpResponse* response) const {
    endTransfer(*response);
    curl_slist_free_all(response->headers);
    delete response;
}

std::pair<HttpBody, Error> httpGet(const std::string& url, BodyUse use) {
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialized != CURLE_OK) return {nullptr, "Get " + url + ": " + curl_easy_strerror(initialized)};

    // One multi handle for the whole run: it keeps the trusted roots once
    // parsed (the whole system bundle) for the second request.
    static CURLM* const multi = curl_multi_init();
    HttpBody response(new HttpResponse);
    response->multi = multi;
    response->use = use;
    // No Accept header: the client sends Host, User-Agent and Accept-Encoding only.
    response->headers = curl_slist_append(nullptr, "Accept:");
    if (response->multi == nullptr || response->headers == nullptr)
        return {nullptr, "Get " + url + ": out of memory"};

    std::string address = url;
    std::string referer;
    for (int redirects = 0;; ++redirects) {
        if (Error err = startTransfer(*response, address, referer); !err.empty())
            return {nullptr, failure(*response, "Get " + address + ": " + err)};
        drive(*response, [&] { return response->hop.headComplete; });
        if (!response->hop.headComplete) {
            if (response->hop.result == CURLE_OK) response->hop.result = CURLE_GOT_NOTHING;
            return {nullptr, failure(*response, "Get " + address + ": " + causeOf(*response))};
        }

        if (!response->hop.redirects) return {std::move(response), Error{}};
        drive(*response, [] { return false; });
        if (response->hop.result != CURLE_OK)
            return {nullptr, failure(*response, "Get " + address + ": " + causeOf(*response))};
        char* location = nullptr;
        if (curl_easy_getinfo(response->hop.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
            return {std::move(response), Error{}};

        std::string next = location;
        if (redirects == maxRedirects)
            return {nullptr, failure(*response, "Get " + next + ": stopped after " + std::to_string(maxRedirects) +
                                                    " redirects")};
        // The previous address goes along as Referer, except from https to plain http.
        referer = address.starts_with("https:") && next.starts_with("http:") ? "" : address;
        address = next;
    }
}

int httpStatus(const HttpResponse& response) { return static_cast<int>(response.hop.status); }

Error readBody(HttpResponse& response, const BodySink& sink) {
    if (response.hop.collecting) {
        response.hop.collecting = false;
        BodyBytes collected = std::move(response.hop.whole);
        if (collected.size > 0) {
            if (Error err = sink({collected.data.get(), collected.size}); !err.empty()) return err;
        }
    }
    response.sink = &sink;
    resume(response);
    drive(response, [] { return false; });
    response.sink = nullptr;
    if (!response.hop.sinkError.empty()) return response.hop.sinkError;
    if (response.hop.result != CURLE_OK) return causeOf(response);
    return {};
}

std::pair<BodyBytes, Error> readWholeBody(HttpResponse& response) {
    if (!response.hop.collecting && !collectWhole(response)) return {BodyBytes{}, "out of memory"};
    resume(response);
    drive(response, [] { return false; });
    response.hop.collecting = false;
    BodyBytes body = std::move(response.hop.whole);
    if (response.hop.result == CURLE_WRITE_ERROR) return {std::move(body), "out of memory"};
    if (response.hop.result != CURLE_OK) return {std::move(body), causeOf(response)};
    return {std::move(body), Error{}};
}

void FreeMemory::operator()(char* memory) const { std::free(memory); }

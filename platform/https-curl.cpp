// The HTTPS client on libcurl's multi interface: the caller pulls the body in
// chunks, so an image streams to disk and a failed request is told apart from a
// body that breaks off. Redirects are followed here rather than by libcurl,
// which would also follow a 300 and word its errors differently.
#include "https.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "proxy.h"

namespace {

constexpr int maxRedirects = 10;
// Body bytes held for the reader at most; beyond that libcurl pauses the
// transfer, so a large body never piles up in memory.
constexpr std::size_t pendingLimit = 64 * 1024;
// A whole body's block: where the head announces no length, it starts at this
// size and doubles; an announced length is believed up to reserveLimit.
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

}  // namespace

struct HttpResponse {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    bool headComplete = false;
    long status = 0;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string pending;
    std::size_t consumed = 0;
    bool paused = false;
    // Set while libcurl hands back what it kept during a pause.
    bool resuming = false;
    // Where the body goes while it is read whole, straight from libcurl.
    BodyBytes* wholeBody = nullptr;
    std::size_t wholeCapacity = 0;

    bool hasPending() const { return consumed < pending.size(); }
};

namespace {

std::string causeOf(const HttpResponse& response) {
    if (response.errorText[0] != '\0') return response.errorText;
    return curl_easy_strerror(response.result);
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<HttpResponse*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        response->headComplete = false;
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(response->easy, CURLINFO_RESPONSE_CODE, &status);
        // 1xx heads are followed by the real one.
        if (status >= 200) {
            response->status = status;
            response->headComplete = true;
        }
    }
    return size * count;
}

// The block grows with realloc, which moves a large block by remapping its
// pages instead of copying them: a large page is held once and its memory
// touched once.
bool appendWhole(HttpResponse& response, const char* data, std::size_t length) {
    BodyBytes& body = *response.wholeBody;
    if (body.size + length > response.wholeCapacity) {
        std::size_t capacity = std::max(response.wholeCapacity * 2, body.size + length);
        auto* grown = static_cast<char*>(std::realloc(body.data.get(), capacity));
        if (grown == nullptr) return false;
        body.data.release();
        body.data.reset(grown);
        response.wholeCapacity = capacity;
    }
    std::memcpy(body.data.get() + body.size, data, length);
    body.size += length;
    return true;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<HttpResponse*>(user);
    std::size_t length = size * count;
    if (response->wholeBody != nullptr) return appendWhole(*response, data, length) ? length : 0;
    std::size_t held = response->pending.size() - response->consumed;
    // What libcurl kept during a pause is taken whole: it is in memory already,
    // and pausing again would make libcurl copy the rest anew for every chunk
    // read, which for a gzip body (a few kilobytes from the network can inflate
    // to megabytes) costs time in the square of its size.
    if (held > 0 && held + length > pendingLimit && !response->resuming) {
        // libcurl delivers these same bytes again once the reader unpauses.
        response->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (held == 0) {
        response->pending.clear();
        response->consumed = 0;
    }
    response->pending.append(data, length);
    return length;
}

// Runs the transfer until ready() holds or the transfer has ended.
template <typename Ready>
void drive(HttpResponse& response, Ready ready) {
    while (!response.done && !ready()) {
        int running = 0;
        CURLMcode code = curl_multi_perform(response.multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(response.multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            response.done = true;
            response.result = message->data.result;
        }
        if (code != CURLM_OK && !response.done) {
            response.done = true;
            response.result = CURLE_FAILED_INIT;
            std::snprintf(response.errorText, sizeof response.errorText, "%s", curl_multi_strerror(code));
        }
        if (response.done || ready()) break;
        curl_multi_poll(response.multi, nullptr, 0, 1000, nullptr);
    }
}

void endTransfer(HttpResponse& response) {
    if (response.easy != nullptr) {
        curl_multi_remove_handle(response.multi, response.easy);
        curl_easy_cleanup(response.easy);
        response.easy = nullptr;
    }
    response.errorText[0] = '\0';
    response.headComplete = false;
    response.status = 0;
    response.done = false;
    response.result = CURLE_OK;
    response.pending.clear();
    response.consumed = 0;
    response.paused = false;
    response.resuming = false;
}

void setTrustedRoots(CURL* easy) {
#ifndef _WIN32
    // libcurl reads neither variable by itself; OpenSSL's own clients do, and a
    // corporate CA set there must work here too.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
        curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (const char* directory = std::getenv("SSL_CERT_DIR"); directory != nullptr && *directory != '\0')
        curl_easy_setopt(easy, CURLOPT_CAPATH, directory);
#else
    (void)easy;
#endif
}

Error startTransfer(HttpResponse& response, const std::string& url, const std::string& referer) {
    endTransfer(response);
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return "cannot start a transfer";
    response.easy = easy;
    const std::string proxy = proxyFromEnvironment(environment);
    const std::string noProxy = noProxyFromEnvironment(environment);

    const std::string address = requestAddress(url);
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, response.errorText);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, response.headers);
    if (!referer.empty()) curl_easy_setopt(easy, CURLOPT_REFERER, referer.c_str());
    // Always set, so that libcurl's own reading of ALL_PROXY and the like is off.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, stallBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    setTrustedRoots(easy);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);

    if (curl_multi_add_handle(response.multi, easy) != CURLM_OK) return "cannot start a transfer";
    return {};
}

}  // namespace

void HttpResponseCloser::operator()(HttpResponse* response) const {
    endTransfer(*response);
    curl_slist_free_all(response->headers);
    delete response;
}

std::pair<HttpBody, Error> httpGet(const std::string& url) {
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialized != CURLE_OK) return {nullptr, "Get " + url + ": " + curl_easy_strerror(initialized)};

    // One multi handle for the whole run: it keeps the trusted roots once
    // parsed (a system bundle of some 150 certificates) for the second request.
    static CURLM* const multi = curl_multi_init();
    HttpBody response(new HttpResponse);
    response->multi = multi;
    // No Accept header: the client sends Host, User-Agent and Accept-Encoding only.
    response->headers = curl_slist_append(nullptr, "Accept:");
    if (response->multi == nullptr || response->headers == nullptr)
        return {nullptr, "Get " + url + ": out of memory"};

    std::string address = url;
    std::string referer;
    for (int redirects = 0;; ++redirects) {
        if (Error err = startTransfer(*response, address, referer); !err.empty())
            return {nullptr, "Get " + address + ": " + err};
        drive(*response, [&] { return response->headComplete; });
        if (!response->headComplete) {
            if (response->result == CURLE_OK) response->result = CURLE_GOT_NOTHING;
            return {nullptr, "Get " + address + ": " + causeOf(*response)};
        }

        char* location = nullptr;
        if (!isFollowedRedirect(response->status) ||
            curl_easy_getinfo(response->easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
            location == nullptr)
            return {std::move(response), Error{}};

        std::string next = location;
        if (redirects == maxRedirects) return {nullptr, "Get " + next + ": stopped after 10 redirects"};
        // The previous address goes along as Referer, except from https to plain http.
        referer = address.starts_with("https:") && next.starts_with("http:") ? "" : address;
        address = next;
    }
}

int httpStatus(const HttpResponse& response) { return static_cast<int>(response.status); }

std::pair<std::size_t, Error> readBody(HttpResponse& response, std::span<char> buffer) {
    if (!response.hasPending() && response.paused) {
        response.paused = false;
        response.resuming = true;
        curl_easy_pause(response.easy, CURLPAUSE_CONT);
        response.resuming = false;
    }
    drive(response, [&] { return response.hasPending(); });
    if (response.hasPending()) {
        std::size_t count = std::min(buffer.size(), response.pending.size() - response.consumed);
        std::memcpy(buffer.data(), response.pending.data() + response.consumed, count);
        response.consumed += count;
        return {count, {}};
    }
    if (response.result != CURLE_OK) return {0, causeOf(response)};
    return {0, {}};
}

std::pair<BodyBytes, Error> readWholeBody(HttpResponse& response) {
    BodyBytes body;
    response.wholeBody = &body;
    // Room for the announced length (before gzip decoding, and only a claim:
    // capped, it costs address space, not memory) comes first.
    curl_off_t announced = -1;
    curl_easy_getinfo(response.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::size_t capacity = announced > 0 ? static_cast<std::size_t>(std::min(announced, reserveLimit)) + 1
                                         : initialBodyCapacity;
    body.data.reset(static_cast<char*>(std::malloc(capacity)));
    response.wholeCapacity = body.data ? capacity : 0;
    // Bytes already held for the reader come first.
    bool stored = body.data && appendWhole(response, response.pending.data() + response.consumed,
                                           response.pending.size() - response.consumed);
    response.pending.clear();
    response.consumed = 0;
    if (stored) {
        if (response.paused) {
            response.paused = false;
            curl_easy_pause(response.easy, CURLPAUSE_CONT);
        }
        drive(response, [] { return false; });
    }
    response.wholeBody = nullptr;
    if (!stored) return {std::move(body), "out of memory"};
    if (response.result != CURLE_OK) return {std::move(body), causeOf(response)};
    return {std::move(body), Error{}};
}

void FreeMemory::operator()(char* memory) const { std::free(memory); }

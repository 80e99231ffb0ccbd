#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

// A response whose head has arrived and whose body is still open.
struct HttpResponse;
struct HttpResponseCloser {
    void operator()(HttpResponse* response) const;
};
using HttpBody = std::unique_ptr<HttpResponse, HttpResponseCloser>;

// Sends a GET for an absolute http(s) address and returns once the head of the
// final answer has arrived, following 301, 302, 303, 307 and 308 (at most 10 in
// a row). Any other status, 4xx and 5xx included, is an answer like 200. The
// error reads "Get <address>: <cause>".
std::pair<HttpBody, Error> httpGet(const std::string& url);

int httpStatus(const HttpResponse& response);

// Reads the next bytes of the (gzip-decoded) body into buffer. Zero bytes and no
// error is the end of the body; an error is the cause alone, such as a
// connection that ended early.
std::pair<std::size_t, Error> readBody(HttpResponse& response, std::span<char> buffer);

// A whole body in one block of memory.
struct FreeMemory {
    void operator()(char* memory) const;
};
struct BodyBytes {
    std::unique_ptr<char, FreeMemory> data;
    std::size_t size = 0;
    std::string_view text() const { return {data.get(), size}; }
};

// Reads the body to its end. On an error, the bytes that arrived before it come
// with it.
std::pair<BodyBytes, Error> readWholeBody(HttpResponse& response);

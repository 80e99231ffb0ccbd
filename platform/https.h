#pragma once

#include <cstddef>
#include <functional>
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

// How the caller reads the body: whole (readWholeBody), or streamed to a sink
// (readBody). A body read whole goes into its block from its first byte; a
// streamed one waits until the sink is named.
enum class BodyUse { streamed, whole };

// Sends a GET for an absolute http(s) address and returns once the head of the
// final answer has arrived, following 301, 302, 303, 307 and 308 (at most 10 in
// a row). Any other status, 4xx and 5xx included, is an answer like 200. The
// error reads "Get <address>: <cause>", and the password of any address in an
// error text shows as ***.
std::pair<HttpBody, Error> httpGet(const std::string& url, BodyUse use = BodyUse::streamed);

int httpStatus(const HttpResponse& response);

// Where a body goes, piece by piece as it arrives. An error stops the transfer.
using BodySink = std::function<Error(std::span<const char> bytes)>;

// Hands the (gzip-decoded) body to sink as it arrives, to its end. The error is
// the sink's as it stands, or the cause alone, such as a connection that ended
// early.
Error readBody(HttpResponse& response, const BodySink& sink);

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

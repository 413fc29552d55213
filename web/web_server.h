// The HTTP side of vesk-web: listening, connections (plain or TLS), the request log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "web/handler.h"

namespace vesk_web {

struct ServerOptions {
    std::string listen = "127.0.0.1:8081";  // "host:port", "[v6]:port"; port 0: any free one
    std::string tlsCert;                    // PEM certificate chain; with tlsKey: serve HTTPS
    std::string tlsKey;                     // PEM private key
    size_t maxConnections = 128;            // more at once get 503
};

// The request log line (no line end): time, client, user ("-" for none),
// request line, status, bytes, duration and the recording watched.
std::string requestLogLine(std::chrono::system_clock::time_point when, std::string_view from,
                           std::string_view user, std::string_view method, std::string_view target,
                           unsigned status, uint64_t bytes, std::chrono::milliseconds took,
                           std::string_view watched);

// Binds the address and serves until the process ends; every connection has
// its own thread and its requests are served in turn.  Returns only when
// set-up fails, with why set; on success writes "Listening on URL" to
// standard error first.
bool serve(const Service &service, const ServerOptions &options, std::string &why);

}  // namespace vesk_web

// The request handler of vesk-web: a request in, a reply out, no sockets.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/auth.h"
#include "web/catalog.h"
#include "web/events.h"

namespace vesk_web {

// What the handler needs of a request.
struct HttpRequest {
    std::string method;
    std::string target;         // path and query, as sent
    std::string authorization;  // the Authorization header, empty when absent
};

// A reply: a whole body, or (stream set) a body of events written as they
// are read.
struct Reply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::unique_ptr<EventStream> stream;
    std::string user;     // the authenticated user, for the request log
    std::string watched;  // the recording whose events were asked for
};

// What every request is served with, fixed before serving starts.
struct Service {
    Catalog *catalog = nullptr;
    KeyframeStore *keyframes = nullptr;    // null: no seeking by keyframes
    const Passwords *passwords = nullptr;  // null or empty: no authentication
    std::string pageDir;                   // the page's files
};

// Serves one request:
//   GET /, /<file>                       the page's files
//   GET /api/recordings?host=&user=&from=&to=&page=&size=
//                                        one page of the list (from/to in
//                                        milliseconds since the epoch)
//   GET /api/recordings/<key>            one recording's row
//   GET /api/recordings/<key>/events?from=MS&input=1
//                                        the event stream (JSON lines)
// Errors are JSON {"error": "..."} with 400, 401, 404, 405, 422, 502 or 500.
// Never throws for any request.
Reply handleRequest(const Service &service, const HttpRequest &request);

// Percent-decoding; false for a malformed escape.
bool percentDecode(std::string_view in, std::string &out, bool plusIsSpace);

}  // namespace vesk_web

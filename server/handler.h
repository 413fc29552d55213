// The request handler of mossgate: authentication, the router and the five routes.
//
// A request is served in two steps.  routeRequest decides from the head
// alone what the request asks for, or the reply that refuses it (401,
// 404, 405, 413).  The routes then call the store; they may block, so the
// session makes them on the disk pool.  States travel in pieces: a GET
// hands the session the state's reader, a POST takes the session's body
// pieces through the state's writer.  handleRequest puts both steps
// together for a request whose body is in memory.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/store.h"

namespace mossgate {

namespace http = boost::beast::http;

using RequestHead = http::request_header<>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What every request is served with, fixed before serving starts.
struct Service {
    Store &store;
    bool authEnabled = false;
    std::map<std::string, std::string> credentials;  // user name -> password
    std::optional<uint64_t> maxBodyBytes;            // a POST body above it: 413; none, no limit
};

// The body of a POST up to this size is echoed in its reply; a larger one
// is answered with an empty body, so that memory stays a few buffers.
constexpr size_t maxEchoBytes = 1u << 20;

// What the head of a request asks for.
struct Route {
    enum class Op { refuse, get, post, purge, lock, unlock };
    Op op = Op::refuse;
    std::string id;                   // the state id, for every op but refuse
    std::optional<Response> refusal;  // op refuse: the whole reply
    bool beforeBody = false;          // op refuse: sent without reading the body (401, 413)
};

// Routes the request head: authentication, method and path, body limits
// (a LOCK or UNLOCK document above maxLockDocumentBytes, a POST above
// maxBodyBytes, both by Content-Length).  Never blocks, never throws.
Route routeRequest(const Service &service, const RequestHead &head);

// The reply to a request refused while its body arrived: a lock document
// or a POST body that grew past its limit (413).
Response tooLarge(unsigned version);

// GET: opens the state.  On 200 the reply's body is empty and reader is
// set: the session sends reader->size() bytes from it after the head.
Response getTfstate(const Service &service, const RequestHead &head, std::string_view id,
                    std::unique_ptr<StateReader> &reader);

// POST, first half: a writer for the new state; nullopt and writer set, or
// the error reply.
std::optional<Response> beginUpdate(const Service &service, const RequestHead &head,
                                    std::string_view id, std::unique_ptr<StateWriter> &writer);

// POST, second half, after the body was appended: commits and replies with
// echo (the body, when it was no longer than maxEchoBytes).  failure is the
// error an append met, if any; the writer is then dropped uncommitted.
Response finishUpdate(const RequestHead &head, StateWriter &writer, const Error &failure,
                      std::string &&echo);

Response purgeTfstate(const Service &service, const RequestHead &head, std::string_view id);
Response lockTfstate(const Service &service, const RequestHead &head, std::string_view id,
                     std::string_view body);
Response unlockTfstate(const Service &service, const RequestHead &head, std::string_view id,
                       std::string_view body);

// What a request served on the event loop ends with: the reply (a GET's
// 200 with the reader of its state, held in memory), or nullopt when the
// store could not serve it there after all.
using LoopServed = std::function<void(std::optional<Response>, std::unique_ptr<StateReader>)>;

// Starts a GET, LOCK or UNLOCK on the calling event-loop thread (loop is
// its executor), for a store that makes those calls there without
// blocking; done then runs on that thread, later.  False when it was not
// started, and nullopt given to done: the session serves the request the
// usual way then.  head and body stay alive until done ran.
bool serveOnLoop(const Service &service, const RequestHead &head, const Route &route,
                 std::string_view body, const boost::asio::any_io_executor &loop,
                 LoopServed done);

// The path the router matches for a request target: the percent-decoded
// path, or the raw one where it holds an escape that encoding the decoded
// path would not give back (an encoded "/", say).  nullopt when the target
// has a malformed escape.
std::optional<std::string> routingPath(std::string_view target);

// Whether the Authorization header value carries Basic credentials that
// match the map; the password is compared in constant time.
bool authorized(std::string_view authorization, const std::map<std::string, std::string> &users);

// Serves one complete request whose body is in memory: routeRequest, then
// the route (a GET's state read whole).  Never touches a socket; never
// throws for any request.  Calls the store, so it may block.
Response handleRequest(const Service &service, Request &&request);

}  // namespace mossgate

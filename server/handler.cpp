// The request handler: authentication, routing, and the routes over the store.
#include "server/handler.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "lib/ascii.h"
#include "server/lock_document.h"
#include "server/config.h"
#include "server/logger.h"

namespace mossgate {

// ---------------------------------------------------------------- routing

namespace {

// Characters a path keeps unescaped.
bool pathSafe(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // '%' and '?' are outside the set, so escapePath turns them into %25 and %3F. routingPath
    // counts on this when it checks that a decoded path encodes back to what was sent.
    return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapePath(std::string_view path)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // The loop variable is unsigned so that bytes from 0x80 up still give an index of 0 to 15 into
    // hex: 0xE9 becomes %E9. The digits are upper case, so an escape sent with lower-case letters
    // compares unequal in routingPath.
    for (unsigned char c : path) {
        if (pathSafe(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A method in this list that has no route, such as PUT, gets a 405 with an Allow header from
// routeRequest; a method outside it gets a 405 without one. The comparison is exact, so "get" is
// unknown.
constexpr std::string_view knownMethods[] = {"CONNECT", "DELETE", "GET",   "HEAD",
                                             "OPTIONS", "PATCH",  "POST",  "PUT",
                                             "TRACE",   "LOCK",   "UNLOCK"};

bool knownMethod(std::string_view method)
{
    return std::find(std::begin(knownMethods), std::end(knownMethods), method) !=
           std::end(knownMethods);
}

// Standard base64 with padding; line ends are skipped.
std::optional<std::string> decodeBase64(std::string_view in)
{
    // -1 marks each character outside the alphabet, '=' included; the loop below decides where '='
    // may stand as padding.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string text;
    for (char c : in) {
        if (c != '\r' && c != '\n') {
            text += c;
        }
    }
    // Tested after the line ends are dropped, so wrapped text is measured by its real characters.
    // Empty input passes and decodes to an empty string.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int v = value(c);
            // Padding is accepted only in the last group: at its fourth place, or at its third
            // when the fourth is '=' too. So "TWE=" and "TQ==" pass, while "T===" and "TQ=A" fall
            // to the branch below and fail.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++pad;
                v = 0;
            } else if (v < 0 || pad > 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<uint32_t>(v);
        }
        out += static_cast<char>(group >> 16);
        // A group holds 24 bits, and each '=' takes one byte off its end. For "TQ==" the values
        // 19, 16, 0, 0 make 0x4D0000: the first byte, 'M', is written and the other two are
        // skipped.
        if (pad < 2)
            out += static_cast<char>((group >> 8) & 0xFF);
        if (pad < 1)
            out += static_cast<char>(group & 0xFF);
    }
    return out;
}

// Equal texts, in time that depends on their lengths only.
bool equalConstantTime(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Each differing byte leaves bits in diff that no later step clears, and the loop runs to the
    // end instead of stopping at the first difference. volatile keeps the compiler from adding
    // such an early exit.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Sets no Content-Length, because the body may still change: handleRequest fills in a GET's state
// after the reply was made.
Response reply(const RequestHead &head, http::status status, std::string body)
{
    Response res{status, head.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
}

// The reply to a lock whose stored document does not decode: a lock
// document, so that the client shows its Info, with no ID to wait for.
constexpr std::string_view unreadableLockReply =
    R"({"ID":"","Info":"the stored lock is unreadable; force-unlock removes it"})";

// EMFILE is the limit of this process, ENFILE that of the whole system. Both pass once descriptors
// are closed, so fromError answers them with 503 and not with the 500 of other file errors.
bool outOfDescriptors(const Error &error)
{
    const auto *file = std::get_if<FileError>(&error);
    return file != nullptr && (file->errnum == EMFILE || file->errnum == ENFILE);
}

// Error kinds without a branch here end as 500, NotFoundError among them; gotState therefore
// answers a missing state with 404 before it calls this.
Response fromError(const RequestHead &head, const Error &error)
{
    // A refused client reads the holder from the body: whom to wait for.
    if (const auto *conflict = std::get_if<ConflictError>(&error)) {
        return reply(head, http::status::conflict, conflict->held);
    }
    if (std::holds_alternative<LockUnreadableError>(error)) {
        return reply(head, http::status::conflict, std::string(unreadableLockReply));
    }
    if (std::holds_alternative<UnavailableError>(error) || outOfDescriptors(error)) {
        // For now: the client may try again.
        return reply(head, http::status::service_unavailable, "Service Unavailable");
    }
    return reply(head, http::status::internal_server_error, "Internal Server Error");
}

// Decodes a request's lock document, logging a failure.
Error decodeRequestLock(std::string_view body, LockInfo &info)
{
    Error e = decodeLockInfo(body, info);
    if (failed(e)) {
        logError("unexpected decoding json error " + errorText(e));
    }
    return e;
}

// Reads the whole state behind reader into doc.
Error readState(StateReader &reader, std::string &doc)
{
    doc.resize(static_cast<size_t>(reader.size()));
    size_t used = 0;
    // A read may deliver less than asked, so each turn offers only the unfilled rest. After an
    // error doc keeps its full length with a part unfilled; handleRequest drops it and replies
    // through fromError. An empty state needs no read at all.
    while (used < doc.size()) {
        size_t got = 0;
        if (Error e = reader.read(std::span<char>(doc.data() + used, doc.size() - used), got);
            failed(e)) {
            return e;
        }
        used += got;
    }
    return {};
}

}  // namespace

std::optional<std::string> routingPath(std::string_view target)
{
    std::string_view raw = target;
    if (!raw.empty() && raw[0] != '/') {
        // Absolute form: the path starts after "scheme://authority".
        size_t scheme = raw.find("://");
        if (scheme != std::string_view::npos) {
            size_t slash = raw.find('/', scheme + 3);
            size_t query = raw.find('?', scheme + 3);
            raw = slash == std::string_view::npos || slash > query ? std::string_view()
                                                                   : raw.substr(slash);
        }
    }
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path.
    raw = raw.substr(0, raw.find('?'));
    std::string decoded;
    decoded.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        // The size is tested first, which keeps both digit reads inside the target. "/a%4" fails
        // for its length, "/a%zz" for its digits.
        if (i + 2 >= raw.size() || vesk_hex_digit(raw[i + 1]) < 0 || vesk_hex_digit(raw[i + 2]) < 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(vesk_hex_digit(raw[i + 1]) * 16 + vesk_hex_digit(raw[i + 2]));
        i += 2;
    }
    // "/a%20b" decodes to "/a b" and encodes back to itself, so the decoded form is used. "/a%2Fb"
    // decodes to "/a/b", which encodes to "/a/b" and not to the raw text; the raw text is kept, so
    // routeRequest sees a single slash and takes "a%2Fb" as the id.
    if (escapePath(decoded) != raw) {
        return std::string(raw);
    }
    return decoded;
}

bool authorized(std::string_view authorization, const std::map<std::string, std::string> &users)
{
    constexpr std::string_view prefix = "Basic ";
    // The scheme name is matched without regard to case, so "basic " is accepted too.
    if (authorization.size() < prefix.size() ||
        !vesk_ascii_equal_fold(authorization.substr(0, prefix.size()), prefix)) {
        return false;
    }
    auto decoded = decodeBase64(authorization.substr(prefix.size()));
    if (!decoded) {
        return false;
    }
    // The first colon ends the user name, so a password may contain colons: "user1:a:b" is user
    // "user1" with the password "a:b".
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) {
        return false;
    }
    auto user = users.find(decoded->substr(0, colon));
    if (user == users.end() || user->second.empty()) {
        return false;  // an empty password lets nobody in
    }
    return equalConstantTime(std::string_view(*decoded).substr(colon + 1), user->second);
}

Response tooLarge(unsigned version)
{
    Response res{http::status::payload_too_large, version};
    res.set(http::field::content_type, "application/json");
    res.body() = "Payload Too Large";
    return res;
}

Route routeRequest(const Service &service, const RequestHead &head)
{
    Route route;
    // A new Route already has op refuse, so this only fills in the reply. Once a method has set
    // op, a refusal must put it back first, as the Content-Length check does. The lambda moves
    // route out, so its result has to be returned at once.
    auto refuse = [&](Response res, bool beforeBody) {
        route.refusal = std::move(res);
        route.beforeBody = beforeBody;
        return std::move(route);
    };
    if (service.authEnabled && !authorized(head[http::field::authorization], service.credentials)) {
        // Refused before its body is read: a stranger cannot make us take a body of any size.
        Response res{http::status::unauthorized, head.version()};
        res.set(http::field::www_authenticate, "Basic realm=\"restricted access\"");
        return refuse(std::move(res), true);
    }
    std::string_view method = head.method_string();
    if (!knownMethod(method)) {
        return refuse(reply(head, http::status::method_not_allowed, ""), false);
    }
    auto path = routingPath(head.target());
    // An id is one non-empty segment: "/prod" passes, while "/", "/a/" and "/a/b" do not. The test
    // for a missing path comes first, since a malformed escape leaves nothing to look at.
    if (!path || path->size() < 2 || (*path)[0] != '/' || path->find('/', 1) != std::string::npos) {
        Response res{http::status::not_found, head.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = "404 page not found\n";
        return refuse(std::move(res), false);
    }
    route.id = path->substr(1);
    if (method == "GET") {
        route.op = Route::Op::get;
    } else if (method == "POST") {
        route.op = Route::Op::post;
    } else if (method == "DELETE") {
        route.op = Route::Op::purge;
    } else if (method == "LOCK") {
        route.op = Route::Op::lock;
    } else if (method == "UNLOCK") {
        route.op = Route::Op::unlock;
    } else {
        Response res = reply(head, http::status::method_not_allowed, "");
        res.set(http::field::allow, "GET, POST, DELETE, LOCK, UNLOCK");
        return refuse(std::move(res), false);
    }
    // A body announced larger than its limit is refused before it is read.
    std::optional<uint64_t> limit;
    // GET and DELETE leave limit empty, as does a POST when the service sets no maxBodyBytes; the
    // check below is then skipped.
    if (route.op == Route::Op::lock || route.op == Route::Op::unlock) {
        limit = maxLockDocumentBytes;
    } else if (route.op == Route::Op::post) {
        limit = service.maxBodyBytes;
    }
    // This refuses early what is announced as too large, but it is not the only check. A request
    // without the header, or with it more than once, passes here, and handleRequest measures the
    // body itself.
    if (limit && head.count(http::field::content_length) == 1) {
        auto length = readInt64(head[http::field::content_length]);
        // The sign is tested before the cast, which would turn -1 into 2^64 - 1. A body of exactly
        // the limit passes.
        if (length && *length >= 0 && static_cast<uint64_t>(*length) > *limit) {
            route.op = Route::Op::refuse;
            return refuse(tooLarge(head.version()), true);
        }
    }
    return route;
}

namespace {

// The reply to a GET whose state the store opened with error e.
Response gotState(const RequestHead &head, const Error &e)
{
    // getTfstate and the event-loop path in serveOnLoop both end here, so a GET gets the same
    // reply either way. The 200 has no body because the state itself travels in the reader.
    if (!failed(e)) {
        return reply(head, http::status::ok, "");
    }
    if (std::holds_alternative<NotFoundError>(e)) {
        return reply(head, http::status::not_found, "Not Found");
    }
    // File errors and unexpected ones are logged here because fromError reduces them to a plain
    // status text. An UnavailableError gets its 503 without a log line.
    if (std::holds_alternative<FileError>(e)) {
        logWarning("Can not Access File: " + errorText(e));
    } else if (!std::holds_alternative<UnavailableError>(e)) {
        logWarning("Complete unexpected Error: " + errorText(e));
    }
    return fromError(head, e);
}

// held is used only on success; after a conflict the holder comes from the ConflictError inside e.
Response locked(const RequestHead &head, const Error &e, std::string &&held)
{
    if (failed(e)) {
        return fromError(head, e);
    }
    return reply(head, http::status::ok, std::move(held));
}

// Success echoes the request's own document, so a force-unlock, which sends none, gets a 200 with
// an empty body.
Response unlocked(const RequestHead &head, const Error &e, std::string_view body)
{
    if (failed(e)) {
        return fromError(head, e);
    }
    return reply(head, http::status::ok, std::string(body));
}

}  // namespace

Response getTfstate(const Service &s, const RequestHead &head, std::string_view id,
                    std::unique_ptr<StateReader> &reader)
{
    return gotState(head, s.store.openState(id, reader));
}

std::optional<Response> beginUpdate(const Service &s, const RequestHead &head, std::string_view id,
                                    std::unique_ptr<StateWriter> &writer)
{
    if (Error e = s.store.createState(id, writer); failed(e)) {
        return fromError(head, e);
    }
    return std::nullopt;
}

Response finishUpdate(const RequestHead &head, StateWriter &writer, const Error &failure,
                      std::string &&echo)
{
    Error e = failure;
    // An append error takes precedence: commit is not called, and the reply describes that error.
    // A 200 is built only after commit has returned without one.
    if (!failed(e)) {
        e = writer.commit();
    }
    if (failed(e)) {
        return fromError(head, e);
    }
    return reply(head, http::status::ok, std::move(echo));
}

Response purgeTfstate(const Service &s, const RequestHead &head, std::string_view id)
{
    if (Error e = s.store.deleteState(id); failed(e)) {
        return fromError(head, e);
    }
    return reply(head, http::status::ok, R"({"state": "tfstate deleted"})");
}

Response lockTfstate(const Service &s, const RequestHead &head, std::string_view id,
                     std::string_view body)
{
    LockInfo info;
    std::string held;
    Error e = decodeRequestLock(body, info);
    // info supplies just the ID; the store receives the document as it was sent. When decoding
    // fails the store is not called, and locked turns the decoding error into the reply.
    if (!failed(e))
        e = s.store.lock(id, info.ID, body, held);
    return locked(head, e, std::move(held));
}

Response unlockTfstate(const Service &s, const RequestHead &head, std::string_view id,
                       std::string_view body)
{
    Error e;
    if (body.empty()) {
        // A force-unlock sends no document: the lock goes, whoever holds it.
        e = s.store.unlock(id, std::nullopt);
    } else if (LockInfo info; !failed(e = decodeRequestLock(body, info))) {
        // The condition above assigns e, so a document that does not decode leaves its error there
        // for unlocked and does not reach the store.
        e = s.store.unlock(id, std::string_view(info.ID));
    }
    return unlocked(head, e, body);
}

bool serveOnLoop(const Service &s, const RequestHead &head, const Route &route,
                 std::string_view body, const boost::asio::any_io_executor &loop, LoopServed done)
{
    if (!s.store.loopCalls()) {
        return false;
    }
    // A lock document that does not decode is refused the usual way, which logs it.
    LoopDone answered;
    LockInfo info;
    // decodeLockInfo is called directly because decodeRequestLock would log the failure here and
    // once more on the usual way. An UNLOCK with an empty body has nothing to decode and goes on.
    if ((route.op == Route::Op::lock || (route.op == Route::Op::unlock && !body.empty())) &&
        failed(decodeLockInfo(body, info))) {
        return false;
    }
    switch (route.op) {
    case Route::Op::get:
        // With again set, done gets nullopt and the session falls back to the usual way. The
        // lambda runs after this function has returned, so it relies on the caller keeping head
        // alive.
        answered = [&head, done = std::move(done)](LoopAnswer a) mutable {
            if (a.again) {
                done(std::nullopt, nullptr);
            } else {
                done(gotState(head, a.error), std::move(a.reader));
            }
        };
        return s.store.openStateOnLoop(loop, route.id, answered);
    case Route::Op::lock:
        answered = [&head, done = std::move(done)](LoopAnswer a) mutable {
            if (a.again) {
                done(std::nullopt, nullptr);
            } else {
                done(locked(head, a.error, std::move(a.held)), nullptr);
            }
        };
        return s.store.lockOnLoop(loop, route.id, info.ID, body, answered);
    case Route::Op::unlock:
        // body is captured as a view and copied into the reply only when the answer arrives, so
        // its text must stay unchanged until then.
        answered = [&head, body, done = std::move(done)](LoopAnswer a) mutable {
            if (a.again) {
                done(std::nullopt, nullptr);
            } else {
                done(unlocked(head, a.error, body), nullptr);
            }
        };
        return s.store.unlockOnLoop(
            loop, route.id,
            body.empty() ? std::nullopt : std::optional<std::string_view>(info.ID), answered);
    // POST, DELETE and refused requests are not served on the loop.
    default: return false;
    }
}

Response handleRequest(const Service &service, Request &&request)
{
    Route route = routeRequest(service, request.base());
    const RequestHead &head = request.base();
    // head and body refer into request, so nothing may be moved out of it before the last use of
    // what it backs.
    std::string_view body = request.body();
    switch (route.op) {
    // refusal holds a value here, since routeRequest returns op refuse only through its refuse
    // lambda.
    case Route::Op::refuse: return std::move(*route.refusal);
    case Route::Op::get: {
        std::unique_ptr<StateReader> reader;
        Response res = getTfstate(service, head, route.id, reader);
        // Without a reader, res is already the error reply from gotState. With one, the state is
        // read straight into the body of the 200, which is discarded if the read fails midway.
        if (reader) {
            if (Error e = readState(*reader, res.body()); failed(e)) {
                return fromError(head, e);
            }
        }
        return res;
    }
    case Route::Op::post: {
        // The size is measured before a writer is made, so a body over the limit does not touch
        // the store.
        if (service.maxBodyBytes && body.size() > *service.maxBodyBytes) {
            return tooLarge(head.version());
        }
        std::unique_ptr<StateWriter> writer;
        if (auto refused = beginUpdate(service, head, route.id, writer)) {
            return std::move(*refused);
        }
        Error e = writer->append(body);
        // append is done with body by now, so the string can be moved into the reply instead of
        // copied. Up to 1048576 bytes are echoed; one byte more gives an empty reply body.
        return finishUpdate(head, *writer, e,
                            body.size() <= maxEchoBytes ? std::move(request.body())
                                                        : std::string());
    }
    case Route::Op::purge: return purgeTfstate(service, head, route.id);
    case Route::Op::lock:
    case Route::Op::unlock:
        if (body.size() > maxLockDocumentBytes) {
            return tooLarge(head.version());
        }
        return route.op == Route::Op::lock ? lockTfstate(service, head, route.id, body)
                                           : unlockTfstate(service, head, route.id, body);
    }
    // Each case above returns, so this serves only an op value outside the enumerators.
    return reply(head, http::status::internal_server_error, "Internal Server Error");
}

}  // namespace mossgate

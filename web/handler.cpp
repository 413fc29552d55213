// The request handler of vesk-web.
#include "web/handler.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "lib/ascii.h"

namespace vesk_web {

namespace {

// Builds the JSON body through json-c, so that quotes or control characters in the message are
// escaped.
Reply error(unsigned status, const std::string &message)
{
    Reply r;
    r.status = status;
    json_object *o = json_object_new_object();
    json_object_object_add(o, "error", json_object_new_string(message.c_str()));
    // The returned text belongs to o, so it is copied into the body before o is released.
    r.body =
        json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    r.body += "\n";
    json_object_put(o);
    return r;
}

// Takes over the caller's reference to o and releases it; the caller must not use o afterwards.
Reply jsonReply(json_object *o)
{
    Reply r;
    r.body =
        json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    r.body += "\n";
    json_object_put(o);
    return r;
}

// The query parameters; false for a malformed escape.
bool parseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>> &out)
{
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        // Without the npos case, amp + 1 would wrap to 0 and the last parameter would be parsed
        // forever.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty())
            continue;
        // Only the first "=" separates, so "q=a=b" gives the value "a=b". A name without "=" gets
        // an empty value, and "a=1&&b" gives a and b. Repeated names are kept in order.
        size_t eq = part.find('=');
        std::string name, value;
        if (!percentDecode(part.substr(0, eq), name, true) ||
            (eq != std::string_view::npos && !percentDecode(part.substr(eq + 1), value, true))) {
            return false;
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

bool parseInt(const std::string &text, int64_t &v, int64_t min, int64_t max)
{
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    // The whole text must be a number: "12x" stops before the end and fails, and so do an empty
    // text, a leading "+" or blank, and a number too large for int64_t. A number outside min and
    // max is already in v when false is returned.
    return ec == std::errc() && p == end && !text.empty() && v >= min && v <= max;
}

// Goes by the ending alone and minds upper and lower case, so "A.PNG" is served as plain bytes.
const char *contentTypeOf(const std::string &name)
{
    auto ends = [&](const char *ext) {
        std::string_view e(ext);
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".png"))
        return "image/png";
    if (ends(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

Reply pageFile(const Service &service, std::string name)
{
    // An empty name comes from the path "/". Filling it in first also makes name[0] below valid.
    if (name.empty())
        name = "index.html";
    // Only plain names of the page's folder: no way up or into subfolders.
    if (name[0] == '.' ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") != std::string::npos) {
        return error(404, "No such page");
    }
    // The name was checked after decoding, so an escaped slash, "%2F", has been refused like a
    // plain one.
    std::ifstream in(service.pageDir + "/" + name, std::ios::binary);
    if (!in) {
        return error(404, "No such page");
    }
    std::ostringstream body;
    body << in.rdbuf();
    Reply r;
    r.contentType = contentTypeOf(name);
    r.body = body.str();
    // Browsers may store page files but must ask again before using them.
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
}

// Unknown parameters are ignored, and of repeated ones the last valid value counts; a malformed
// one ends the request with 400.
Reply list(const Service &service, const std::vector<std::pair<std::string, std::string>> &params)
{
    ListQuery q;
    for (const auto &[name, value] : params) {
        int64_t v = 0;
        if (name == "host") {
            q.host = value;
        } else if (name == "user") {
            q.user = value;
        } else if (name == "from" || name == "to") {
            // An empty time, as in "from=&to=5000", leaves that bound open.
            if (value.empty())
                continue;
            if (!parseInt(value, v, INT64_MIN / 2, INT64_MAX / 2)) {
                return error(400, "Invalid \"" + name + "\" time: " + value);
            }
            (name == "from" ? q.fromMs : q.toMs) = v;
        } else if (name == "page") {
            // The limits make the casts to size_t exact and keep page times size at 1000 million
            // at most, so the catalog's paging cannot overflow.
            if (!parseInt(value, v, 0, 1000000))
                return error(400, "Invalid page: " + value);
            q.page = static_cast<size_t>(v);
        } else if (name == "size") {
            if (!parseInt(value, v, 1, 1000))
                return error(400, "Invalid page size: " + value);
            q.size = static_cast<size_t>(v);
        }
    }
    ListPage page;
    Failure failure;
    if (!service.catalog->list(q, page, failure)) {
        return error(failure.status, failure.message);
    }
    json_object *o = json_object_new_object();
    json_object_object_add(o, "total", json_object_new_int64(static_cast<int64_t>(page.total)));
    json_object_object_add(o, "page", json_object_new_int64(static_cast<int64_t>(q.page)));
    json_object_object_add(o, "size", json_object_new_int64(static_cast<int64_t>(q.size)));
    json_object *rows = json_object_new_array();
    for (const RecordingRow &row : page.rows) {
        // The array takes over each row and o takes over the array, so the one release in
        // jsonReply() frees the whole tree.
        json_object_array_add(rows, rowToJson(row));
    }
    json_object_object_add(o, "rows", rows);
    return jsonReply(o);
}

Reply events(const Service &service, const std::string &key,
             const std::vector<std::pair<std::string, std::string>> &params)
{
    StreamRequest req;
    req.key = key;
    for (const auto &[name, value] : params) {
        int64_t v = 0;
        if (name == "from") {
            if (!parseInt(value, v, 0, INT64_MAX / 2))
                return error(400, "Invalid seek time: " + value);
            req.fromMs = v;
        } else if (name == "input") {
            // Other values, such as "0" or "on", leave input out without an error.
            req.input = value == "1" || value == "true" || value == "yes";
        }
    }
    // The stream lives on the heap because it leaves with the reply; its events are produced
    // later, by run().
    auto stream = std::make_unique<EventStream>(*service.catalog, service.keyframes);
    Failure failure;
    // Opening and reading the first packet happens here, while the answer can still be an error
    // status. Later failures can only appear as an event within the stream.
    if (!stream->start(req, failure)) {
        Reply r = error(failure.status, failure.message);
        // The key is recorded for a failed attempt as well as for a successful one.
        r.watched = key;
        return r;
    }
    Reply r;
    r.contentType = "application/x-ndjson";
    r.stream = std::move(stream);
    r.watched = key;
    return r;
}

// Splits the target before decoding it, so that escaped "?", "&" and "/" remain part of the names
// they stand in. Paths outside the recordings prefix are page files.
Reply route(const Service &service, const HttpRequest &request)
{
    std::string_view target = request.target;
    size_t qmark = target.find('?');
    std::string_view rawPath = target.substr(0, qmark);
    std::vector<std::pair<std::string, std::string>> params;
    if (qmark != std::string_view::npos && !parseQuery(target.substr(qmark + 1), params)) {
        return error(400, "Malformed query");
    }
    constexpr std::string_view api = "/api/recordings";
    if (rawPath.rfind(api, 0) != 0) {
        if (rawPath.size() < 1 || rawPath[0] != '/')
            return error(400, "Malformed path");
        std::string name;
        if (!percentDecode(rawPath.substr(1), name, false))
            return error(400, "Malformed path");
        return pageFile(service, name);
    }
    std::string_view rest = rawPath.substr(api.size());
    if (rest.empty() || rest == "/") {
        return list(service, params);
    }
    // The prefix test also matches longer words, such as "/api/recordingsx", which are turned away
    // here.
    if (rest[0] != '/') {
        return error(404, "No such resource");
    }
    rest.remove_prefix(1);
    bool wantEvents = false;
    // Looked for before decoding, so "a%2Fb/events" asks for the events of the key "a/b".
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
        // The remainder must match exactly: "/events/" or a further path part gets 404.
        if (rest.substr(slash) != "/events")
            return error(404, "No such resource");
        wantEvents = true;
        rest = rest.substr(0, slash);
    }
    std::string key;
    if (!percentDecode(rest, key, false) || key.empty()) {
        return error(400, "Malformed recording name");
    }
    if (wantEvents) {
        return events(service, key, params);
    }
    RecordingRow row;
    Failure failure;
    if (!service.catalog->find(key, row, failure)) {
        return error(failure.status, failure.message);
    }
    Reply r = jsonReply(rowToJson(row));
    return r;
}

}  // namespace

// Empties out first; after false it may hold the part decoded so far. "+" becomes a space only
// where the caller asks, as for query strings; in a path it stands for itself.
bool percentDecode(std::string_view in, std::string &out, bool plusIsSpace)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must be there: "%4" has size 2, and 0 + 2 reaches it, so it fails, while
            // "%41" passes and gives 4 * 16 + 1 = 65, "A".
            if (i + 2 >= in.size())
                return false;
            int hi = vesk_hex_digit(in[i + 1]), lo = vesk_hex_digit(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

Reply handleRequest(const Service &service, const HttpRequest &request)
{
    std::string user;
    // Without a password list, or with an empty one, nobody is asked to log in and user stays
    // empty.
    if (service.passwords != nullptr && !service.passwords->empty()) {
        user = service.passwords->check(request.authorization);
        // An empty name from check() means the login was refused, so this comes before the method
        // or the path is looked at.
        if (user.empty()) {
            Reply r = error(401, "Log in to see recordings");
            r.headers.emplace_back("WWW-Authenticate",
                                   "Basic realm=\"vesk-web\", charset=\"UTF-8\"");
            return r;
        }
    }
    Reply r;
    if (request.method != "GET" && request.method != "HEAD") {
        r = error(405, "Only GET is served");
        r.headers.emplace_back("Allow", "GET, HEAD");
    } else {
        // Covers the making of the reply, including the stream's start, but not the later run() of
        // a stream.
        try {
            r = route(service, request);
        } catch (const std::exception &e) {
            r = error(500, std::string("Serving the request failed: ") + e.what());
        }
    }
    // Set only now because route() and error() replace the whole reply.
    r.user = user;
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    // Recordings and errors must not be stored by the browser. Page files do not come here, having
    // set their own Cache-Control and having other content types, so the header is not sent twice.
    if (r.contentType == "application/json" || r.stream) {
        r.headers.emplace_back("Cache-Control", "no-store");
    }
    return r;
}

}  // namespace vesk_web

// The HTTP side of vesk-web.
#include "web/web_server.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace vesk_web {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// A client that sends nothing for this long is dropped; a client that
// reads nothing of an event stream for this long (a viewer paused for a
// while) loses the stream, and the page opens it again where it was.
constexpr int readTimeoutSeconds = 30;
// Longer than the read limit because a paused viewer is a normal case, while a silent client is
// just holding a thread.
constexpr int writeTimeoutSeconds = 120;

// Held while a line is written to standard output or a failure to standard error, so that lines
// from different connection threads do not mix.
std::mutex logMutex;

void setTimeouts(int fd)
{
    struct timeval rcv = {readTimeoutSeconds, 0};
    struct timeval snd = {writeTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

// Answers the requests of one connection in turn until the client leaves, a write fails or
// keep-alive ends. It is a template so that plain sockets and TLS streams share the same code;
// closing the stream is left to the caller.
template <class Stream>
void serveConnection(Stream &stream, const Service &service, const std::string &from,
                     bool overloaded)
{
    // Lives outside the loop because a read may take in the start of the next request; those bytes
    // must still be there on the next round.
    beast::flat_buffer buffer;
    for (;;) {
        beast::error_code ec;
        // A parser handles a single message, so each round needs a new one.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        // No body is accepted: a request announcing "Content-Length: 5" ends in the body_limit
        // error and gets 413 below.
        parser.body_limit(0);
        http::read(stream, buffer, parser, ec);
        if (ec) {
            if (ec == http::error::body_limit) {
                // Built with version 11, HTTP/1.1, as there is no complete request to take the
                // version from. The connection closes afterwards, since unread body bytes would
                // otherwise be parsed as the next request.
                http::response<http::string_body> res{http::status::payload_too_large, 11};
                res.set(http::field::connection, "close");
                res.body() = "{\"error\":\"Requests carry no body\"}\n";
                res.prepare_payload();
                http::write(stream, res, ec);
            } else if (ec != http::error::end_of_stream && ec != net::error::eof &&
                       ec != net::error::connection_reset && ec != net::error::timed_out &&
                       ec != net::error::would_block && ec != ssl::error::stream_truncated) {
                // Reached only for errors that are not an ordinary end, such as bad syntax or a
                // header over 16 KiB. Disconnects and timeouts are left out above, as nobody is
                // waiting for an answer.
                http::response<http::string_body> res{http::status::bad_request, 11};
                res.set(http::field::connection, "close");
                res.body() = "{\"error\":\"Malformed request\"}\n";
                res.prepare_payload();
                http::write(stream, res, ec);
            }
            return;
        }
        auto started = std::chrono::steady_clock::now();
        auto when = std::chrono::system_clock::now();
        const auto &req = parser.get();
        HttpRequest hr{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::authorization])};
        Reply reply;
        // An overloaded connection still has its request read, so the client gets a proper 503
        // rather than a bare disconnect. The handler is not called, and keepAlive below becomes
        // false, so the connection ends after this one reply.
        if (overloaded) {
            reply.status = 503;
            reply.body = "{\"error\":\"Too many connections; try again later\"}\n";
        } else {
            reply = handleRequest(service, hr);
        }
        bool keepAlive = req.keep_alive() && !overloaded;
        bool head = req.method() == http::verb::head;
        uint64_t bytes = 0;
        if (!reply.stream) {
            http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                                  req.version()};
            res.set(http::field::server, "vesk-web");
            res.set(http::field::content_type, reply.contentType);
            for (const auto &[name, value] : reply.headers)
                res.set(name, value);
            res.keep_alive(keepAlive);
            // Taken before the next line moves the body away.
            bytes = reply.body.size();
            res.body() = std::move(reply.body);
            // Sets Content-Length from the body, so it must follow the body assignment. HEAD
            // relies on it too: it gets the length without the content.
            res.prepare_payload();
            if (head) {
                http::response_serializer<http::string_body> sr{res};
                // Keeps the serializer from joining header and body in one buffer, so that
                // write_header sends the header alone.
                sr.split(true);
                http::write_header(stream, sr, ec);
            } else {
                http::write(stream, res, ec);
            }
        } else {
            http::response<http::empty_body> res{http::status::ok, req.version()};
            res.set(http::field::server, "vesk-web");
            res.set(http::field::content_type, reply.contentType);
            for (const auto &[name, value] : reply.headers)
                res.set(name, value);
            res.keep_alive(keepAlive);
            // The length of a stream is not known in advance, so it goes out in chunks. Only the
            // header passes through the serializer; the chunks and the closing one are written by
            // hand below.
            res.chunked(true);
            http::response_serializer<http::empty_body> sr{res};
            http::write_header(stream, sr, ec);
            if (!ec && !head) {
                // The callback writes straight to the client and returns false once a write has
                // failed. It shares ec with the code after it, which is how a failure in the
                // middle of the stream reaches the log line and the keep-alive test.
                bytes = reply.stream->run([&](std::string_view chunk) {
                    net::write(stream,
                               http::make_chunk(net::const_buffer(chunk.data(), chunk.size())), ec);
                    return !ec;
                });
                // The last chunk marks a complete stream. After a failed write it is left out, as
                // the client can no longer be reached.
                if (!ec)
                    net::write(stream, http::make_chunk_last(), ec);
            }
        }
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        {
            std::lock_guard<std::mutex> lock(logMutex);
            std::cout << requestLogLine(when, from, reply.user, hr.method, hr.target, reply.status,
                                        bytes, took, reply.watched)
                      << (ec ? " (client went away)" : "") << std::endl;
        }
        // After a failed write the client may have part of a response, so another one on the same
        // connection could not be told apart from it.
        if (ec || !keepAlive) {
            return;
        }
    }
}

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:8081" gives host
// "::1" and port "8081". ":8081" gives an empty host, which serve() turns into all IPv4 addresses.
// The port must be digits, but its size is not checked here.
bool splitHostPort(const std::string &addr, std::string &host, std::string &port)
{
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string requestLogLine(std::chrono::system_clock::time_point when, std::string_view from,
                           std::string_view user, std::string_view method, std::string_view target,
                           unsigned status, uint64_t bytes, std::chrono::milliseconds took,
                           std::string_view watched)
{
    time_t t = std::chrono::system_clock::to_time_t(when);
    struct tm tm;
    // The variant that fills the caller's own struct; gmtime would use one shared between threads.
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The target is the client's text: control characters would forge lines.
    std::string safeTarget;
    for (char c : target) {
        unsigned char u = static_cast<unsigned char>(c);
        // The quote is escaped as well because the request line is logged between quotes: a line
        // feed becomes %0A and a quote %22. The comparison uses the unsigned value, so bytes from
        // 0x80 up, as in UTF-8, pass unchanged instead of counting as negative.
        if (u < 0x20 || u == 0x7f || c == '"') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            safeTarget += hex;
        } else {
            safeTarget += c;
        }
    }
    std::string line = std::string(stamp) + " " + std::string(from) + " " +
                       (user.empty() ? std::string("-") : std::string(user)) + " \"" +
                       std::string(method) + " " + safeTarget + "\" " + std::to_string(status) +
                       " " + std::to_string(bytes) + " " + std::to_string(took.count()) + "ms";
    if (!watched.empty()) {
        std::string w;
        for (char c : watched) {
            unsigned char u = static_cast<unsigned char>(c);
            // Each control byte becomes one question mark, so the text keeps its length and the
            // entry stays on one line.
            w += (u < 0x20 || u == 0x7f) ? '?' : c;
        }
        line += " watch=" + w;
    }
    return line;
}

// Set-up runs in stages, each setting why and returning false on failure. The accept loop after it
// has no exit, which is what lets the detached threads keep using service and the local TLS
// context.
bool serve(const Service &service, const ServerOptions &options, std::string &why)
{
    net::io_context ioc;
    std::string host, port;
    if (!splitHostPort(options.listen, host, port)) {
        why = "Invalid listen address \"" + options.listen + "\" (expected HOST:PORT)";
        return false;
    }
    std::optional<ssl::context> tls;
    // Either path alone enters this branch, so a half-finished TLS setting stops the start instead
    // of quietly serving plain HTTP.
    if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
        if (options.tlsCert.empty() || options.tlsKey.empty()) {
            why = "TLS needs both a certificate file and a key file";
            return false;
        }
        tls.emplace(ssl::context::tls_server);
        // Leaves TLS 1.2 and newer.
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        beast::error_code ec;
        // The key is loaded only if the chain was, because the second call would overwrite the
        // first error in ec.
        tls->use_certificate_chain_file(options.tlsCert, ec);
        if (!ec)
            tls->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
        if (ec) {
            why = "Cannot load the TLS certificate or key: " + ec.message();
            return false;
        }
    }
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto results =
        resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        why = "Cannot resolve listen address \"" + options.listen + "\": " + ec.message();
        return false;
    }
    // A name that resolves to several addresses is served on the first one only.
    tcp::endpoint endpoint = results.begin()->endpoint();
    tcp::acceptor acceptor(ioc);
    // Each call yields its error, so the chain stops at the first failing step and ec describes
    // that step. Address reuse has to be set before bind; otherwise a restart could fail while old
    // connections linger.
    if (acceptor.open(endpoint.protocol(), ec) ||
        acceptor.set_option(net::socket_base::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) ||
        acceptor.listen(net::socket_base::max_listen_connections, ec)) {
        why = "Cannot listen on " + options.listen + ": " + ec.message();
        return false;
    }
    // Asked of the socket rather than taken from the options, so that port 0 shows the port really
    // chosen. The socket is already listening when the line is printed, so whoever waits for it
    // can connect at once.
    tcp::endpoint bound = acceptor.local_endpoint();
    std::string shown = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                : bound.address().to_string();
    std::fprintf(stderr, "Listening on %s://%s:%u\n", tls ? "https" : "http", shown.c_str(),
                 bound.port());
    std::fflush(stderr);

    // Counts the connections that have a thread, including those being turned away with 503.
    static std::atomic<size_t> active{0};
    for (;;) {
        tcp::socket socket(ioc);
        acceptor.accept(socket, ec);
        if (ec) {
            // Out of descriptors, say: wait a little rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        setTimeouts(socket.native_handle());
        // Sends small writes, such as single stream chunks, without waiting to gather more. A
        // failure is harmless here, so ec is not looked at.
        socket.set_option(tcp::no_delay(true), ec);
        // fetch_add returns the count before this connection: with a limit of 128 the first 128
        // see 0 to 127 and pass, and the next one sees 128 and is overloaded.
        bool overloaded = active.fetch_add(1) >= options.maxConnections;
        // The form with ec does not throw if the client has already gone.
        std::string from = socket.remote_endpoint(ec).address().to_string();
        ssl::context *ctx = tls ? &*tls : nullptr;
        // The socket moves into the thread and the address text is copied, as both loop variables
        // end with this round. The lambda is mutable so that the socket can be moved on or shut
        // down.
        std::thread([s = std::move(socket), &service, from, overloaded, ctx]() mutable {
            // An exception leaving a thread function would end the whole process, so a failure is
            // reported here and costs one connection.
            try {
                if (ctx != nullptr) {
                    ssl::stream<tcp::socket> stream(std::move(s), *ctx);
                    beast::error_code hec;
                    stream.handshake(ssl::stream_base::server, hec);
                    // A client that fails the handshake is dropped with no log line, as there was
                    // no request.
                    if (!hec) {
                        serveConnection(stream, service, from, overloaded);
                        // Tells the client that the TLS stream ended on purpose rather than being
                        // cut off. The result is not needed.
                        stream.shutdown(hec);
                    }
                } else {
                    serveConnection(s, service, from, overloaded);
                    beast::error_code ignored;
                    s.shutdown(tcp::socket::shutdown_both, ignored);
                }
            } catch (const std::exception &e) {
                std::lock_guard<std::mutex> lock(logMutex);
                std::fprintf(stderr, "Serving %s failed: %s\n", from.c_str(), e.what());
            }
            // Placed after the try block so that the normal path and the caught one both give the
            // slot back; a missed decrement would lower the limit for good.
            active.fetch_sub(1);
        }).detach();
    }
}

}  // namespace vesk_web

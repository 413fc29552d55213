// The HTTP face of mossgate: the request handler, the router and the server start-up.
#include "server/main.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "server/logger.h"

namespace mossgate {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Serves states and their locks over HTTP. mossgateMain prepares the process and handleRequests
// starts one event loop per thread; a Listener on the first loop deals each new connection to a
// loop in turn. A Session then reads a header, checks it, reads the body, passes the request to
// handleRequest and writes the reply, repeating while the connection is kept alive. handleRequest
// maps method and path to a backend call, and stores run on a separate disk pool whose result is
// posted back to the session's loop. The Service they share is filled before any connection is
// accepted.
void RequestBody::reader::init(const boost::optional<std::uint64_t>& length,
                               boost::beast::error_code& ec) {
  // A client may announce any length; memory follows the bytes that come.
  constexpr std::uint64_t reserveLimit = 16u << 20;
  if (length) {
    body_.reserve(static_cast<size_t>(std::min(*length, reserveLimit)));
  }
  ec = {};
}

// ---------------------------------------------------------------- routing

namespace {

// Returns -1 for a character that is not a hexadecimal digit, which routingPath uses to detect a
// broken escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a path keeps unescaped.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // The slash counts as kept, so escapePath never produces %2F; routingPath relies on this to
  // notice an escaped slash.
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Escapes with upper-case digits, which matters because routingPath compares the result with the
// raw path byte by byte.
std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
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

// Methods outside this table are refused before the path is looked at; those in it that have no
// handler are refused only after the path has matched.
constexpr std::string_view knownMethods[] = {"CONNECT", "DELETE", "GET",   "HEAD",  "OPTIONS", "PATCH",
                                             "POST",    "PUT",    "TRACE", "LOCK", "UNLOCK"};

bool knownMethod(std::string_view method) {
  return std::find(std::begin(knownMethods), std::end(knownMethods), method) != std::end(knownMethods);
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Standard base64 with padding; line ends are skipped.
std::optional<std::string> decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string text;
  for (char c : in) {
    if (c != '\r' && c != '\n') {
      text += c;
    }
  }
  // Padding is required, so the remaining length must be a multiple of four; empty input passes
  // and decodes to an empty text.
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
      // Padding is valid only in the last group, as its fourth character or as its third and
      // fourth together. Once one has been seen, the next branch refuses any other character.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        v = 0;
      } else if (v < 0 || pad > 0) {
        return std::nullopt;
      }
      // Four values of six bits make three bytes: "dTpw" gives 0x753A70, which is "u:p". Each
      // padding character drops one byte from the end, so "QQ==" yields just "A".
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

// Equal texts, in time that depends on their lengths only.
bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // volatile forces each read and write of diff to happen, so the compiler cannot turn the loop
  // into one that stops at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Response reply(const Request& request, http::status status, std::string body) {
  Response res{status, request.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

// Only a conflict is told apart for the client; any other error becomes a plain 500 without its
// details.
Response fromError(const Request& request, const Error& error) {
  if (std::holds_alternative<ConflictError>(error)) {
    return reply(request, http::status::conflict, "Conflict");
  }
  return reply(request, http::status::internal_server_error, "Internal Server Error");
}

Response getTfstate(const Service& s, const Request& request, std::string_view id) {
  std::string doc;
  Error e = s.backend.get(id, doc);
  if (!failed(e)) {
    return reply(request, http::status::ok, std::move(doc));
  }
  if (const auto* file = std::get_if<FileError>(&e)) {
    // A failure in the stat step is answered as a state that does not exist; failures in other
    // steps are logged and become a 500.
    if (file->op == "stat") {
      return reply(request, http::status::not_found, "Not Found");
    }
    logWarning("Can not Access File: " + errorText(e));
  } else {
    logWarning("Complete unexpected Error: " + errorText(e));
  }
  return reply(request, http::status::internal_server_error, "Internal Server Error");
}

Response updateTfstate(const Service& s, Request& request, std::string_view id) {
  if (Error e = s.backend.update(id, request.body()); failed(e)) {
    return fromError(request, e);
  }
  // Echoes the stored state. The body is moved only now, after the backend has read it, which
  // spares a copy of a text that can be large.
  return reply(request, http::status::ok, std::move(request.body()));
}

Response purgeTfstate(const Service& s, const Request& request, std::string_view id) {
  if (Error e = s.backend.purge(id); failed(e)) {
    return fromError(request, e);
  }
  return reply(request, http::status::ok, R"({"state": "tfstate deleted"})");
}

Response lockTfstate(const Service& s, const Request& request, std::string_view id) {
  std::string doc;
  // The request body is the lock document sent by the client; doc is filled by the backend and
  // becomes the reply.
  if (Error e = s.backend.lock(id, request.body(), doc); failed(e)) {
    return fromError(request, e);
  }
  return reply(request, http::status::ok, std::move(doc));
}

Response unlockTfstate(const Service& s, Request& request, std::string_view id) {
  if (Error e = s.backend.unlock(id, request.body()); failed(e)) {
    return fromError(request, e);
  }
  return reply(request, http::status::ok, std::move(request.body()));
}

}  // namespace

// Returns the path that selects the state, without its query, or nothing when an escape is broken.
// onHeader uses the empty result to answer 400; handleRequest uses the text to find the id.
std::optional<std::string> routingPath(std::string_view target) {
  std::string_view raw = target;
  if (!raw.empty() && raw[0] != '/') {
    // Absolute form: the path starts after "scheme://authority".
    size_t scheme = raw.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = raw.find('/', scheme + 3);
      size_t query = raw.find('?', scheme + 3);
      raw = slash == std::string_view::npos || slash > query ? std::string_view() : raw.substr(slash);
    }
  }
  raw = raw.substr(0, raw.find('?'));
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    // Checks that two characters follow the percent sign before looking at them.
    if (i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0) {
      return std::nullopt;
    }
    decoded += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
    i += 2;
  }
  // When escaping the decoded text does not give back the raw one, the raw form is used. "/a%2Fb"
  // decodes to "/a/b", which escapes to itself, so "/a%2Fb" is returned and stays one segment;
  // "/a%20b" survives the round trip and becomes "/a b".
  if (escapePath(decoded) != raw) {
    return std::string(raw);
  }
  return decoded;
}

bool authorized(std::string_view authorization, const std::map<std::string, std::string>& users) {
  constexpr std::string_view prefix = "Basic ";
  // The length is checked first because the scheme is cut out and compared without regard to case,
  // its trailing space included.
  if (authorization.size() < prefix.size() ||
      !equalFold(authorization.substr(0, prefix.size()), prefix)) {
    return false;
  }
  auto decoded = decodeBase64(authorization.substr(prefix.size()));
  if (!decoded) {
    return false;
  }
  // Splits at the first colon, so a password may contain colons: "u:a:b" is user u with password
  // "a:b".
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

// Answers one complete request without touching the connection, so it can run on an event loop or
// on a disk thread. The checks go from credentials to method to path, and the first that fails
// decides the reply.
Response handleRequest(const Service& service, Request&& request) {
  // Tested here as well as in onHeader, which calls this function to build the 401 reply.
  if (service.authEnabled && !authorized(request[http::field::authorization], service.credentials)) {
    Response res{http::status::unauthorized, request.version()};
    res.set(http::field::www_authenticate, "Basic realm=\"restricted access\"");
    return res;
  }
  std::string_view method = request.method_string();
  if (!knownMethod(method)) {
    return reply(request, http::status::method_not_allowed, "");
  }
  auto path = routingPath(request.target());
  // A route is a slash and exactly one non-empty segment; "/" and "/a/b" both end in 404.
  if (!path || path->size() < 2 || (*path)[0] != '/' ||
      path->find('/', 1) != std::string::npos) {
    Response res{http::status::not_found, request.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    return res;
  }
  // A view into path, which lives until the handler below has returned.
  std::string_view id = std::string_view(*path).substr(1);
  if (method == "GET") return getTfstate(service, request, id);
  if (method == "POST") return updateTfstate(service, request, id);
  if (method == "DELETE") return purgeTfstate(service, request, id);
  if (method == "LOCK") return lockTfstate(service, request, id);
  if (method == "UNLOCK") return unlockTfstate(service, request, id);
  // The method is a real one but has no meaning for a state, so the reply lists those that do.
  Response res = reply(request, http::status::method_not_allowed, "");
  res.set(http::field::allow, "GET, POST, DELETE, LOCK, UNLOCK");
  return res;
}

// ---------------------------------------------------------------- request log

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) {
    return "0s";
  }
  std::string sign = ns < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Integer part and fraction of u in a unit of 10^digits nanoseconds.
  auto fixed = [](uint64_t v, int digits) {
    uint64_t scale = 1;
    for (int k = 0; k < digits; ++k) scale *= 10;
    std::string out = std::to_string(v / scale);
    std::string frac = std::to_string(v % scale);
    // Restores the zeros that to_string drops: 1050000 ns in ms leaves a rest of 50000, padded to
    // 050000 and then trimmed to 05, giving 1.05ms.
    frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(u, 3) + "µs";
  if (u < 1000000000) return sign + fixed(u, 6) + "ms";
  uint64_t seconds = u / 1000000000;
  std::string out = sign;
  // Once a larger unit appears the smaller ones are written even when zero, so an hour is 1h0m0s.
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  if (seconds >= 60) out += std::to_string(seconds / 60 % 60) + "m";
  // Takes the seconds within the minute together with their fraction: 61.5 s becomes 1m1.5s.
  return out + fixed(u % 60000000000, 9) + "s";
}

std::string requestLogLine(std::chrono::system_clock::time_point when, std::string_view method,
                           std::string_view host, std::string_view target, unsigned version,
                           std::string_view from, unsigned status, size_t bytes,
                           std::chrono::nanoseconds took, bool colour) {
  // Wraps text in a terminal colour and resets it right after, or returns it unchanged when colour
  // is off.
  auto paint = [colour](const char* code, std::string_view text) {
    return colour ? std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m"
                  : std::string(text);
  };
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  const char* statusColour = status >= 500 ? "31" : status >= 400 ? "33" : status >= 300 ? "36" : "32";
  const char* timeColour = took < std::chrono::milliseconds(500) ? "32"
                           : took < std::chrono::seconds(5)      ? "33"
                                                                 : "31";
  // The version is major times ten plus minor, so 11 prints as HTTP/1.1.
  std::string proto = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  std::string line = stamp;
  line += "\"" + paint("1;35", method) + " " +
          paint("36", "http://" + std::string(host) + std::string(target) + " " + proto) +
          "\" from " + std::string(from) + " - " + paint(statusColour, std::to_string(status)) +
          " " + std::to_string(bytes) + "B in " + paint(timeColour, formatDuration(took));
  return line;
}

// ---------------------------------------------------------------- the server

namespace {

bool stdoutIsTerminal() {
  struct stat st;
  // Tests for a character device, so output sent to a file or a pipe stays free of colour codes.
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

void writeLine(std::string line) {
  line += '\n';
  // The line end is added first, so that line and end go out in one call and another thread's line
  // cannot come between them.
  writeSerialised(STDOUT_FILENO, line);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto address = ep.address();
  std::string host = address.to_string();
  if (address.is_v6()) {
    // The listening socket may take IPv4 clients through IPv6; those are shown in their ordinary
    // IPv4 form. True IPv6 addresses get brackets to keep their colons apart from the port.
    if (address.to_v6().is_v4_mapped()) {
      host = address.to_v6().to_v4().to_string();
    } else {
      host = "[" + host + "]";
    }
  }
  return host + ":" + std::to_string(ep.port());
}

// The HTTP date of now, formatted once a second per thread.
const std::string& httpDate() {
  // Each thread has its own cache, so no lock is needed, and the returned reference stays good
  // until the same thread calls again.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    text = buffer;
    last = now;
  }
  return text;
}

// Threads that wait for the disk on behalf of the event loops; several, so
// that several writes share one journal flush.
net::thread_pool& diskPool() {
  // Created on first use and shared by the sessions of all event loops.
  static net::thread_pool pool(16);
  return pool;
}

// One connection: read a request, answer it, repeat while the client keeps it alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Service& service, bool colour)
      : socket_(std::move(socket)), service_(service), colour_(colour) {}

  void start() {
    // The peer may already be gone; the error code keeps that from throwing, and the log then
    // shows an empty address.
    beast::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    from_ = ec ? "" : formatEndpoint(remote);
    readHeader();
  }

 private:
  void readHeader() {
    // The buffer may already hold the start of the next request, so it is given back only when
    // empty.
    if (buffer_.size() == 0 && buffer_.capacity() > 16384) {
      buffer_.shrink_to_fit();  // an idle connection keeps no large buffer
    }
    // A parser handles a single message, so each request gets a fresh one, and its limits have to
    // be set again.
    parser_.emplace();
    parser_->body_limit(boost::none);  // states have no size limit
    parser_->header_limit(1u << 20);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      // The client left, or the socket itself failed, so nobody is there to answer. Only errors in
      // the HTTP text get a reply.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
        close();
      } else {
        badRequest(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                   : http::status::bad_request);
      }
      return;
    }
    // Timing begins once the header is complete, so idle time on a kept-alive connection does not
    // count.
    started_ = std::chrono::steady_clock::now();
    const auto& request = parser_->get();
    // Refuses a target with a broken escape, and an HTTP/1.1 request whose Host field is missing
    // or repeated.
    if (!routingPath(request.target()) ||
        (request.version() >= 11 && request.count(http::field::host) != 1)) {
      badRequest(http::status::bad_request);
      return;
    }
    if (service_.authEnabled &&
        !authorized(request[http::field::authorization], service_.credentials)) {
      // Refused before its body is read: a stranger cannot make us hold a
      // body of any size.  A body still on its way ends the connection.
      keepAlive_ = request.keep_alive() && parser_->is_done();
      // Must precede release(), which moves the message that request refers to out of the parser.
      remember(request);
      send(handleRequest(service_, parser_->release()));
      return;
    }
    if (request.version() >= 11 && equalFold(request[http::field::expect], "100-continue")) {
      // Answered at once: the client holds the body back until it sees this.
      continue_.emplace(http::status::continue_, request.version());
      // The interim reply is a member because async_write works on it after this function has
      // returned.
      http::async_write(socket_, *continue_,
                        [self = shared_from_this()](beast::error_code wec, size_t) {
                          if (wec) {
                            self->close();
                          } else {
                            self->readBody();
                          }
                        });
      return;
    }
    readBody();
  }

  // What the request log line needs once the request itself is gone.
  void remember(const Request& request) {
    method_ = request.method_string();
    target_ = request.target();
    host_ = request[http::field::host];
    version_ = request.version();
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->onBody(ec);
                     });
  }

  void onBody(beast::error_code ec) {
    if (ec) {
      // The body did not arrive whole: nothing is stored and nothing is answered.
      close();
      return;
    }
    Request request = parser_->release();
    // Copies the log fields before the request is moved into its handler, or onto a disk thread.
    remember(request);
    keepAlive_ = request.keep_alive();
    // Other methods are answered directly on the event loop. An exception there leaves through
    // run() and is caught in handleRequests.
    if (request.method() != http::verb::post) {
      send(handleRequest(service_, std::move(request)));
      return;
    }
    // Storing a state waits for the disk: that wait happens off the event
    // loop, so the other connections of this thread go on meanwhile.
    net::post(diskPool(), [self = shared_from_this(), request = std::move(request)]() mutable {
      std::optional<Response> response;
      // The handler in handleRequests guards only the event loop threads, so a failure on a disk
      // thread has to be caught here; the empty response then tells the loop to close the
      // connection.
      try {
        response = handleRequest(self->service_, std::move(request));
      } catch (const std::exception& e) {
        logError(std::string("serving a request failed: ") + e.what());
      }
      // Session state belongs to the connection's own loop, so the result goes back there before
      // anything is sent.
      net::post(self->socket_.get_executor(),
                [self, response = std::move(response)]() mutable {
                  if (response) {
                    self->send(std::move(*response));
                  } else {
                    self->close();
                  }
                });
    });
  }

  void send(Response response) {
    // Kept as a member because the write continues after this function returns, and onWrite still
    // reads its status and size.
    response_ = std::move(response);
    response_.set(http::field::date, httpDate());
    // Comes before prepare_payload, which completes the header with the length of the body.
    response_.keep_alive(keepAlive_);
    response_.prepare_payload();
    http::async_write(socket_, response_,
                      [self = shared_from_this()](beast::error_code wec, size_t) {
                        self->onWrite(wec);
                      });
  }

  void onWrite(beast::error_code ec) {
    auto took = std::chrono::steady_clock::now() - started_;
    // Logged even when the write failed. The size is that of the body alone, without the header.
    writeLine(requestLogLine(std::chrono::system_clock::now(), method_, host_, target_, version_,
                             from_, response_.result_int(), response_.body().size(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(took), colour_));
    if (ec) {
      close();
      return;
    }
    // True when the reply announced that the connection ends, as it does for a refused request
    // whose body is still on its way.
    if (response_.need_eof()) {
      finish();
      return;
    }
    // Frees the last body, possibly a large state, before the connection waits for its next
    // request.
    response_ = {};
    readHeader();
  }

  void badRequest(http::status status) {
    // The request may not have been understood, so its version is not used; the reply is HTTP/1.1
    // and announces the close. This path goes on to finish() and writes no request log line.
    response_ = Response{status, 11};
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.set(http::field::connection, "close");
    response_.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                       std::string(http::obsolete_reason(status));
    response_.set(http::field::date, httpDate());
    response_.prepare_payload();
    http::async_write(socket_, response_,
                      [self = shared_from_this()](beast::error_code, size_t) { self->finish(); });
  }

  // Ends the connection after a last reply: the sending side first, then
  // whatever the client still sends (a refused body, say) is read and
  // dropped, up to a bound, so that closing with unread data does not
  // reset the connection before the client has read the reply.
  void finish() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drain(0);
  }

  void drain(size_t dropped) {
    constexpr size_t drainLimit = 256 * 1024;
    // Drops what was read ahead. The bytes read below are never committed to the buffer, so it
    // does not grow while draining.
    buffer_.consume(buffer_.size());
    // A client that keeps sending is cut off after 256 KiB.
    if (dropped >= drainLimit) {
      close();
      return;
    }
    socket_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
                              // The usual way out: the client has closed its side, which arrives
                              // as an error.
                              if (ec) {
                                self->close();
                              } else {
                                self->drain(dropped + n);
                              }
                            });
  }

  void close() {
    // Failures do not matter here, as when the client has already disconnected.
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  // Not owned; it refers to the static object in handleRequests, which outlives every session.
  const Service& service_;
  bool colour_;
  // Carried over from one request to the next, since a read may already have taken in part of the
  // following one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<RequestBody>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  Response response_;
  std::chrono::steady_clock::time_point started_;
  std::string from_, method_, target_, host_;
  unsigned version_ = 11;
  // Decided per request before send(), which writes it into the reply.
  bool keepAlive_ = true;
};

// Accepts connections for as long as the process runs, handing each to the
// next serving thread in turn.
class Listener {
 public:
  Listener(tcp::acceptor acceptor, std::vector<std::unique_ptr<net::io_context>>& contexts,
           const Service& service)
      : acceptor_(std::move(acceptor)), contexts_(contexts),
        retry_(acceptor_.get_executor()), service_(service), colour_(stdoutIsTerminal()) {}

  void accept() {
    // Accepting into the chosen context ties the socket to that loop, so its handlers run on that
    // thread. next_ needs no lock because accept() is only called at start-up and then from the
    // first loop.
    net::io_context& target = *contexts_[next_++ % contexts_.size()];
    // Captures a plain pointer, which requires the listener to stay in place as long as its loop
    // runs; handleRequests makes it static for that.
    acceptor_.async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        // Sends small replies at once instead of holding them back to be merged. A failure is
        // ignored, as the connection works without it.
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), service_, colour_)->start();
        accept();
        return;
      }
      // Out of descriptors, say: wait a little rather than spin.
      logError("accept: " + ec.message());
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](beast::error_code) { accept(); });
    });
  }

 private:
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<net::io_context>>& contexts_;
  size_t next_ = 0;
  net::steady_timer retry_;
  const Service& service_;
  bool colour_;
};

// Splits "host:port" as the listen address is written; false with a reason.
bool splitHostPort(const std::string& addr, std::string& host, unsigned short& port,
                   std::string& why) {
  // The last colon separates the port, because a bracketed IPv6 host has colons of its own.
  // ":8080" gives an empty host, which listenOn takes as all interfaces.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    why = "missing port in address";
    return false;
  }
  host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (!host.empty() && host[0] == '[') {
    if (host.back() != ']') {
      why = "missing ']' in address";
      return false;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 address without brackets is refused, since its last part could not be told from a
    // port.
    why = "too many colons in address";
    return false;
  }
  // The tests run in this order so that stoul sees only one to five digits and can neither throw
  // nor overflow. Port 0 is accepted and lets the system choose one.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(portText) > 65535) {
    why = "invalid port";
    return false;
  }
  port = static_cast<unsigned short>(std::stoul(portText));
  return true;
}

// Opens, binds and listens on addr; on failure sets why.
std::optional<tcp::acceptor> listenOn(net::io_context& ioc, const std::string& addr, std::string& why) {
  std::string host;
  unsigned short port = 0;
  if (!splitHostPort(addr, host, port, why)) {
    return std::nullopt;
  }
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // The IPv6 socket is tried first because it can serve IPv4 clients as well; plain IPv4 is the
    // fallback on a system without IPv6.
    candidates = {tcp::endpoint(net::ip::address_v6::any(), port),
                  tcp::endpoint(net::ip::address_v4::any(), port)};
  } else if (auto address = net::ip::make_address(host, ec); !ec) {
    candidates = {tcp::endpoint(address, port)};
  } else {
    tcp::resolver resolver(ioc);
    // Blocks until the name is resolved, which is acceptable because no loop is running yet.
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) {
      why = "lookup " + host + ": " + ec.message();
      return std::nullopt;
    }
    for (const auto& entry : results) {
      candidates.push_back(entry.endpoint());
    }
    // Puts IPv4 addresses first and keeps the resolver's order within each family.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
  }
  for (const auto& endpoint : candidates) {
    // Each candidate gets its own acceptor, and the first that listens is returned. One that fails
    // is closed when it goes out of scope, and why keeps the reason of the last failure.
    tcp::acceptor acceptor(ioc);
    if (acceptor.open(endpoint.protocol(), ec)) {
      why = "socket: " + ec.message();
      continue;
    }
    // Lets a restarted server bind its port while old connections on it are still winding down.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6()) {
      acceptor.set_option(net::ip::v6_only(false), ec);  // all interfaces means IPv4 too
    }
    if (acceptor.bind(endpoint, ec)) {
      why = "bind: " + ec.message();
      continue;
    }
    if (acceptor.listen(net::socket_base::max_listen_connections, ec)) {
      why = "listen: " + ec.message();
      continue;
    }
    return acceptor;
  }
  if (candidates.empty()) {
    why = "no address for " + host;
  }
  return std::nullopt;
}

// Many idle keep-alive clients need many descriptors: take what the hard limit allows.
void raiseDescriptorLimit() {
  struct rlimit limit;
  // A process may raise its soft limit up to the hard one without privileges. If either call
  // fails, the server runs with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One per processor this process may run on, and at least two.
unsigned servingThreads() {
  cpu_set_t set;
  // Used only if the affinity query fails; it may be 0 when the count is unknown, which the
  // minimum below covers.
  unsigned count = std::thread::hardware_concurrency();
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    count = static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(2u, count);
}

}  // namespace

void handleRequests(const Config& config) {
  logDebug("current storage path: " + config.storageDir);
  // Static because sessions and disk threads keep references to it. It must be complete before
  // accept(), since they read it without a lock.
  static Service service;
  service.backend.storageDir = config.storageDir;
  service.authEnabled = config.authEnabled;
  if (config.authEnabled) {
    service.credentials = config.getAuthMap();
  }

  // One event loop per thread: connections stay on their thread, and the
  // loops share nothing that needs a lock.
  unsigned threads = servingThreads();
  static std::vector<std::unique_ptr<net::io_context>> contexts;
  // Keeps run() from returning on a loop that has nothing to do; apart from the first, the loops
  // are idle until they receive a connection.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
  for (unsigned i = 0; i < threads; ++i) {
    // The hint 1 tells the context that a single thread runs it.
    contexts.push_back(std::make_unique<net::io_context>(1));
    busy.push_back(net::make_work_guard(*contexts.back()));
  }
  std::string addr = config.getAddr();
  std::string why;
  auto acceptor = listenOn(*contexts[0], addr, why);
  if (!acceptor) {
    logFatal("listen tcp " + addr + ": " + why);
  }
  static Listener listener(std::move(*acceptor), contexts, service);
  // Only queues the first accept; nothing is handled until the loops run below.
  listener.accept();

  // An exception from a handler leaves run(), so it is logged and the loop entered again.
  // Otherwise one failed request would end the thread and strand its other connections.
  auto serve = [](net::io_context& ioc) {
    while (true) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        // One request could not be served (out of memory, say); its connection is gone.
        logError(std::string("serving a request failed: ") + e.what());
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back(serve, std::ref(*contexts[i]));
  }
  // The calling thread serves the first loop, the one that also accepts connections, so only
  // threads - 1 are started above.
  serve(*contexts[0]);
  for (auto& t : pool) {
    t.join();
  }
  // The work guards keep the loops running, so this is not expected to be reached; if it is, the
  // process exits with status 1 and does not return to the caller.
  logFatal("serving stopped");
}

int mossgateMain() {
  // Comes first, so that a refused configuration is already reported through it.
  installLogger(makeStandardLogger());
  // A vanished reader of the request log must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  Config config;
  // An empty text from loadConfig means success; anything else is the reason not to start, and the
  // process ends before a socket is opened.
  if (std::string refusal = config.loadConfig(".env"); !refusal.empty()) {
    logFatal(refusal);
  }
  handleRequests(config);
}

}  // namespace mossgate

// A connection's life: head, body, the handler on the disk pool, the reply, the request log.
#include "server/session.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <ctime>
#include <memory>

#include "server/ascii.h"
#include "server/logger.h"
#include "server/request_log.h"

namespace mossgate {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

net::thread_pool& diskPool() {
  static net::thread_pool pool(16);
  return pool;
}

namespace {

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto address = ep.address();
  std::string host = address.to_string();
  if (address.is_v6()) {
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

// One connection: read a request, answer it, repeat while the client keeps it alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Service& service, bool colour)
      : socket_(std::move(socket)), service_(service), colour_(colour) {}

  void start() {
    beast::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    from_ = ec ? "" : formatEndpoint(remote);
    readHeader();
  }

 private:
  void readHeader() {
    if (buffer_.size() == 0 && buffer_.capacity() > 16384) {
      buffer_.shrink_to_fit();  // an idle connection keeps no large buffer
    }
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
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
        close();
      } else {
        badRequest(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                   : http::status::bad_request);
      }
      return;
    }
    started_ = std::chrono::steady_clock::now();
    const auto& request = parser_->get();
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
      remember(request);
      send(handleRequest(service_, parser_->release()));
      return;
    }
    if (request.version() >= 11 && equalFold(request[http::field::expect], "100-continue")) {
      // Answered at once: the client holds the body back until it sees this.
      continue_.emplace(http::status::continue_, request.version());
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
    remember(request);
    keepAlive_ = request.keep_alive();
    // The store's calls wait for the disk (or a database): that wait happens
    // off the event loop, so the other connections of this thread go on meanwhile.
    net::post(diskPool(), [self = shared_from_this(), request = std::move(request)]() mutable {
      std::optional<Response> response;
      try {
        response = handleRequest(self->service_, std::move(request));
      } catch (const std::exception& e) {
        logError(std::string("serving a request failed: ") + e.what());
      }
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
    response_ = std::move(response);
    response_.set(http::field::date, httpDate());
    response_.keep_alive(keepAlive_);
    response_.prepare_payload();
    http::async_write(socket_, response_,
                      [self = shared_from_this()](beast::error_code wec, size_t) {
                        self->onWrite(wec);
                      });
  }

  void onWrite(beast::error_code ec) {
    auto took = std::chrono::steady_clock::now() - started_;
    writeRequestLogLine(requestLogLine(std::chrono::system_clock::now(), method_, host_, target_, version_,
                             from_, response_.result_int(), response_.body().size(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(took), colour_));
    if (ec) {
      close();
      return;
    }
    if (response_.need_eof()) {
      finish();
      return;
    }
    response_ = {};
    readHeader();
  }

  void badRequest(http::status status) {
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
    buffer_.consume(buffer_.size());
    if (dropped >= drainLimit) {
      close();
      return;
    }
    socket_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
                              if (ec) {
                                self->close();
                              } else {
                                self->drain(dropped + n);
                              }
                            });
  }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const Service& service_;
  bool colour_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<RequestBody>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  Response response_;
  std::chrono::steady_clock::time_point started_;
  std::string from_, method_, target_, host_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
};

}  // namespace

void serveConnection(tcp::socket socket, const Service& service, bool colour) {
  std::make_shared<Session>(std::move(socket), service, colour)->start();
}

}  // namespace mossgate

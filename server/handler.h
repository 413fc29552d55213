// The request handler of mossgate: authentication, the router and the five routes.
#pragma once

#include <boost/beast/http.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/store.h"

namespace mossgate {

namespace http = boost::beast::http;

// A request body read into a string that never reserves more than a bounded
// amount ahead of the bytes that arrived, whatever Content-Length says.
struct RequestBody : http::string_body {
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec);

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      size_t n = boost::asio::buffer_size(buffers);
      size_t used = body_.size();
      body_.resize(used + n);
      ec = {};
      return boost::asio::buffer_copy(boost::asio::buffer(body_.data() + used, n), buffers);
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Request = http::request<RequestBody>;
using Response = http::response<http::string_body>;

// What every request is served with, fixed before serving starts.
struct Service {
  Store& store;
  bool authEnabled = false;
  std::map<std::string, std::string> credentials;  // user name -> password
};

// The path the router matches for a request target: the percent-decoded
// path, or the raw one where it holds an escape that encoding the decoded
// path would not give back (an encoded "/", say).  nullopt when the target
// has a malformed escape.
std::optional<std::string> routingPath(std::string_view target);

// Whether the Authorization header value carries Basic credentials that
// match the map; the password is compared in constant time.
bool authorized(std::string_view authorization, const std::map<std::string, std::string>& users);

// Serves one complete request: authentication, the Content-Type header,
// the router and the five routes.  Never touches a socket; never throws
// for any request.  Calls the store, so it may block: callers run it on the
// disk pool.
Response handleRequest(const Service& service, Request&& request);

}  // namespace mossgate

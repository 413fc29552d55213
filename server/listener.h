// The listening side of mossgate: the listen address, the acceptor and the serving threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/errors.h"
#include "server/handler.h"

namespace mossgate {

// Splits "host:port" as the listen address is written ("[v6]:port" too);
// InvalidError naming the fault otherwise.
Error splitHostPort(const std::string& addr, std::string& host, unsigned short& port);

// Opens, binds and listens on addr (a host name is looked up, IPv4 first;
// an empty host means every interface).  On failure acceptor is untouched
// and the error says which step failed.
Error listenOn(boost::asio::io_context& ioc, const std::string& addr,
               std::optional<boost::asio::ip::tcp::acceptor>& acceptor);

// Accepts connections for as long as the process runs, handing each to the
// next serving thread in turn.  contexts and service outlive it.
class Listener {
 public:
  Listener(boost::asio::ip::tcp::acceptor acceptor,
           std::vector<std::unique_ptr<boost::asio::io_context>>& contexts, const Service& service);

  // Starts accepting; returns at once.
  void accept();

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<boost::asio::io_context>>& contexts_;
  size_t next_ = 0;                   // the context of the next connection, modulo their count
  boost::asio::steady_timer retry_;   // the pause after a failed accept
  const Service& service_;
  bool colour_;                       // standard output is a terminal
};

// Many idle keep-alive clients need many descriptors: takes what the hard limit allows.
void raiseDescriptorLimit();

// One per processor this process may run on, and at least two.
unsigned servingThreads();

}  // namespace mossgate

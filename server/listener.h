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
#include "server/session.h"

namespace mossgate {

// Splits "host:port" as the listen address is written ("[v6]:port" too);
// InvalidError naming the fault otherwise.
Error splitHostPort(const std::string &addr, std::string &host, unsigned short &port);

// Opens, binds and listens on addr (a host name is looked up, IPv4 first;
// an empty host means every interface).  On failure acceptor is untouched
// and the error says which step failed.
Error listenOn(boost::asio::io_context &ioc, const std::string &addr,
               std::optional<boost::asio::ip::tcp::acceptor> &acceptor);

// Accepts connections for as long as the process runs, handing each to the
// next serving thread in turn.  contexts, service and settings outlive it.
//
// When descriptors run out, the connections it has keep being served: a
// spare descriptor kept for the purpose takes the waiting connection, which
// gets 503 and is closed; every serving thread closes some of its idle
// keep-alive connections; accepting resumes after a pause that grows while
// descriptors stay short (never a busy loop).
class Listener {
public:
    Listener(boost::asio::ip::tcp::acceptor acceptor,
             std::vector<std::unique_ptr<boost::asio::io_context>> &contexts,
             const Service &service, const ConnectionSettings &settings);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Starts accepting; returns at once.
    void accept();

private:
    void shortOfDescriptors();

    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::unique_ptr<boost::asio::io_context>> &contexts_;
    size_t next_ = 0;                     // the context of the next connection, modulo their count
    boost::asio::steady_timer retry_;     // the pause after a failed accept
    std::chrono::milliseconds pause_{0};  // its length; 0 while accepting succeeds
    const Service &service_;
    const ConnectionSettings &settings_;
    int spare_ = -1;  // the descriptor kept for a 503 when none is left
};

// Many idle keep-alive clients need many descriptors: takes what the hard limit allows.
void raiseDescriptorLimit();

// One per processor this process may run on, and at least two.
unsigned servingThreads();

}  // namespace mossgate

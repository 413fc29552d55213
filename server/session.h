// One client connection of mossgate: read a request, answer it, repeat while it stays alive.
//
// A connection reads a request head within the header deadline, its body
// in pieces (each piece within the body deadline) straight into the
// store's writer, answers, and waits for the next request within the idle
// deadline; a GET's state goes out in pieces from the store's reader.  The
// store's calls run on the disk pool.  A connection that misses a deadline
// is closed without a reply.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>

#include "server/handler.h"

namespace mossgate {

// The deadlines and presentation of every connection, fixed before serving starts.
struct ConnectionSettings {
    std::chrono::milliseconds headerTimeout{30000};  // a head, from its first byte (or the accept)
    std::chrono::milliseconds bodyTimeout{60000};    // each piece of a body, read or written
    std::chrono::milliseconds idleTimeout{120000};   // between requests of a keep-alive connection
    bool colour = false;                             // the request log is coloured for a terminal
    boost::asio::ssl::context *tls = nullptr;        // serve HTTPS with it; null: plain HTTP
};

// The largest request head (request line and fields) taken; a larger one gets 431.
constexpr size_t maxHeadBytes = 64 * 1024;

// Threads that make the store's blocking calls on behalf of the event
// loops; several, so that several writes share one journal flush.
boost::asio::thread_pool &diskPool();

// Serves the connection on socket's executor until either side ends it.
// service and settings outlive every connection.
void serveConnection(boost::asio::ip::tcp::socket socket, const Service &service,
                     const ConnectionSettings &settings);

// Closes up to most of the connections of the calling event-loop thread
// that wait for their next request, the longest waiting first; returns how
// many it closed.  Used when descriptors run out.
size_t closeIdleConnections(size_t most);

}  // namespace mossgate

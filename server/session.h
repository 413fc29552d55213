// One client connection of mossgate: read a request, answer it, repeat while it stays alive.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/handler.h"

namespace mossgate {

// Threads that make the store's blocking calls on behalf of the event
// loops; several, so that several writes share one journal flush.
boost::asio::thread_pool& diskPool();

// Serves the connection on socket's executor until either side ends it.
// service outlives every connection.  With colour set the request log
// lines are coloured for a terminal.
void serveConnection(boost::asio::ip::tcp::socket socket, const Service& service, bool colour);

}  // namespace mossgate

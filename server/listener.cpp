// The listen address, the acceptor that hands connections to the serving threads, thread counts.
#include "server/listener.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio.hpp>
#include <thread>

#include "server/logger.h"

namespace mossgate {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Members are built in the order of their declaration, so acceptor_ already holds the moved
// acceptor when retry_ takes its executor. spare_ is -1 when /dev/null does not open;
// shortOfDescriptors then skips the 503.
Listener::Listener(tcp::acceptor acceptor, std::vector<std::unique_ptr<net::io_context>> &contexts,
                   const Service &service, const ConnectionSettings &settings)
    : acceptor_(std::move(acceptor)), contexts_(contexts), retry_(acceptor_.get_executor()),
      service_(service), settings_(settings), spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC))
{}

Listener::~Listener()
{
    if (spare_ >= 0) {
        ::close(spare_);
    }
}

void Listener::accept()
{
    // Failed accepts advance next_ too. With three contexts the order is 0, 1, 2, 0; contexts_
    // must not be empty, as the modulo would divide by zero. The new socket belongs to target,
    // while the handler runs on the acceptor's executor.
    net::io_context &target = *contexts_[next_++ % contexts_.size()];
    acceptor_.async_accept(target, [this](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) {
            // Back to 0, so that the next shortage starts at 10 ms again and logs its warning.
            pause_ = std::chrono::milliseconds(0);
            socket.set_option(tcp::no_delay(true), ec);
            serveConnection(std::move(socket), service_, settings_);
            accept();
            return;
        }
        if (ec.value() == EMFILE || ec.value() == ENFILE) {
            shortOfDescriptors();
        } else {
            logError("accept: " + ec.message());
            pause_ = std::chrono::milliseconds(50);
        }
        // The next accept starts either after a success or from this timer, so only one is pending
        // at a time.
        retry_.expires_after(pause_);
        retry_.async_wait([this](boost::system::error_code) { accept(); });
    });
}

void Listener::shortOfDescriptors()
{
    bool first = pause_.count() == 0;
    // The pauses run 10, 20, 40 and so on to 640, then stay at 1000 ms while accepts keep failing.
    pause_ = first ? std::chrono::milliseconds(10)
                   : std::min(pause_ * 2, std::chrono::milliseconds(1000));
    if (first) {
        logWarning("accept: out of descriptors; closing idle connections");
    }
    // The client at the head of the queue hears why, through the spare descriptor.
    if (spare_ >= 0) {
        ::close(spare_);
        // The close has freed one descriptor for accept4. The accepted connection must be closed
        // before /dev/null is opened again, or the spare could not be taken back.
        spare_ = -1;
        int fd =
            ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            // Content-Length counts the 23 characters of "503 Service Unavailable" and has to
            // change with that text.
            static constexpr std::string_view busy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: 23\r\nRetry-After: 1\r\nConnection: close\r\n\r\n503 Service "
                "Unavailable";
            // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE. The socket
            // is non-blocking, so the send cannot hold up accepting.
            ssize_t ignored = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
            (void)ignored;
            ::close(fd);
        }
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // Idle keep-alive connections go first; each thread closes its own.
    constexpr size_t perThread = 16;
    for (auto &context : contexts_) {
        net::post(*context, [] { closeIdleConnections(perThread); });
    }
}

Error splitHostPort(const std::string &addr, std::string &host, unsigned short &port)
{
    // The last colon splits off the port: "[::1]:8080" gives "::1" and 8080, ":8080" an empty
    // host. "::1:8080" leaves "::1" without brackets and is refused below.
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
        return InvalidError{"missing port in address"};
    }
    std::string name = addr.substr(0, colon);
    std::string portText = addr.substr(colon + 1);
    if (!name.empty() && name[0] == '[') {
        if (name.back() != ']') {
            return InvalidError{"missing ']' in address"};
        }
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
        return InvalidError{"too many colons in address"};
    }
    // stoul runs only on one to five digits, so it cannot throw. "65536" fails the last test; "0"
    // passes.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(portText) > 65535) {
        return InvalidError{"invalid port"};
    }
    // host and port are written only here, so a refused address leaves them as they were.
    host = std::move(name);
    port = static_cast<unsigned short>(std::stoul(portText));
    return {};
}

Error listenOn(net::io_context &ioc, const std::string &addr, std::optional<tcp::acceptor> &out)
{
    std::string host;
    unsigned short port = 0;
    if (Error e = splitHostPort(addr, host, port); failed(e)) {
        return e;
    }
    boost::system::error_code ec;
    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
        // The IPv6 address comes first because, with v6_only turned off below, it takes IPv4
        // connections too; the IPv4 one is tried if that fails.
        candidates = {tcp::endpoint(net::ip::address_v6::any(), port),
                      tcp::endpoint(net::ip::address_v4::any(), port)};
    } else if (auto address = net::ip::make_address(host, ec); !ec) {
        candidates = {tcp::endpoint(address, port)};
    } else {
        tcp::resolver resolver(ioc);
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec) {
            return InvalidError{"lookup " + host + ": " + ec.message()};
        }
        for (const auto &entry : results) {
            candidates.push_back(entry.endpoint());
        }
        // The partition is stable, so the resolver's order is kept within each family.
        std::stable_partition(candidates.begin(), candidates.end(),
                              [](const tcp::endpoint &e) { return e.address().is_v4(); });
    }
    Error last = InvalidError{"no address for " + host};
    for (const auto &endpoint : candidates) {
        tcp::acceptor acceptor(ioc);
        if (acceptor.open(endpoint.protocol(), ec)) {
            last = FileError{"socket", "", ec.value()};
            continue;
        }
        // Both options are set before bind, where they take effect.
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (endpoint.address().is_v6()) {
            acceptor.set_option(net::ip::v6_only(false), ec);  // all interfaces means IPv4 too
        }
        if (acceptor.bind(endpoint, ec)) {
            last = FileError{"bind", "", ec.value()};
            continue;
        }
        if (acceptor.listen(net::socket_base::max_listen_connections, ec)) {
            last = FileError{"listen", "", ec.value()};
            continue;
        }
        // The first endpoint that listens wins. The acceptors of failed candidates close as they
        // leave scope, and if all fail the error of the last one is returned.
        out.emplace(std::move(acceptor));
        return {};
    }
    return last;
}

void raiseDescriptorLimit()
{
    struct rlimit limit;
    // A process may raise its soft limit up to the hard one without privileges. If setrlimit
    // fails, the old limit stays in force.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

unsigned servingThreads()
{
    cpu_set_t set;
    unsigned count = std::thread::hardware_concurrency();
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        // The affinity mask replaces the hardware count, so a process pinned to six processors
        // gets six threads and one pinned to a single processor gets two. hardware_concurrency may
        // return 0, which the minimum covers as well.
        count = static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(2u, count);
}

}  // namespace mossgate

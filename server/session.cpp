// A connection's life: head, body pieces, the routes on the disk pool, the reply, the request log.
#include "server/session.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <list>
#include <vector>
#include <memory>

#include "lib/ascii.h"
#include "server/block_pool.h"
#include "server/lock_document.h"
#include "server/logger.h"
#include "server/request_log.h"

namespace mossgate {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

net::thread_pool &diskPool()
{
    static net::thread_pool pool(16);
    return pool;
}

namespace {

// The size of the buffer a connection moves body pieces through.
constexpr size_t pieceBytes = 64 * 1024;

// Piece buffers kept by each thread for its next requests: taking a fresh
// 64 KiB buffer per request and handing it back would make every request
// fault pages in and the allocator trim them again, which serialises the
// threads on the process's memory map.
using PiecePool = BlockPool<pieceBytes, 16>;
using Piece = PooledBlock<PiecePool>;

// What a connection reads at once while no request is on its way: enough
// for a usual request head.  Between requests the read buffer goes back to
// its thread's pool; a larger head grows it from the heap.
constexpr size_t readBytes = 4096;
using ReadPool = BlockPool<readBytes, 32>;
using ReadBuffer = beast::basic_flat_buffer<PoolAllocator<char, ReadPool>>;

// What a connection drops, at most, of a refused request's rest before it closes.
constexpr size_t drainLimit = 4u << 20;

// ---------------------------------------------------------------- idle connections

// A connection that can be told to close while it waits for its next request.
struct IdleConnection {
    void *connection = nullptr;
    void (*close)(void *connection) = nullptr;
};

// The connections of one event-loop thread that wait for their next
// request, the longest waiting first.  Nodes are recycled through a spare
// list, so waiting allocates nothing once a thread has warmed up.
class IdleList {
public:
    using Place = std::list<IdleConnection>::iterator;

    Place add(IdleConnection connection)
    {
        if (spare_.empty()) {
            spare_.emplace_back();
        }
        waiting_.splice(waiting_.end(), spare_, spare_.begin());
        Place place = std::prev(waiting_.end());
        *place = connection;
        return place;
    }

    void remove(Place place) { spare_.splice(spare_.end(), waiting_, place); }

    // The longest waiting connection, taken off the list; nullopt when none waits.
    std::optional<IdleConnection> takeOldest()
    {
        if (waiting_.empty()) {
            return std::nullopt;
        }
        IdleConnection oldest = waiting_.front();
        remove(waiting_.begin());
        return oldest;
    }

private:
    std::list<IdleConnection> waiting_;
    std::list<IdleConnection> spare_;
};

IdleList &idleConnections()
{
    thread_local IdleList list;
    return list;
}

std::string formatEndpoint(const tcp::endpoint &ep)
{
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
const std::string &httpDate()
{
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

// Whether the request's Transfer-Encoding is one this server reads: none,
// or exactly "chunked" as the only coding and without Content-Length.  On
// false, status is 501 for a coding nobody knows, else 400.
bool framingAccepted(const RequestHead &head, http::status &status)
{
    if (head.count(http::field::transfer_encoding) == 0) {
        return true;
    }
    static constexpr std::string_view known[] = {"chunked",  "compress",   "deflate", "gzip",
                                                 "identity", "x-compress", "x-gzip"};
    size_t codings = 0;
    bool chunkedOnly = true;
    bool unknown = false;
    auto range = head.equal_range(http::field::transfer_encoding);
    for (auto field = range.first; field != range.second; ++field) {
        for (auto coding : http::token_list{field->value()}) {
            std::string_view name(coding.data(), coding.size());
            ++codings;
            chunkedOnly = chunkedOnly && vesk_ascii_equal_fold(name, "chunked");
            bool isKnown = false;
            for (auto k : known)
                isKnown = isKnown || vesk_ascii_equal_fold(name, k);
            unknown = unknown || !isKnown;
        }
    }
    if (codings == 1 && chunkedOnly && head.count(http::field::content_length) == 0) {
        return true;
    }
    status = unknown ? http::status::not_implemented : http::status::bad_request;
    return false;
}

// ---------------------------------------------------------------- deadlines

using Clock = std::chrono::steady_clock;

// A connection with a deadline for the read or write it waits for.
class Deadlined {
public:
    static constexpr Clock::time_point never = Clock::time_point::max();

    Clock::time_point deadline = never;

    // The deadline has passed: end the connection.
    virtual void expire() = 0;

protected:
    ~Deadlined() = default;
};

// Ends the connections of one event-loop thread whose deadline has passed,
// looking at them every so often.  A read or write only stores a time, so
// a request costs no timer at all; a deadline is met late by at most one
// period.  The sweep lives while its thread has connections.
class DeadlineSweep : public std::enable_shared_from_this<DeadlineSweep> {
public:
    DeadlineSweep(const net::any_io_executor &executor, std::chrono::milliseconds period)
        : timer_(executor), period_(period)
    {}

    // Watches connection, which runs on executor, the calling thread's.
    static void watch(const std::shared_ptr<Deadlined> &connection,
                      const net::any_io_executor &executor, std::chrono::milliseconds period)
    {
        thread_local std::weak_ptr<DeadlineSweep> current;
        std::shared_ptr<DeadlineSweep> sweep = current.lock();
        if (!sweep) {
            sweep = std::make_shared<DeadlineSweep>(executor, period);
            current = sweep;
            sweep->schedule();
        }
        sweep->watched_.push_back(connection);
    }

private:
    void schedule()
    {
        timer_.expires_after(period_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) {
                self->sweep();
            }
        });
    }

    void sweep()
    {
        Clock::time_point now = Clock::now();
        size_t kept = 0;
        for (size_t i = 0; i < watched_.size(); ++i) {
            std::shared_ptr<Deadlined> connection = watched_[i].lock();
            if (!connection) {
                continue;  // gone
            }
            if (connection->deadline <= now) {
                connection->deadline = Deadlined::never;
                connection->expire();
            }
            if (kept != i) {
                watched_[kept] = std::move(watched_[i]);
            }
            ++kept;
        }
        watched_.resize(kept);
        if (!watched_.empty()) {
            schedule();
        }
    }

    net::steady_timer timer_;
    std::chrono::milliseconds period_;
    std::vector<std::weak_ptr<Deadlined>> watched_;
};

// How often a thread looks for missed deadlines: an eighth of the shortest
// one, so that none is met more than an eighth late.
std::chrono::milliseconds sweepPeriod(const ConnectionSettings &settings)
{
    auto shortest = std::min({settings.headerTimeout, settings.bodyTimeout, settings.idleTimeout});
    return std::clamp(shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

// Runs work on the disk pool (in place when inPlace is set) and then
// done(result) on the connection's executor; a work that throws (out of
// memory, say) gives nullopt.
template <class Executor, class Work, class Done>
void offLoop(const Executor &executor, Work work, Done done, bool inPlace = false)
{
    if (inPlace) {
        std::optional<decltype(work())> result;
        try {
            result.emplace(work());
        } catch (const std::exception &e) {
            logError(std::string("serving a request failed: ") + e.what());
        }
        done(std::move(result));
        return;
    }
    net::post(diskPool(), [executor, work = std::move(work), done = std::move(done)]() mutable {
        std::optional<decltype(work())> result;
        try {
            result.emplace(work());
        } catch (const std::exception &e) {
            logError(std::string("serving a request failed: ") + e.what());
        }
        net::post(executor, [done = std::move(done), result = std::move(result)]() mutable {
            done(std::move(result));
        });
    });
}

// Drops a writer or reader on the disk pool: its clean-up may touch the disk.
template <class T>
void dropOffLoop(std::unique_ptr<T> &object)
{
    if (object) {
        net::post(diskPool(), [doomed = std::shared_ptr<T>(std::move(object))] {});
    }
}

template <class Stream>
class Session final : public Deadlined, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream stream, const Service &service, const ConnectionSettings &settings)
        : stream_(std::move(stream)), service_(service), settings_(settings)
    {}

    ~Session()
    {
        leaveIdle();
        dropOffLoop(writer_);
        dropOffLoop(reader_);
    }

    void start()
    {
        beast::error_code ec;
        auto remote = socket().remote_endpoint(ec);
        from_ = ec ? "" : formatEndpoint(remote);
        DeadlineSweep::watch(self(), stream_.get_executor(), sweepPeriod(settings_));
        if constexpr (tls) {
            arm(settings_.headerTimeout);
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code hec) {
                                        self->disarm();
                                        if (hec) {
                                            self->close();
                                        } else {
                                            self->awaitRequest(self->settings_.headerTimeout);
                                        }
                                    });
        } else {
            awaitRequest(settings_.headerTimeout);
        }
    }

    // Closes the connection while it waits for its next request; it is off the idle list already.
    static void closeIdle(void *session)
    {
        auto *self = static_cast<Session *>(session);
        self->idle_.reset();
        self->close();
    }

private:
    static constexpr bool tls = !std::is_same_v<Stream, tcp::socket>;

    tcp::socket &socket() { return beast::get_lowest_layer(stream_); }
    auto self() { return this->shared_from_this(); }

    // The read or write about to start must end within timeout, else the
    // connection is closed; disarm() as it completes.
    void arm(std::chrono::milliseconds timeout) { deadline = Clock::now() + timeout; }
    void disarm() { deadline = never; }

    void expire() override { close(); }

    void leaveIdle()
    {
        if (idle_) {
            idleConnections().remove(*idle_);
            idle_.reset();
        }
    }

    // Waits up to wait for the first bytes of the next request, holding no
    // buffer, parser or piece meanwhile, then reads its head.
    void awaitRequest(std::chrono::milliseconds wait)
    {
        if (buffer_.size() > 0) {
            readHeader();  // pipelined: the next request is here already
            return;
        }
        piece_.reset();
        parser_.reset();
        buffer_.shrink_to_fit();  // empty: back to the thread's pool
        idle_ = idleConnections().add(IdleConnection{this, &Session::closeIdle});
        arm(wait);
        if constexpr (tls) {
            // The TLS layer may hold decrypted bytes already, which the
            // socket's readiness would not show: read through it.
            stream_.async_read_some(buffer_.prepare(readBytes),
                                    [self = self()](beast::error_code ec, size_t n) {
                                        self->disarm();
                                        self->leaveIdle();
                                        if (ec) {
                                            self->close();
                                            return;
                                        }
                                        self->buffer_.commit(n);
                                        self->readHeader();
                                    });
        } else {
            awaitReadable();
        }
    }

    // Waits for the socket to turn readable, and only then takes a buffer.
    void awaitReadable()
    {
        socket().async_wait(tcp::socket::wait_read,
                            [self = self()](beast::error_code ec) { self->onReadable(ec); });
    }

    void onReadable(beast::error_code ec)
    {
        ssize_t n = -1;
        if (!ec) {
            auto space = buffer_.prepare(readBytes);
            n = ::recv(socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                buffer_.shrink_to_fit();
                awaitReadable();  // woken for nothing: still idle, same deadline
                return;
            }
        }
        disarm();
        leaveIdle();
        if (n <= 0) {
            close();  // gone, broken, closed as idle or too late
            return;
        }
        buffer_.commit(static_cast<size_t>(n));
        readHeader();
    }

    void readHeader()
    {
        parser_.emplace();
        parser_->body_limit(boost::none);  // limits are the routes' business
        parser_->header_limit(maxHeadBytes);
        arm(settings_.headerTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = self()](beast::error_code ec, size_t) {
                                    self->disarm();
                                    self->onHeader(ec);
                                });
    }

    void onHeader(beast::error_code ec)
    {
        started_ = std::chrono::steady_clock::now();
        if (ec) {
            if (ec == http::error::header_limit) {
                badRequest(http::status::request_header_fields_too_large);
            } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
                       ec.category() !=
                           http::make_error_code(http::error::end_of_stream).category()) {
                close();  // gone, too slow, or broken: nobody to answer
            } else {
                badRequest(http::status::bad_request);
            }
            return;
        }
        const RequestHead &head = parser_->get().base();
        remember(head);
        http::status framing = http::status::ok;
        if (!routingPath(head.target()) ||
            (head.version() >= 11 && head.count(http::field::host) != 1)) {
            badRequest(http::status::bad_request);
            return;
        }
        if (!framingAccepted(head, framing)) {
            // Read any other way, its body would be taken for the next request.
            badRequest(framing);
            return;
        }
        route_ = routeRequest(service_, head);
        if (route_.op == Route::Op::refuse && route_.beforeBody) {
            // A body still on its way ends the connection.
            keepAlive_ = parser_->get().keep_alive() && parser_->is_done();
            send(std::move(*route_.refusal));
            return;
        }
        if (head.version() >= 11 && vesk_ascii_equal_fold(head[http::field::expect], "100-continue") &&
            !parser_->is_done()) {
            // Answered at once: the client holds the body back until it sees this.
            continue_.emplace(http::status::continue_, head.version());
            arm(settings_.bodyTimeout);
            http::async_write(stream_, *continue_, [self = self()](beast::error_code wec, size_t) {
                self->disarm();
                self->continue_.reset();
                if (wec) {
                    self->close();
                } else {
                    self->startBody();
                }
            });
            return;
        }
        startBody();
    }

    // What the request log line needs once the request itself is gone.
    void remember(const RequestHead &head)
    {
        method_ = head.method_string();
        target_ = head.target();
        host_ = head[http::field::host];
        version_ = head.version();
    }

    void startBody()
    {
        bodyBytes_ = 0;
        body_.clear();
        failure_ = {};
        echo_ = true;
        if (route_.op != Route::Op::post) {
            readPiece(0);
            return;
        }
        offLoop(
            stream_.get_executor(),
            [self = self()] {
                return beginUpdate(self->service_, self->parser_->get().base(), self->route_.id,
                                   self->writer_);
            },
            [self = self()](std::optional<std::optional<Response>> refused) {
                if (!refused) {
                    self->close();
                } else if (*refused) {
                    // No writer: the body is read and dropped, then the refusal sent.
                    self->route_ = Route{};
                    self->route_.refusal = std::move(**refused);
                    self->readPiece(0);
                } else {
                    self->readPiece(0);
                }
            },
            service_.store.quickCalls());
    }

    // Reads body bytes into the piece buffer behind the filled ones, each
    // read within the body deadline, until the piece is full or the body ends.
    void readPiece(size_t filled)
    {
        if (parser_->is_done()) {
            onPiece(filled);
            return;
        }
        if (!piece_) {
            piece_ = takeBlock<PiecePool>();
        }
        auto &body = parser_->get().body();
        body.data = piece_.get() + filled;
        body.size = pieceBytes - filled;
        arm(settings_.bodyTimeout);
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = self()](beast::error_code ec, size_t) {
                                  self->disarm();
                                  if (ec == http::error::need_buffer) {
                                      ec = {};
                                  }
                                  if (ec) {
                                      // The body did not arrive whole: nothing is stored, nothing answered.
                                      self->close();
                                      return;
                                  }
                                  size_t now = pieceBytes - self->parser_->get().body().size;
                                  if (now < pieceBytes && !self->parser_->is_done()) {
                                      self->readPiece(now);
                                  } else {
                                      self->onPiece(now);
                                  }
                              });
    }

    // A piece of the body (possibly empty, at its end) is in the piece buffer.
    void onPiece(size_t n)
    {
        std::string_view piece(piece_ ? piece_.get() : "", n);
        bodyBytes_ += n;
        bool done = parser_->is_done();
        switch (route_.op) {
        case Route::Op::post:
            if (service_.maxBodyBytes && bodyBytes_ > *service_.maxBodyBytes) {
                refuseTooLarge();
                return;
            }
            if (echo_ && bodyBytes_ <= maxEchoBytes) {
                body_.append(piece);
            } else {
                echo_ = false;
                body_.clear();
            }
            if (done) {
                lastPiece_ = n;  // appended with the commit, in one trip to the disk pool
                onBody();
                return;
            }
            // Appends stay off the event loop even for local files: a large
            // body's writes can wait for the page cache to drain.
            offLoop(
                stream_.get_executor(),
                [self = self(), piece] {
                    if (!failed(self->failure_)) {
                        self->failure_ = self->writer_->append(piece);
                    }
                    return true;
                },
                [self = self()](std::optional<bool> ok) {
                    if (!ok) {
                        self->close();
                    } else {
                        self->readPiece(0);
                    }
                });
            return;
        case Route::Op::lock:
        case Route::Op::unlock:
            if (bodyBytes_ > maxLockDocumentBytes) {
                refuseTooLarge();
                return;
            }
            body_.append(piece);
            break;
        default: break;  // a body nobody reads
        }
        if (done) {
            onBody();
        } else {
            readPiece(0);
        }
    }

    // A body grew past its limit while it arrived: 413, and the connection
    // ends (the rest of the body is not read as a request).
    void refuseTooLarge()
    {
        dropOffLoop(writer_);
        keepAlive_ = false;
        send(tooLarge(version_));
    }

    // The whole request is in: serve it.
    void onBody()
    {
        keepAlive_ = parser_->get().keep_alive();
        if (route_.op == Route::Op::refuse) {
            send(std::move(*route_.refusal));
            return;
        }
        auto onLoop = [self = self()](std::optional<Response> response,
                                      std::unique_ptr<StateReader> reader) {
            if (!response) {
                self->serveOffLoop();
                return;
            }
            self->reader_ = std::move(reader);
            self->answer(self->withFirstPiece(std::move(*response)));
        };
        if (!serveOnLoop(service_, parser_->get().base(), route_, body_, stream_.get_executor(),
                         std::move(onLoop))) {
            serveOffLoop();
        }
    }

    void serveOffLoop()
    {
        offLoop(
            stream_.get_executor(), [self = self()] { return self->serve(); },
            [self = self()](std::optional<Response> response) { self->answer(std::move(response)); },
            route_.op != Route::Op::post && service_.store.quickCalls());
    }

    void answer(std::optional<Response> response)
    {
        if (!response) {
            close();
        } else if (reader_) {
            sendState(std::move(*response));
        } else {
            send(std::move(*response));
        }
    }

    // A GET's reply with the first piece of its state read (in place on the
    // loop for a reader that holds the state in memory).
    Response withFirstPiece(Response res)
    {
        if (reader_) {
            if (Error e = readStatePiece(); failed(e)) {
                reader_.reset();
                logWarning("Can not Access File: " + errorText(e));
                Response failure{http::status::internal_server_error, res.version()};
                failure.set(http::field::content_type, "application/json");
                failure.body() = "Internal Server Error";
                return failure;
            }
        }
        return res;
    }

    // The route, on the disk pool (in place for a quick store, but for a
    // POST, whose commit flushes).  A GET's first piece is read here too.
    Response serve()
    {
        const RequestHead &head = parser_->get().base();
        switch (route_.op) {
        case Route::Op::get: return withFirstPiece(getTfstate(service_, head, route_.id, reader_));
        case Route::Op::post: {
            if (!failed(failure_)) {
                failure_ =
                    writer_->append(std::string_view(piece_ ? piece_.get() : "", lastPiece_));
            }
            Response res =
                finishUpdate(head, *writer_, failure_, echo_ ? std::move(body_) : std::string());
            writer_.reset();
            return res;
        }
        case Route::Op::purge: return purgeTfstate(service_, head, route_.id);
        case Route::Op::lock: return lockTfstate(service_, head, route_.id, body_);
        case Route::Op::unlock: return unlockTfstate(service_, head, route_.id, body_);
        case Route::Op::refuse: break;
        }
        return std::move(*route_.refusal);
    }

    // Reads the next piece of the state into the piece buffer (on the disk pool).
    Error readStatePiece()
    {
        if (!piece_) {
            piece_ = takeBlock<PiecePool>();
        }
        pieceFilled_ = 0;
        uint64_t left = reader_->size() - stateSent_;
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, pieceBytes));
        while (pieceFilled_ < want) {
            size_t got = 0;
            if (Error e = reader_->read(
                    std::span<char>(piece_.get() + pieceFilled_, want - pieceFilled_), got);
                failed(e)) {
                return e;
            }
            pieceFilled_ += got;
        }
        return {};
    }

    void send(Response response)
    {
        response_ = std::move(response);
        response_.set(http::field::date, httpDate());
        response_.keep_alive(keepAlive_);
        response_.prepare_payload();
        replyBytes_ = response_.body().size();
        arm(settings_.bodyTimeout);
        http::async_write(stream_, response_, [self = self()](beast::error_code ec, size_t) {
            self->disarm();
            self->onReplied(ec);
        });
    }

    // Sends a GET's 200: the head of response with the state's length, then
    // the state piece by piece (the first one already read).
    void sendState(Response response)
    {
        streamed_.emplace(response.result(), response.version());
        streamed_->base() = std::move(response.base());
        streamed_->set(http::field::date, httpDate());
        streamed_->content_length(reader_->size());
        streamed_->keep_alive(keepAlive_);
        replyBytes_ = reader_->size();
        stateSent_ = 0;
        serializer_.emplace(*streamed_);
        writeStatePiece();
    }

    void writeStatePiece()
    {
        auto &body = streamed_->body();
        body.data = pieceFilled_ > 0 ? piece_.get() : nullptr;
        body.size = pieceFilled_;
        stateSent_ += pieceFilled_;
        body.more = stateSent_ < reader_->size();
        arm(settings_.bodyTimeout);
        http::async_write(stream_, *serializer_, [self = self()](beast::error_code ec, size_t) {
            self->disarm();
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (ec || self->serializer_->is_done()) {
                self->onReplied(ec);
                return;
            }
            offLoop(
                self->stream_.get_executor(), [self] { return self->readStatePiece(); },
                [self](std::optional<Error> e) {
                    if (!e || failed(*e)) {
                        // The head is out: all that is left is to cut the reply short.
                        if (e)
                            logWarning("Can not Access File: " + errorText(*e));
                        self->close();
                        return;
                    }
                    self->writeStatePiece();
                },
                self->service_.store.quickCalls() || self->reader_->inMemory());
        });
    }

    void onReplied(beast::error_code ec)
    {
        unsigned status = streamed_ ? streamed_->result_int() : response_.result_int();
        bool needEof = streamed_ ? streamed_->need_eof() : response_.need_eof();
        auto took = std::chrono::steady_clock::now() - started_;
        writeRequestLogLine(requestLogLine(
            std::chrono::system_clock::now(), method_, tls ? "https" : "http", host_, target_,
            version_, from_, status, replyBytes_,
            std::chrono::duration_cast<std::chrono::nanoseconds>(took), settings_.colour));
        serializer_.reset();
        streamed_.reset();
        if (service_.store.quickCalls() || (reader_ && reader_->inMemory())) {
            reader_.reset();
        } else {
            dropOffLoop(reader_);
        }
        response_ = {};
        body_ = std::string();
        if (ec) {
            close();
            return;
        }
        if (needEof) {
            finish();
            return;
        }
        awaitRequest(settings_.idleTimeout);
    }

    // A reply to a request that could not be read; the connection ends after it.
    void badRequest(http::status status)
    {
        response_ = Response{status, 11};
        response_.set(http::field::content_type, "text/plain; charset=utf-8");
        response_.set(http::field::connection, "close");
        response_.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                           std::string(http::obsolete_reason(status));
        response_.set(http::field::date, httpDate());
        response_.prepare_payload();
        arm(settings_.bodyTimeout);
        http::async_write(stream_, response_, [self = self()](beast::error_code, size_t) {
            self->disarm();
            self->finish();
        });
    }

    // Ends the connection after a last reply: the sending side first, then
    // whatever the client still sends (a refused body, say) is read and
    // dropped, up to a bound, so that closing with unread data does not
    // reset the connection before the client has read the reply.
    void finish()
    {
        if constexpr (tls) {
            arm(settings_.bodyTimeout);
            stream_.async_shutdown([self = self()](beast::error_code) {
                self->disarm();
                self->close();
            });
        } else {
            beast::error_code ignored;
            socket().shutdown(tcp::socket::shutdown_send, ignored);
            drain(0);
        }
    }

    void drain(size_t dropped)
    {
        buffer_.consume(buffer_.size());
        if (dropped >= drainLimit) {
            close();
            return;
        }
        arm(settings_.bodyTimeout);
        socket().async_read_some(buffer_.prepare(16384),
                                 [self = self(), dropped](beast::error_code ec, size_t n) {
                                     self->disarm();
                                     if (ec) {
                                         self->close();
                                     } else {
                                         self->drain(dropped + n);
                                     }
                                 });
    }

    void close()
    {
        beast::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    Stream stream_;
    std::optional<IdleList::Place> idle_;  // its place among the idle connections while it waits
    const Service &service_;
    const ConnectionSettings &settings_;
    ReadBuffer buffer_;  // bytes read, not yet parsed; none while idle
    // The request's parser and a GET's streamed reply live in the thread's
    // pools while a request is served, so an idle connection holds neither.
    Pooled<http::request_parser<http::buffer_body>> parser_;
    Pooled<http::response<http::empty_body>> continue_;
    Route route_;
    Piece piece_;  // one body piece; only while a request is served
    size_t pieceFilled_ = 0;         // bytes of a state piece in piece_
    size_t lastPiece_ = 0;           // bytes of a POST's last piece in piece_, not yet appended
    std::unique_ptr<StateWriter> writer_;  // a POST's new state
    std::unique_ptr<StateReader> reader_;  // a GET's state
    uint64_t stateSent_ = 0;               // bytes of reader_ handed to the serializer
    uint64_t bodyBytes_ = 0;               // body bytes read so far
    std::string body_;                     // a lock document, or a POST body to echo
    bool echo_ = true;                     // body_ still holds the whole POST body
    Error failure_;                        // the first failed append of a POST
    Response response_;
    Pooled<http::response<http::buffer_body>> streamed_;
    Pooled<http::response_serializer<http::buffer_body>> serializer_;
    size_t replyBytes_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::string from_, method_, target_, host_;
    unsigned version_ = 11;
    bool keepAlive_ = true;
};

}  // namespace

size_t closeIdleConnections(size_t most)
{
    size_t closed = 0;
    while (closed < most) {
        std::optional<IdleConnection> oldest = idleConnections().takeOldest();
        if (!oldest) {
            break;
        }
        oldest->close(oldest->connection);
        ++closed;
    }
    return closed;
}

void serveConnection(tcp::socket socket, const Service &service, const ConnectionSettings &settings)
{
    // Started on the connection's own thread, whose list of idle connections it joins.
    auto executor = socket.get_executor();
    if (settings.tls != nullptr) {
        using Tls = beast::ssl_stream<tcp::socket>;
        auto session = std::make_shared<Session<Tls>>(Tls(std::move(socket), *settings.tls),
                                                      service, settings);
        net::post(executor, [session] { session->start(); });
    } else {
        auto session = std::make_shared<Session<tcp::socket>>(std::move(socket), service, settings);
        net::post(executor, [session] { session->start(); });
    }
}

}  // namespace mossgate

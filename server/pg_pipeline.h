// One PostgreSQL connection of an event-loop thread, in libpq's pipeline mode.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>

#include "server/pg_connection.h"

namespace mossgate {

// Statements sent one after another without waiting for the answers, which
// come back in order: many requests of one thread share one connection and
// the database gets them in batches.  A statement that changes something is
// followed by its own sync, so it commits in a transaction of its own before
// it is answered.  Reads sent in one turn of the loop share one sync: each
// still reads its own snapshot (read committed takes one per statement),
// and the database answers them with one write; when one of them fails, the
// others of its batch are answered as unavailable, to be made again.  Every
// call is made on the loop's thread and never blocks it; the socket is
// watched by the loop.
class PgPipeline final : public std::enable_shared_from_this<PgPipeline> {
public:
    // The answer to one statement: its result, or error.
    using Done = std::function<void(PgResult result, PgError error)>;

    // Takes conn (connected, statements prepared) into pipeline mode on the
    // loop of executor.  broken() tells whether that worked.
    static std::shared_ptr<PgPipeline> start(const boost::asio::any_io_executor &executor,
                                             std::unique_ptr<PgConnection> conn);

    PgPipeline(const PgPipeline &) = delete;
    PgPipeline &operator=(const PgPipeline &) = delete;
    ~PgPipeline();

    // Sends the prepared statement name, a read when read is set; done runs
    // later on the loop, never inside send.  False (and done dropped) when
    // the statement could not be sent: the pipeline is broken then.
    bool send(const char *name, std::initializer_list<PgParam> params, bool read, Done done);

    // Whether the connection failed or was closed: every statement still in
    // flight was (or is about to be) answered with an unavailable error.
    bool broken() const { return broken_; }

    // Answers what is in flight with an unavailable error and stops
    // watching the socket; the connection closes when the last answer ran.
    void close();

private:
    PgPipeline(const boost::asio::any_io_executor &executor, std::unique_ptr<PgConnection> conn);

    struct Pending {
        const char *name;  // for messages
        Done done;
        PgResult result;  // the statement's first result, kept until its sync arrives
    };

    void watchRead();
    void watchWrite();
    void watch(boost::asio::posix::stream_descriptor::wait_type what);
    void onReadable();
    void flush();
    void sync();
    void fail(PgError error);

    std::unique_ptr<PgConnection> conn_;
    boost::asio::posix::stream_descriptor socket_;  // a duplicate of libpq's socket, closed at
                                                    // the first failure
    std::deque<Pending> pending_;                   // sent, not yet answered, in order
    size_t ended_ = 0;          // of pending_, those whose results are all in (before their sync)
    bool readsUnsynced_ = false;  // reads were sent that no sync follows yet
    bool syncPosted_ = false;     // a sync of them is due at the end of this turn of the loop
    bool writing_ = false;        // a write wait is armed
    bool broken_ = false;
};

}  // namespace mossgate

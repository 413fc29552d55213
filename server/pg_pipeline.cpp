// One PostgreSQL connection of an event-loop thread, in libpq's pipeline mode.
#include "server/pg_pipeline.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

namespace mossgate {

namespace net = boost::asio;

std::shared_ptr<PgPipeline> PgPipeline::start(const net::any_io_executor &executor,
                                              std::unique_ptr<PgConnection> conn)
{
    std::shared_ptr<PgPipeline> pipe(new PgPipeline(executor, std::move(conn)));
    PGconn *raw = pipe->conn_->raw();
    // The loop watches a duplicate of libpq's socket: libpq closes its own
    // when the connection fails, and the number, free then, may be given to a
    // client's socket of this loop at once.  The duplicate keeps it ours
    // until the reactor has let go of it.
    boost::system::error_code ec;
    int watched = -1;
    if (PQsetnonblocking(raw, 1) != 0 || PQenterPipelineMode(raw) != 1 ||
        (watched = ::fcntl(PQsocket(raw), F_DUPFD_CLOEXEC, 0)) < 0 ||
        pipe->socket_.assign(watched, ec)) {
        if (watched >= 0 && !pipe->socket_.is_open()) {
            ::close(watched);
        }
        pipe->broken_ = true;
        return pipe;
    }
    pipe->watchRead();
    return pipe;
}

PgPipeline::PgPipeline(const net::any_io_executor &executor, std::unique_ptr<PgConnection> conn)
    : conn_(std::move(conn)), socket_(executor)
{}

PgPipeline::~PgPipeline() = default;

bool PgPipeline::send(const char *name, std::initializer_list<PgParam> params, bool read,
                      Done done)
{
    if (broken_) {
        return false;
    }
    if (!conn_->sendPrepared(name, params) || (!read && PQpipelineSync(conn_->raw()) != 1)) {
        fail(conn_->failure(nullptr, name));
        return false;
    }
    pending_.push_back({name, std::move(done), {}});
    if (!read) {
        readsUnsynced_ = false;  // the change's sync ends their batch too
        flush();
    } else if (!readsUnsynced_) {
        readsUnsynced_ = true;
        if (!syncPosted_) {
            syncPosted_ = true;
            net::post(socket_.get_executor(), [self = shared_from_this()] { self->sync(); });
        }
    }
    return true;
}

void PgPipeline::sync()
{
    syncPosted_ = false;
    if (broken_ || !readsUnsynced_) {
        return;
    }
    readsUnsynced_ = false;
    if (PQpipelineSync(conn_->raw()) != 1) {
        fail(conn_->failure(nullptr, "sending"));
        return;
    }
    flush();
}

void PgPipeline::flush()
{
    int left = PQflush(conn_->raw());
    if (left < 0) {
        fail(conn_->failure(nullptr, "sending"));
    } else if (left > 0) {
        watchWrite();
    }
}

void PgPipeline::watchRead()
{
    watch(net::posix::stream_descriptor::wait_read);
}

void PgPipeline::watchWrite()
{
    if (!writing_) {
        writing_ = true;
        watch(net::posix::stream_descriptor::wait_write);
    }
}

void PgPipeline::watch(net::posix::stream_descriptor::wait_type what)
{
    socket_.async_wait(what, [self = shared_from_this(), what](boost::system::error_code ec) {
        bool reading = what == net::posix::stream_descriptor::wait_read;
        if (!reading) {
            self->writing_ = false;
        }
        if (ec || self->broken_) {
            if (ec != net::error::operation_aborted) {
                self->fail(self->conn_->failure(nullptr, reading ? "reading" : "sending"));
            }
            return;
        }
        reading ? self->onReadable() : self->flush();
    });
}

void PgPipeline::onReadable()
{
    PGconn *raw = conn_->raw();
    if (PQconsumeInput(raw) != 1) {
        fail(conn_->failure(nullptr, "reading"));
        return;
    }
    // Each statement's results, then the end of them (no result); then the
    // sync that follows one or more statements.
    while (!pending_.empty() && !PQisBusy(raw)) {
        PGresult *r = PQgetResult(raw);
        if (r == nullptr) {
            if (PQstatus(raw) != CONNECTION_OK) {
                fail(conn_->failure(nullptr, "reading"));
                return;
            }
            ended_ = std::min(ended_ + 1, pending_.size());
            continue;
        }
        if (PQresultStatus(r) != PGRES_PIPELINE_SYNC) {
            PgResult &kept = pending_[std::min(ended_, pending_.size() - 1)].result;
            if (kept.get() == nullptr) {
                kept = PgResult(r);
            } else {
                PQclear(r);
            }
            continue;
        }
        PQclear(r);
        for (size_t n = ended_; n > 0 && !pending_.empty(); --n) {
            Pending done = std::move(pending_.front());
            pending_.pop_front();
            --ended_;
            ExecStatusType got =
                done.result.get() ? PQresultStatus(done.result.get()) : PGRES_FATAL_ERROR;
            if (got == PGRES_TUPLES_OK || got == PGRES_COMMAND_OK) {
                done.done(std::move(done.result), {});
            } else {
                PgError error = conn_->failure(done.result.get(), done.name);
                done.done({}, std::move(error));
            }
            if (broken_) {
                return;
            }
        }
        ended_ = 0;
    }
    if (PQflush(raw) > 0) {
        watchWrite();
    }
    int queued = 0;
    if (::ioctl(socket_.native_handle(), FIONREAD, &queued) == 0 && queued > 0) {
        // More came in than libpq took at once: read on without waiting for
        // a new edge of the socket's readiness.
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            if (!self->broken_) {
                self->onReadable();
            }
        });
        return;
    }
    watchRead();
}

void PgPipeline::fail(PgError error)
{
    if (broken_) {
        return;
    }
    broken_ = true;
    error.kind = PgFailure::unavailable;
    boost::system::error_code ignored;
    socket_.close(ignored);  // the waits end as aborted
    // Answered from the loop, not from inside the call that met the failure.
    net::post(socket_.get_executor(), [self = shared_from_this(), error = std::move(error),
                                       pending = std::move(pending_)]() mutable {
        for (auto &p : pending) {
            p.done({}, error);
        }
    });
    pending_.clear();
}

void PgPipeline::close()
{
    fail({PgFailure::unavailable, "the connection was closed"});
}

}  // namespace mossgate

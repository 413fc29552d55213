// The file descriptor log writer.
#include "rec/fd_json_writer.h"

#include <cerrno>
#include <unistd.h>

namespace {

vesk_fd_json_writer *fd_writer(vesk_json_writer *writer)
{
    return reinterpret_cast<vesk_fd_json_writer *>(writer);
}

vesk_grc fd_init(vesk_json_writer *writer, va_list ap)
{
    vesk_fd_json_writer *self = fd_writer(writer);
    self->fd = va_arg(ap, int);
    self->fd_owned = va_arg(ap, int) != 0;  // bool is promoted to int
    return 0;
}

vesk_grc fd_write(vesk_json_writer *writer, size_t id, const char *buf, size_t len)
{
    (void)id;
    vesk_fd_json_writer *self = fd_writer(writer);
    const char *p = buf;
    size_t rem = len;
    while (rem > 0) {
        ssize_t n = ::write(self->fd, p, rem);
        if (n < 0) {
            // Once part of the message is out, a signal must not leave it
            // half-written: only an untouched message may be retried whole.
            if (errno == EINTR && p != buf)
                continue;
            return vesk_grc_errno();
        }
        p += n;
        rem -= static_cast<size_t>(n);
    }
    return 0;
}

void fd_cleanup(vesk_json_writer *writer)
{
    vesk_fd_json_writer *self = fd_writer(writer);
    if (self->fd_owned) {
        ::close(self->fd);
        self->fd = -1;
        self->fd_owned = false;
    }
}

}  // namespace

const vesk_json_writer_type vesk_fd_json_writer_type = {
    .size = sizeof(vesk_fd_json_writer),
    .init = fd_init,
    .is_valid = nullptr,
    .write = fd_write,
    .cleanup = fd_cleanup,
    .end = nullptr,
};

vesk_grc vesk_fd_json_writer_create(vesk_json_writer **pwriter, int fd, bool fd_owned)
{
    return vesk_json_writer_create(pwriter, &vesk_fd_json_writer_type, fd, fd_owned);
}

// The file descriptor log writer.
#include "rec/fd_json_writer.h"

#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>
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
    struct stat st {};
    self->shared_file = fstat(self->fd, &st) == 0 && S_ISREG(st.st_mode);
    return 0;
}

// Writes all len bytes; *written counts what went out, also on failure.
vesk_grc write_all(int fd, const char *buf, size_t len, size_t *written)
{
    const char *p = buf;
    size_t rem = len;
    while (rem > 0) {
        ssize_t n = ::write(fd, p, rem);
        if (n < 0) {
            // Once part of the message is out, a signal must not leave it
            // half-written: only an untouched message may be retried whole.
            if (errno == EINTR && p != buf)
                continue;
            *written = static_cast<size_t>(p - buf);
            return vesk_grc_errno();
        }
        p += n;
        rem -= static_cast<size_t>(n);
    }
    *written = len;
    return 0;
}

vesk_grc fd_write(vesk_json_writer *writer, size_t id, const char *buf, size_t len)
{
    (void)id;
    vesk_fd_json_writer *self = fd_writer(writer);
    size_t written = 0;
    if (!self->shared_file)
        return write_all(self->fd, buf, len, &written);

    // One append at a time among all writers of the file, so that the end
    // of the file is where this message began until it is whole.  A file
    // system without flock still gets single appends.
    if (flock(self->fd, LOCK_EX) < 0 && errno == EINTR)
        return vesk_grc_errno();
    vesk_grc grc = write_all(self->fd, buf, len, &written);
    if (grc != 0 && written > 0) {
        int saved = errno;
        off_t end = lseek(self->fd, 0, SEEK_END);
        if (end >= static_cast<off_t>(written))
            while (ftruncate(self->fd, end - static_cast<off_t>(written)) < 0 && errno == EINTR) {
            }
        errno = saved;
    }
    flock(self->fd, LOCK_UN);
    return grc;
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

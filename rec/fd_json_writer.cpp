// The file descriptor log writer.
#include "rec/fd_json_writer.h"

#include <cerrno>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

}  // namespace

vesk_fd_json_writer::vesk_fd_json_writer(int fd) noexcept : fd_(fd)
{
    struct stat st {};
    shared_file_ = fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
}

vesk_grc vesk_fd_json_writer::write(size_t id, std::string_view msg)
{
    (void)id;
    const int fd = fd_.get();
    const char *buf = msg.data();
    const size_t len = msg.size();
    size_t written = 0;
    if (!shared_file_)
        return write_all(fd, buf, len, &written);

    // One append at a time among all writers of the file, so that the end
    // of the file is where this append began until it is whole.  A file
    // system without flock still gets single appends.
    if (flock(fd, LOCK_EX) < 0 && errno == EINTR)
        return vesk_grc_errno();
    vesk_grc grc = write_all(fd, buf, len, &written);
    if (grc != 0 && written > 0) {
        int saved = errno;
        off_t end = lseek(fd, 0, SEEK_END);
        if (end >= static_cast<off_t>(written))
            while (ftruncate(fd, end - static_cast<off_t>(written)) < 0 && errno == EINTR) {
            }
        errno = saved;
    }
    flock(fd, LOCK_UN);
    return grc;
}

vesk_grc vesk_fd_json_writer_create(vesk_json_writer_ptr *pwriter, vesk_fd *fd)
{
    std::unique_ptr<vesk_fd_json_writer> writer(new (std::nothrow) vesk_fd_json_writer(fd->get()));
    if (!writer)
        return vesk_grc_from_errno(ENOMEM);
    fd->release();  // the writer's now
    *pwriter = std::move(writer);
    return 0;
}

// Fuzz target of the file reader: any bytes read as a log with a small buffer, without crash or hang.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/json_misc.h"
#include "play/fd_json_reader.h"

// The first byte picks the read buffer size (1 to 64) and whether a match
// is set; the rest is the log.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 20)
        return 0;
    size_t buf_size = 1 + data[0] % 64;
    const char *match = data[0] & 0x40 ? "r" : nullptr;
    int fd = memfd_create("log", 0);
    if (fd < 0 || write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1) ||
        lseek(fd, 0, SEEK_SET) != 0)
        abort();
    size_t line_feeds = 0;
    for (size_t i = 1; i < size; i++)
        line_feeds += data[i] == '\n';

    vesk_fd handed(fd);
    vesk_json_reader_ptr reader;
    if (vesk_fd_json_reader_create(&reader, &handed, buf_size, match) != 0)
        abort();
    // Every read, good or bad, moves past at least one line, so the log
    // ends within one read per line plus one.
    bool ended = false;
    for (size_t i = 0; i <= line_feeds + 1; i++) {
        json_object *obj = nullptr;
        vesk_grc grc = reader->read(&obj);
        if (!reader->is_valid())
            abort();
        if (reader->loc_get() > line_feeds + 1)
            abort();
        if (grc == 0 && obj == nullptr) {
            ended = true;
            break;
        }
        json_object_put(obj);
    }
    if (!ended)
        abort();
    // End of file stays end of file.
    json_object *obj = nullptr;
    if (reader->read(&obj) != 0 || obj != nullptr)
        abort();
    reader.reset();
    return 0;
}

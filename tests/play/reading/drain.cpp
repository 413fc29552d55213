// Reads a log file to its end through the file reader and the message source, as "--goto=end" does.
//
// Usage: play_reading_drain LOG [--write]
// Prints "<output bytes> <output packets> <peak RSS in KiB>" on standard
// error; with --write the output bytes also go to standard output.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "lib/errs.h"
#include "play/fd_json_reader.h"
#include "play/json_source.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s LOG [--write]\n", argv[0]);
        return 2;
    }
    bool write_out = argc > 2 && strcmp(argv[2], "--write") == 0;
    vesk_errs *errs = nullptr;
    vesk_fd fd(open(argv[1], O_RDONLY));
    if (!fd) {
        perror(argv[1]);
        return 1;
    }
    vesk_json_source_params params{};
    vesk_grc grc = vesk_fd_json_reader_create(&params.reader, &fd, 65536, nullptr);
    if (grc != 0) {
        vesk_errs_pushc(&errs, grc);
        vesk_errs_print(stderr, errs);
        vesk_errs_destroy(&errs);
        return 1;
    }
    params.io_size = 4096;
    vesk_source_ptr source;
    if ((grc = vesk_json_source_create(&source, &params)) != 0) {
        vesk_errs_pushc(&errs, grc);
        vesk_errs_print(stderr, errs);
        vesk_errs_destroy(&errs);
        return 1;
    }
    size_t bytes = 0, packets = 0;
    for (;;) {
        size_t loc = source->loc_get();
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        grc = source->read(&pkt);
        if (grc != 0) {
            vesk_cstr where = source->loc_fmt(loc);
            vesk_errs_pushc(&errs, grc);
            vesk_errs_pushf(&errs, "Failed reading the source at %s", where ? where.get() : "?");
            break;
        }
        if (vesk_pkt_is_void(&pkt))
            break;
        if (pkt.type == VESK_PKT_IO && pkt.data.io.output) {
            bytes += pkt.data.io.len;
            packets++;
            if (write_out && fwrite(pkt.data.io.buf, 1, pkt.data.io.len, stdout) != pkt.data.io.len)
                break;
        }
    }
    source.reset();
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    fprintf(stderr, "%zu %zu %ld\n", bytes, packets, usage.ru_maxrss);
    int failed = errs != nullptr;
    vesk_errs_print(stderr, errs);
    vesk_errs_destroy(&errs);
    return failed;
}

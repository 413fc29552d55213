// Sends each line of a file through the syslog log writer, after opening the
// connection as the recorder does: a helper of the syslog test.
//   syslog_send FACILITY PRIORITY FILE
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <syslog.h>

#include "rec/syslog_json_writer.h"
#include "rec/syslog_misc.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s FACILITY PRIORITY FILE\n", argv[0]);
        return 2;
    }
    int facility = vesk_syslog_facility_from_str(argv[1]);
    int priority = vesk_syslog_priority_from_str(argv[2]);
    if (facility < 0 || priority < 0) {
        fprintf(stderr, "unknown facility or priority\n");
        return 2;
    }
    std::ifstream file(argv[3], std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    openlog("vesk", LOG_NDELAY, facility);
    vesk_json_writer_ptr writer;
    if (vesk_syslog_json_writer_create(&writer, priority) != 0)
        return 1;
    const std::string all = text.str();
    size_t id = 1;
    for (size_t start = 0; start < all.size(); id++) {
        size_t end = all.find('\n', start);
        end = end == std::string::npos ? all.size() : end + 1;
        if (writer->write(id, std::string_view(all).substr(start, end - start)) != 0)
            return 1;
        start = end;
    }
    writer.reset();
    closelog();
    return 0;
}

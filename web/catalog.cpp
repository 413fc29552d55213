// The catalog: the message source both kinds of catalog open over their reader.
#include "web/catalog.h"

#include <utility>

#include "lib/grc.h"
#include "play/json_source.h"

namespace vesk_web {

bool openSource(vesk_grc grc, vesk_json_reader_ptr reader, bool spans, bool lax, OpenSource &out,
                Failure &failure)
{
    vesk_source_ptr source;
    vesk_json_reader *view = reader.get();
    if (grc == 0) {
        vesk_json_source_params params = {};
        params.reader = std::move(reader);
        params.lax = lax;
        params.io_size = 4096;
        grc = vesk_json_source_create(&source, &params);
    }
    if (grc != 0) {
        failure = Failure{500, std::string("Cannot read the recording: ") + vesk_grc_strerror(grc)};
        return false;
    }
    out = OpenSource{std::move(source), view, spans};
    return true;
}

}  // namespace vesk_web

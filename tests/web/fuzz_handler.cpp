// Fuzz target of the request handler: any method, target and Authorization
// header gets a reply with a known status and a body (a JSON error, the
// list, a row, a page file or an event stream that ends), and nothing
// crashes.  The first line of the input is the method, the second the
// target, the rest the Authorization header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "web/file_catalog.h"
#include "web/handler.h"

namespace {

struct Fixture {
    std::string dir;
    vesk_web::FileCatalog *catalog = nullptr;
    vesk_web::KeyframeStore *keyframes = nullptr;
    vesk_web::Service service;

    Fixture()
    {
        char name[] = "/tmp/vesk-web-fuzz-XXXXXX";
        dir = mkdtemp(name);
        std::ofstream(dir + "/index.html") << "<p>page</p>";
        std::ofstream log(dir + "/a.log");
        const char *timings[] = {"=80x24>5", "=80x24>2+100>3", "=100x30>5", "=80x24>9"};
        for (int id = 1; id <= 4; ++id) {
            log << "{\"ver\":\"2.3\",\"host\":\"h\",\"rec\":\"r1\",\"user\":\"u\",\"term\":"
                   "\"xterm\","
                   "\"session\":1,\"id\":"
                << id << ",\"pos\":" << id * 1000 << ",\"time\":1700000000.000,\"timing\":\""
                << timings[id - 1]
                << "\",\"in_txt\":\"\",\"in_bin\":[],\"out_txt\":\"ab\\u001b[1m\",\"out_bin\":[]}"
                   "\n";
        }
        log << "{\"ver\":\"2.3\",\"host\":\"h\",\"user\":\"u\",\"term\":\"\",\"session\":9,\"id\":"
               "1,"
               "\"pos\":0,\"timing\":\">1\",\"out_txt\":\"x\",\"in_bin\":[],\"out_bin\":[]}\n";
        log.close();
        catalog = new vesk_web::FileCatalog(dir, false);
        std::string why;
        catalog->refresh(why);
        keyframes = new vesk_web::KeyframeStore(*catalog, 500, 1 << 20, 1 << 20);
        keyframes->build("r1");
        service.catalog = catalog;
        service.keyframes = keyframes;
        service.pageDir = dir;
    }
    // The catalog and keyframes stay (a keyframe build may still run); the
    // files go.
    ~Fixture()
    {
        unlink((dir + "/index.html").c_str());
        unlink((dir + "/a.log").c_str());
        rmdir(dir.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fixture;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nl1 = in.find('\n');
    size_t nl2 = nl1 == std::string::npos ? std::string::npos : in.find('\n', nl1 + 1);
    vesk_web::HttpRequest req;
    req.method = in.substr(0, nl1);
    req.target = nl1 == std::string::npos ? "/" : in.substr(nl1 + 1, nl2 - nl1 - 1);
    req.authorization = nl2 == std::string::npos ? "" : in.substr(nl2 + 1);
    vesk_web::Reply r = vesk_web::handleRequest(fixture.service, req);
    switch (r.status) {
    case 200:
    case 400:
    case 404:
    case 405:
    case 422: break;
    default: std::fprintf(stderr, "status %u for %s\n", r.status, req.target.c_str()); std::abort();
    }
    if (r.stream) {
        std::string events;
        r.stream->run([&](std::string_view chunk) {
            events += chunk;
            return true;
        });
        if (events.empty() || events.back() != '\n')
            std::abort();
    } else if (r.body.empty()) {
        std::abort();
    }
    return 0;
}

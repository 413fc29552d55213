// vesk-web: lists terminal I/O recordings made by vesk-rec and plays them in a web page.
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <json-c/json.h>
#include <memory>
#include <string>
#include <thread>

#include "lib/conf.h"
#include "lib/errs.h"
#include "lib/misc.h"
#include "play/curl_misc.h"
#include "play/settings.h"
#include "web/es_catalog.h"
#include "web/file_catalog.h"
#include "web/settings.h"
#include "web/web_conf.h"
#include "web/web_server.h"

namespace {

constexpr int64_t defaultRescanMs = 1000;
constexpr int64_t defaultKeyframeMs = 5000;
constexpr size_t keyframeBytes = 1 << 20;     // a keyframe at least every MiB of output
constexpr size_t keyframeMemory = 256 << 20;  // keyframes of all recordings together

bool isLoopback(const std::string &listen)
{
    return listen.rfind("127.", 0) == 0 || listen.rfind("[::1]:", 0) == 0 ||
           listen.rfind("localhost:", 0) == 0;
}

// Everything after the configuration: the catalog, the passwords, serving.
// Returns only on failure, with the message pushed.
vesk_grc run(vesk_errs **errs, const char *help, const vesk_web_settings &settings)
{
    if (settings.args > 0) {
        vesk_errs_pushf(errs, "Positional arguments are not accepted\n%s", help);
        return 1;
    }
    if (!settings.reader) {
        vesk_errs_pushs(errs, "Reader type is not specified");
        return 1;
    }
    bool lax = settings.lax;
    static vesk_curl_global curl;
    if (curl.init() != 0) {
        vesk_errs_pushs(errs, "Failed initializing libcurl");
        return 1;
    }
    std::unique_ptr<vesk_web::Catalog> catalog;
    vesk_web::FileCatalog *files = nullptr;
    if (*settings.reader == vesk_web_reader_kind::file) {
        const char *dir = settings.file.dir;
        if (dir == nullptr) {
            vesk_errs_pushs(errs, "Log directory is not specified");
            return 1;
        }
        auto fc = std::make_unique<vesk_web::FileCatalog>(dir, lax);
        std::string why;
        auto started = std::chrono::steady_clock::now();
        if (!fc->refresh(why)) {
            vesk_errs_pushs(errs, why.c_str());
            return 1;
        }
        vesk_web::ListPage all;
        vesk_web::Failure f;
        vesk_web::ListQuery q;
        q.size = 1;
        fc->list(q, all, f);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::fprintf(stderr, "Indexed %zu recordings in %s in %lld ms (%llu lines skipped)\n",
                     all.total, dir, static_cast<long long>(took.count()),
                     static_cast<unsigned long long>(fc->badLines()));
        files = fc.get();
        catalog = std::move(fc);
    } else {
        const vesk_play_es_settings &es_settings = settings.es;
        if (vesk_play_es_settings_check(errs, es_settings) != 0)
            return 1;
        vesk_web::EsSettings es;
        es.baseUrl = es_settings.baseurl;
        es.query = es_settings.query;
        es.verbose = es_settings.verbose;
        es.after = es_settings.paging_after;
        es.size = static_cast<size_t>(es_settings.size.value_or(static_cast<int64_t>(es.size)));
        if (es_settings.cacert != nullptr)
            es.cacert = es_settings.cacert;
        es.connectTimeout = static_cast<long>(es_settings.connect_timeout.value_or(0));
        es.lowSpeedTime = static_cast<long>(es_settings.low_speed_time.value_or(0));
        catalog = std::make_unique<vesk_web::EsCatalog>(std::move(es), lax);
    }

    vesk_web::Passwords passwords;
    if (const char *path = settings.passwords) {
        std::string why;
        if (!passwords.load(path, why)) {
            vesk_errs_pushs(errs, why.c_str());
            return 1;
        }
    }
    const char *page = settings.page;
    if (page == nullptr) {
        vesk_errs_pushs(errs, "Page directory is not specified");
        return 1;
    }
    vesk_web::ServerOptions options;
    if (settings.listen != nullptr)
        options.listen = settings.listen;
    if (settings.tls.cert != nullptr)
        options.tlsCert = settings.tls.cert;
    if (settings.tls.key != nullptr)
        options.tlsKey = settings.tls.key;
    if (!isLoopback(options.listen) && passwords.empty()) {
        std::fprintf(stderr,
                     "Warning: listening on %s without a password file: anyone who can "
                     "reach it sees every recording\n",
                     options.listen.c_str());
    }

    int64_t keyframeMs = settings.keyframe.value_or(defaultKeyframeMs);
    vesk_web::KeyframeStore keyframes(*catalog, keyframeMs, keyframeBytes, keyframeMemory);
    vesk_web::Service service;
    service.catalog = catalog.get();
    service.keyframes = keyframeMs > 0 ? &keyframes : nullptr;
    service.passwords = &passwords;
    service.pageDir = page;

    if (files != nullptr) {
        int64_t every = settings.file.rescan.value_or(defaultRescanMs);
        std::thread([files, every] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(every));
                std::string why;
                if (!files->refresh(why)) {
                    std::fprintf(stderr, "%s\n", why.c_str());
                }
            }
        }).detach();
    }
    std::string why;
    vesk_web::serve(service, options, why);
    vesk_errs_pushs(errs, why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    vesk_errs *errs = nullptr;
    char *help = nullptr;
    json_object *conf = nullptr;
    // A viewer that goes away must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    vesk_grc grc = 0;
    if (setlocale(LC_ALL, "") == nullptr) {
        // The server reads and writes bytes; the C locale serves as well.
        setlocale(LC_ALL, "C");
    }
    grc = vesk_web_conf_load(&errs, &help, &conf, argc, argv);
    bool done = false;
    if (grc == 0) {
        grc = vesk_conf_generic_opts(&errs, conf, help, stdout, &done);
    }
    if (grc == 0 && !done) {
        vesk_web_settings settings;
        vesk_web_settings_fill(&settings, conf);
        grc = run(&errs, help, settings);
    }
    vesk_errs_print(stderr, errs);
    json_object_put(conf);
    std::free(help);
    vesk_errs_destroy(&errs);
    return grc == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

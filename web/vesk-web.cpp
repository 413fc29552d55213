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
#include "lib/json_misc.h"
#include "lib/misc.h"
#include "play/curl_misc.h"
#include "play/settings.h"
#include "web/es_catalog.h"
#include "web/file_catalog.h"
#include "web/web_conf.h"
#include "web/web_server.h"

namespace {

constexpr int64_t defaultRescanMs = 1000;
constexpr int64_t defaultKeyframeMs = 5000;
constexpr size_t keyframeBytes = 1 << 20;     // a keyframe at least every MiB of output
constexpr size_t keyframeMemory = 256 << 20;  // keyframes of all recordings together

const char *text(json_object *conf, const char *path)
{
    json_object *v = nullptr;
    if (vesk_json_object_object_get_path(conf, path, &v, nullptr) != 0 || v == nullptr ||
        !json_object_is_type(v, json_type_string)) {
        return nullptr;
    }
    return json_object_get_string(v);
}

int64_t number(json_object *conf, const char *path, int64_t fallback)
{
    json_object *v = nullptr;
    if (vesk_json_object_object_get_path(conf, path, &v, nullptr) != 0 || v == nullptr ||
        !json_object_is_type(v, json_type_int)) {
        return fallback;
    }
    return json_object_get_int64(v);
}

bool isLoopback(const std::string &listen)
{
    return listen.rfind("127.", 0) == 0 || listen.rfind("[::1]:", 0) == 0 ||
           listen.rfind("localhost:", 0) == 0;
}

// Everything after the configuration: the catalog, the passwords, serving.
// Returns only on failure, with the message pushed.
vesk_grc run(vesk_errs **errs, const char *help, json_object *conf)
{
    json_object *args = nullptr;
    if (json_object_object_get_ex(conf, "args", &args) && json_object_array_length(args) > 0) {
        vesk_errs_pushf(errs, "Positional arguments are not accepted\n%s", help);
        return 1;
    }
    const char *reader = text(conf, "reader");
    if (reader == nullptr) {
        vesk_errs_pushs(errs, "Reader type is not specified");
        return 1;
    }
    bool lax = vesk_conf_flag(conf, "lax");
    static vesk_curl_global curl;
    if (curl.init() != 0) {
        vesk_errs_pushs(errs, "Failed initializing libcurl");
        return 1;
    }
    std::unique_ptr<vesk_web::Catalog> catalog;
    vesk_web::FileCatalog *files = nullptr;
    if (std::string(reader) == "file") {
        const char *dir = text(conf, "file.dir");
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
        vesk_play_es_settings es_settings;
        vesk_play_es_settings_fill(&es_settings, vesk_json_member(conf, "es"));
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
    if (const char *path = text(conf, "passwords")) {
        std::string why;
        if (!passwords.load(path, why)) {
            vesk_errs_pushs(errs, why.c_str());
            return 1;
        }
    }
    const char *page = text(conf, "page");
    if (page == nullptr) {
        vesk_errs_pushs(errs, "Page directory is not specified");
        return 1;
    }
    vesk_web::ServerOptions options;
    if (const char *listen = text(conf, "listen"))
        options.listen = listen;
    if (const char *cert = text(conf, "tls.cert"))
        options.tlsCert = cert;
    if (const char *key = text(conf, "tls.key"))
        options.tlsKey = key;
    if (!isLoopback(options.listen) && passwords.empty()) {
        std::fprintf(stderr,
                     "Warning: listening on %s without a password file: anyone who can "
                     "reach it sees every recording\n",
                     options.listen.c_str());
    }

    int64_t keyframeMs = number(conf, "keyframe", defaultKeyframeMs);
    vesk_web::KeyframeStore keyframes(*catalog, keyframeMs, keyframeBytes, keyframeMemory);
    vesk_web::Service service;
    service.catalog = catalog.get();
    service.keyframes = keyframeMs > 0 ? &keyframes : nullptr;
    service.passwords = &passwords;
    service.pageDir = page;

    if (files != nullptr) {
        int64_t every = number(conf, "file.rescan", defaultRescanMs);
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
        grc = run(&errs, help, conf);
    }
    vesk_errs_print(stderr, errs);
    json_object_put(conf);
    std::free(help);
    vesk_errs_destroy(&errs);
    return grc == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

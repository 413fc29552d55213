// Entry point of the state server: logger, settings, store, listener and the serving threads.
#include <csignal>
#include <latch>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/config.h"
#include "server/copy_states.h"
#include "server/file_store.h"
#include "server/handler.h"
#include "server/listener.h"
#include "server/logger.h"
#include "server/pg_store.h"
#include "server/session.h"
#include "server/storage_dir.h"

namespace mossgate {
namespace {

namespace net = boost::asio;

bool stdoutIsTerminal()
{
    struct stat st;
    return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

// The server side of TLS from the PEM certificate chain and key files,
// TLS 1.2 and later; InvalidError naming the file that does not load.
Error makeTlsContext(const Config &config, std::unique_ptr<net::ssl::context> &out)
{
    auto context = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                             net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                             net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use,
                         ec);
    if (context->use_certificate_chain_file(config.tlsCertFile, ec)) {
        return InvalidError{"TF_TLS_CERT_FILE " + config.tlsCertFile + ": " + ec.message()};
    }
    if (context->use_private_key_file(config.tlsKeyFile, net::ssl::context::pem, ec)) {
        return InvalidError{"TF_TLS_KEY_FILE " + config.tlsKeyFile + ": " + ec.message()};
    }
    out = std::move(context);
    return {};
}

// Sets up the store and serves config's address until serving fails, which
// is logged at fatal level and ends the process with status 1.
[[noreturn]] void handleRequests(const Config &config)
{
    logDebug("current storage path: " + config.storageDir);
    // The database when one is named, else the storage directory.
    static std::unique_ptr<Store> store;
    if (config.databaseUrl.empty()) {
        store = std::make_unique<FileStore>(config.storageDir);
    } else {
        Error e;
        store = PgStore::open(config.databaseUrl, e);
        if (!store) {
            logFatal("TF_DATABASE_URL: " + errorText(e));
        }
    }
    static Service service{*store};
    service.authEnabled = config.authEnabled;
    if (config.authEnabled) {
        service.credentials = config.getAuthMap();
    }
    service.maxBodyBytes = config.maxBodyBytes;
    static ConnectionSettings settings;
    settings.headerTimeout = config.headerTimeout;
    settings.bodyTimeout = config.bodyTimeout;
    settings.idleTimeout = config.idleTimeout;
    settings.colour = stdoutIsTerminal();
    static std::unique_ptr<net::ssl::context> tls;
    if (!config.tlsCertFile.empty()) {
        if (Error e = makeTlsContext(config, tls); failed(e)) {
            logFatal(errorText(e));
        }
        settings.tls = tls.get();
    }

    // One event loop per thread: connections stay on their thread, and the
    // loops share nothing that needs a lock.
    unsigned threads = servingThreads();
    static std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<net::io_context>(1));
        busy.push_back(net::make_work_guard(*contexts.back()));
    }
    std::string addr = config.getAddr();
    std::optional<net::ip::tcp::acceptor> acceptor;
    if (Error e = listenOn(*contexts[0], addr, acceptor); failed(e)) {
        logFatal("listen tcp " + addr + ": " + errorText(e));
    }
    auto serve = [](net::io_context &ioc) {
        while (true) {
            try {
                ioc.run();
                return;
            } catch (const std::exception &e) {
                // One request could not be served (out of memory, say); its connection is gone.
                logError(std::string("serving a request failed: ") + e.what());
            }
        }
    };
    // The disk pool and the serving threads are up and running before the first
    // accept, so that nothing of theirs is first set up at a moment of
    // descriptor shortage (a sanitizer's first check of a type needs a pipe).
    diskPool();
    std::latch running(threads - 1);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) {
        pool.emplace_back([&serve, &running, &ioc = *contexts[i]] {
            running.count_down();
            serve(ioc);
        });
    }
    running.wait();

    static Listener listener(std::move(*acceptor), contexts, service, settings);
    listener.accept();
    logInfo(
        std::string("serving ") + (settings.tls ? "https" : "http") + " on " + addr + ", storage " +
        (config.databaseUrl.empty() ? config.storageDir : "in the database of TF_DATABASE_URL") +
        ", authentication " + (config.authEnabled ? "on" : "off"));
    serve(*contexts[0]);
    for (auto &t : pool) {
        t.join();
    }
    logFatal("serving stopped");
}

// Takes the storage directory of the file store and clears what crashes
// left in it; refuses to start when that fails.  A database is shared by
// any number of processes: nothing is claimed for it.
std::optional<StorageDirectory> claimStorage(const Config &config)
{
    if (!config.databaseUrl.empty()) {
        return std::nullopt;
    }
    std::optional<StorageDirectory> storage;
    if (Error e = StorageDirectory::claim(config.storageDir, storage); failed(e)) {
        logFatal("storage directory: " + errorText(e) + "; refusing to start");
    }
    if (size_t removed = storage->removeLeftovers(); removed > 0) {
        logInfo("removed " + std::to_string(removed) + " temporary files left by an earlier run");
    }
    return storage;
}

}  // namespace
}  // namespace mossgate

int main(int argc, char **argv)
{
    using namespace mossgate;
    installLogger(makeStandardLogger());
    if (argc >= 2 && std::string_view(argv[1]) == "copy-states") {
        return copyStatesMain(argc - 2, argv + 2);
    }
    // A vanished reader of the request log must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    Config config;
    if (Error e = config.loadConfig(".env"); failed(e)) {
        logFatal(errorText(e));
    }
    std::optional<StorageDirectory> storage = claimStorage(config);
    handleRequests(config);
}

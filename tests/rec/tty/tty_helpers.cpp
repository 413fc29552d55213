// Helpers shared by the terminal-side unit tests: temporary directories, error stack text, pipes.
#include "tty_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

TempDir::TempDir()
{
    char tmpl[] = "/tmp/vesk-tty-test.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr)
        abort();
    path_ = dir;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string errs_text(const vesk_errs *errs)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buf, &size);
    vesk_errs_print(stream, errs);
    fclose(stream);
    std::string text(buf, size);
    free(buf);
    return text;
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        abort();
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

std::string read_file(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
        text.append(buf, n);
    fclose(file);
    return text;
}

Pipe::Pipe()
{
    int fds[2];
    if (pipe(fds) < 0)
        abort();
    rd = fds[0];
    wr = fds[1];
}

Pipe::~Pipe()
{
    close_rd();
    close_wr();
}

void Pipe::close_rd()
{
    if (rd >= 0)
        close(rd);
    rd = -1;
}

void Pipe::close_wr()
{
    if (wr >= 0)
        close(wr);
    wr = -1;
}

std::string read_all(int fd, int timeout_ms)
{
    std::string text;
    for (;;) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    return text;
}

// Start-up and exit steps shared by the terminal programs' entries.
#include "lib/entry.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/rc.h"

vesk_grc vesk_entry_fill_std_fds(vesk_errs **errs, int fds_out[3])
{
    if (fds_out != nullptr)
        for (int fd = 0; fd < 3; fd++)
            fds_out[fd] = fd;
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            return vesk_errs_fail(errs, vesk_grc_errno(), "Failed opening /dev/null");
        if (fd > STDERR_FILENO) {
            close(fd);
            return 0;
        }
        if (fds_out != nullptr)
            fds_out[fd] = -1;
    }
}

vesk_grc vesk_entry_set_locale(vesk_errs **errs, bool with_code)
{
    if (setlocale(LC_ALL, "") != nullptr)
        return 0;
    if (!with_code) {
        vesk_errs_pushs(errs, "Failed setting locale from environment variables");
        return VESK_RC_FAILURE;
    }
    return vesk_errs_fail(errs, vesk_grc_from_errno(errno != 0 ? errno : EINVAL),
                          "Failed setting locale from environment variables");
}

int vesk_entry_exit(vesk_errs **errs, vesk_grc grc, int status, int signum)
{
    vesk_errs_print(stderr, *errs);
    fflush(stderr);
    vesk_errs_destroy(errs);
    if (signum != 0)
        raise(signum);
    if (grc != 0)
        return 1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int vesk_entry_run(int argc, char **argv, vesk_entry_run_fn fn)
{
    vesk_errs *errs = nullptr;
    int status = 1;
    int signum = 0;
    vesk_grc grc = fn(&errs, argc, argv, &status, &signum);
    return vesk_entry_exit(&errs, grc, status, signum);
}

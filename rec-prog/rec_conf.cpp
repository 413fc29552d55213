// vesk-rec's configuration loader and the recorded program's command line.
#include "rec-prog/rec_conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "lib/rc.h"
#include "rec-prog/rec_conf_cmd.h"
#include "rec-prog/rec_conf_validate.h"

const vesk_conf_prog vesk_rec_conf_prog = {
    .name = "vesk-rec",
    .keys = vesk_rec_conf_keys,
    .opts = vesk_rec_conf_cmd_opts,
    .usage = vesk_rec_conf_cmd_usage,
    .default_build_rel = "../vesk-rec.default.conf",
    .default_inst = "/usr/share/vesk/vesk-rec.default.conf",
    .system_build_rel = "../vesk-rec.conf",
    .system_inst = "/etc/vesk/vesk-rec.conf",
    .env_layer = true,
    .env_file_var = "VESK_REC_CONF_FILE",
    .env_text_var = "VESK_REC_CONF_TEXT",
    .file_invalid_msg = "Failed validating contents of",
    .validate = vesk_rec_conf_validate,
    .env_extra = nullptr,
    .cmd_name = nullptr,
    .prog_path = nullptr,
    .installed_only = false,
};

vesk_grc vesk_rec_conf_load(vesk_errs **errs, char **help_out, json_object **conf_out, int argc,
                            char **argv, bool privileged)
{
    vesk_conf_prog prog = vesk_rec_conf_prog;
    prog.installed_only = privileged;
    return vesk_conf_load(errs, &prog, help_out, conf_out, argc, argv);
}

vesk_grc vesk_rec_conf_file_load(vesk_errs **errs, json_object **conf_out, const char *path)
{
    return vesk_conf_file_load(errs, &vesk_rec_conf_prog, conf_out, path);
}

vesk_grc vesk_rec_conf_str_parse(vesk_errs **errs, json_object **conf_out, const char *text,
                                 vesk_conf_origin origin)
{
    return vesk_conf_str_parse(errs, &vesk_rec_conf_prog, conf_out, text, origin);
}

vesk_grc vesk_rec_conf_env_load(vesk_errs **errs, json_object **conf_out)
{
    return vesk_conf_env_load(errs, &vesk_rec_conf_prog, conf_out);
}

namespace {

// The program to run when no argument names one: $SHELL, else the real
// user's login shell. *pshell is borrowed from the environment or the
// password database's static area.
vesk_grc user_shell(vesk_errs **errs, const char **pshell)
{
    const char *shell = getenv("SHELL");
    if (shell != nullptr) {
        *pshell = shell;
        return 0;
    }
    errno = 0;
    const passwd *pw = getpwuid(getuid());
    if (pw == nullptr) {
        if (errno == 0) {
            vesk_errs_pushs(errs, "User entry not found");
            return VESK_RC_FAILURE;
        }
        return vesk_errs_fail(errs, vesk_grc_errno(), "Failed retrieving user entry");
    }
    *pshell = pw->pw_shell;
    return 0;
}

}  // namespace

vesk_grc vesk_rec_conf_get_prog(vesk_errs **errs, json_object *conf, const char **path_out,
                                char ***argv_out)
{
    json_object *args = nullptr;
    if (!json_object_object_get_ex(conf, "args", &args)) {
        vesk_errs_pushs(errs, "Positional arguments are not specified");
        return VESK_RC_FAILURE;
    }
    size_t num = json_object_array_length(args);
    const char *shell = nullptr;
    if (num == 0) {
        vesk_grc grc = user_shell(errs, &shell);
        if (grc != 0)
            return grc;
        num = 1;
    }

    vesk_rec_conf_argv argv(static_cast<char **>(calloc(num + 1, sizeof(char *))));
    if (!argv)
        return vesk_errs_fail(errs, vesk_grc_errno(),
                              "Failed allocating recorded program ARGV array");
    for (size_t i = 0; i < num; i++) {
        const char *arg =
            shell != nullptr ? shell : json_object_get_string(json_object_array_get_idx(args, i));
        argv.get()[i] = strdup(arg);
        if (argv.get()[i] == nullptr)
            return vesk_errs_fail(errs, vesk_grc_errno(),
                                  "Failed allocating recorded program argv[#%zu]", i);
    }
    *path_out = argv.get()[0];
    *argv_out = argv.release();
    return 0;
}

const vesk_rec_start_steps vesk_rec_conf_steps = {
    .load = vesk_rec_conf_load,
    .command = vesk_rec_conf_get_prog,
    .command_failed = "Failed retrieving recorded program command line",
};

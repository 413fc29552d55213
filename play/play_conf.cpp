// vesk-play's configuration loader: its description for the common loader.
#include "play/play_conf.h"

#include "play/play_conf_cmd.h"
#include "play/play_conf_validate.h"

const vesk_conf_prog vesk_play_conf_prog = {
    .name = "vesk-play",
    .keys = vesk_play_conf_keys,
    .opts = vesk_play_conf_opts,
    .usage = vesk_play_conf_usage,
    .default_build_rel = "../vesk-play.default.conf",
    .default_inst = "/usr/share/vesk/vesk-play.default.conf",
    .system_build_rel = "../vesk-play.conf",
    .system_inst = "/etc/vesk/vesk-play.conf",
    .env_layer = false,
    .env_file_var = nullptr,
    .env_text_var = nullptr,
    .file_invalid_msg = "Invalid contents of",
    .validate = vesk_play_conf_validate,
    .env_extra = nullptr,
    .cmd_name = nullptr,
};

vesk_grc vesk_play_conf_load(vesk_errs **errs, char **phelp, json_object **pconf, int argc,
                             char **argv)
{
    return vesk_conf_load(errs, &vesk_play_conf_prog, phelp, pconf, argc, argv);
}

vesk_grc vesk_play_conf_file_load(vesk_errs **errs, json_object **pconf, const char *path)
{
    return vesk_conf_file_load(errs, &vesk_play_conf_prog, pconf, path);
}

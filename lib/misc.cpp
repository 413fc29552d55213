// Small helpers shared by the terminal tools: data-file locations and the
// version text.
#include "lib/misc.h"

#include <climits>
#include <cstring>
#include <langinfo.h>

#include "lib/errs.h"
#include "lib/rc.h"

const char vesk_version[] =
    "vesk 14\n"
    "This is free software; see the source for copying conditions. There is NO\n"
    "warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n";

vesk_grc vesk_check_locale_charset(vesk_errs **errs)
{
    const char *charset = nl_langinfo(CODESET);
    if (strcmp(charset, "UTF-8") == 0)
        return 0;
    if (strcmp(charset, "ANSI_X3.4-1968") == 0) {
        vesk_errs_pushs(errs, "Locale charset is ANSI_X3.4-1968 (ASCII)");
        vesk_errs_pushs(errs, "Assuming locale environment is lost and charset is UTF-8");
        return 0;
    }
    vesk_errs_pushf(errs, "Unsupported locale charset: %s", charset);
    return VESK_RC_FAILURE;
}

vesk_grc vesk_build_or_inst_path(char **ppath, const char *prog_path, const char *build_rel_path,
                                 const char *inst_path)
{
    vesk_cstr prog;
    if (prog_path != nullptr) {
        prog.reset(realpath(prog_path, nullptr));
        if (!prog && errno != ENOENT && errno != EACCES && errno != ENOTDIR)
            return vesk_grc_errno();
    }
    if (prog) {
        char *slash = strrchr(prog.get(), '/');  // realpath gives an absolute path
        *slash = '\0';
        const char *dir_name = strrchr(prog.get(), '/');
        if (dir_name != nullptr && strcmp(dir_name + 1, ".libs") == 0) {
            char *joined = nullptr;
            if (asprintf(&joined, "%s/%s", prog.get(), build_rel_path) < 0)
                return vesk_grc_from_errno(ENOMEM);
            vesk_cstr rel(joined);
            char *resolved = realpath(rel.get(), nullptr);
            if (resolved == nullptr)
                return vesk_grc_errno();
            *ppath = resolved;
            return 0;
        }
    }
    char *copy = strdup(inst_path);
    if (copy == nullptr)
        return vesk_grc_errno();
    *ppath = copy;
    return 0;
}

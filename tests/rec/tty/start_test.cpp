// Tests of the recorders' common start: the loader, then the command line,
// then the settings; the first failure stops the rest and keeps its messages.
#include "rec/start.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <string>

#include "lib/rc.h"
#include "tty_helpers.h"

namespace {

// What the stand-in steps do, set by each case.
struct Script {
    vesk_grc load_grc;     // 0: stores a configuration
    vesk_grc command_grc;  // 0: stores a command line
    // The counters show how far the start got: a failed load must leave command_calls at 0.
    int load_calls;
    int command_calls;
} script;

vesk_grc fake_load(vesk_errs **errs, char **help_out, json_object **conf_out, int, char **, bool)
{
    script.load_calls++;
    // The call is counted before it can fail, so load_calls is 1 in the failing case too.
    if (script.load_grc != 0)
        return vesk_errs_fail(errs, script.load_grc, "load refused");
    *help_out = strdup("usage text");
    *conf_out = json_tokener_parse(R"({"latency": 7, "semaphore": "/run/sem"})");
    return 0;
}

vesk_grc fake_command(vesk_errs **errs, json_object *, const char **path_out, char ***argv_out)
{
    script.command_calls++;
    if (script.command_grc != 0)
        return vesk_errs_fail(errs, script.command_grc, "command refused");
    // Three zeroed slots for two arguments: the last stays null and ends the list. The path handed
    // out is argv[0] itself, not a copy, so it lives as long as the list and must not be freed
    // separately.
    char **argv = static_cast<char **>(calloc(3, sizeof(char *)));
    argv[0] = strdup("/bin/sh");
    argv[1] = strdup("-i");
    *path_out = argv[0];
    *argv_out = argv;
    return 0;
}

const vesk_rec_start_steps steps = {
    .load = fake_load,
    .command = fake_command,
    .command_failed = "Failed building the test command line",
};

TEST(RecStart, StepsInOrderAndFirstFailureStops)
{
    const vesk_grc enoent = vesk_grc_from_errno(ENOENT);
    struct Case {
        const char *name;
        vesk_grc load_grc;
        vesk_grc command_grc;
        vesk_grc want_grc;
        int want_command_calls;
        // Just the end is compared, so messages pushed earlier do not matter. When the command
        // fails, its own message comes first and command_failed follows it.
        const char *want_tail;  // the end of the error stack; null: success
    } cases[] = {
        {"all steps pass", 0, 0, 0, 1, nullptr},
        {"load fails", VESK_RC_FAILURE, 0, VESK_RC_FAILURE, 0, "Failure\nload refused\n"},
        {"command fails", 0, enoent, enoent, 1,
         "No such file or directory\ncommand refused\nFailed building the test command line\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Members not named here become 0, which resets both counters for the case.
        script = {.load_grc = c.load_grc, .command_grc = c.command_grc};
        vesk_errs *errs = nullptr;
        char arg0[] = "vesk-rec";
        char *argv[] = {arg0, nullptr};
        vesk_rec_started started;
        vesk_grc grc = vesk_rec_start(&errs, steps, 1, argv, false, &started);
        std::string text = errs_text(errs);
        vesk_errs_destroy(&errs);
        EXPECT_EQ(grc, c.want_grc);
        EXPECT_EQ(script.load_calls, 1);
        EXPECT_EQ(script.command_calls, c.want_command_calls);
        if (c.want_tail != nullptr) {
            std::string tail = c.want_tail;
            // Guards the subtraction below, which would wrap around if the text were shorter than
            // the tail.
            ASSERT_GE(text.size(), tail.size()) << text;
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
            // After a failure the contents of started are not examined.
            continue;
        }
        EXPECT_STREQ(started.help.get(), "usage text");
        EXPECT_STREQ(started.path, "/bin/sh");
        // An assertion, since the next line indexes the list.
        ASSERT_TRUE(started.argv);
        EXPECT_STREQ(started.argv.get()[1], "-i");
        // 7 and "/run/sem" come from the JSON that fake_load parsed, so the settings were read
        // from the loaded configuration.
        EXPECT_EQ(started.settings.latency, 7);
        EXPECT_STREQ(started.settings.semaphore, "/run/sem");
        // The settings refer to the same object that started holds, not to a copy.
        EXPECT_EQ(started.settings.conf, started.conf.get());
        // The standard descriptors are expected unchanged: 0, 1 and 2.
        for (int fd = 0; fd < 3; fd++)
            EXPECT_EQ(started.std_fds[fd], fd);
    }
}

}  // namespace

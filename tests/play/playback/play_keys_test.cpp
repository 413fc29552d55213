// The player's keyboard commands and escape-sequence filter, fed through a
// pipe standing in for standard input.
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "lib/time_value.h"
#include "play/keys.h"

namespace {

// Standard input replaced by a non-blocking pipe for the life of the object.
class PipeStdin {
public:
    PipeStdin()
    {
        // The real standard input is duplicated before dup2 replaces it; afterwards there would be
        // nothing left to restore.
        saved_ = dup(STDIN_FILENO);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        write_ = fds[1];
        // The write end stays open in this object, so a blocking read of the emptied pipe would
        // wait forever. The existing flags are kept and only O_NONBLOCK is added.
        fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    }
    ~PipeStdin()
    {
        // Skipped if close_writer has already closed the descriptor, whose number could by then
        // belong to something else.
        if (write_ >= 0)
            close(write_);
        // Putting the saved descriptor back also closes the pipe's read end, which was open only
        // as standard input.
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    void send(const std::string &keys)
    {
        ASSERT_EQ(write(write_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    void close_writer()
    {
        // This is the only write end, so the reader sees end of input once it has taken the bytes
        // still in the pipe.
        close(write_);
        write_ = -1;
    }

private:
    int saved_ = -1;
    int write_ = -1;
};

// What a run of keys leaves behind.
struct Outcome {
    double speed;
    bool paused;
    bool skip;
    bool quit;
    bool goto_active;
    // Compared only when goto_active is set; the zeros in the other rows are placeholders.
    double goto_s;  // seconds of the target; inf for the end of the log
};

struct Case {
    const char *name;
    // Bytes inside an escape sequence must have no effect as keys. ESC [ M swallows the next three
    // bytes, so of the four braces after it only the last doubles the speed. A string opened by
    // ESC ] ends at BEL, but one opened by ESC P goes on past BEL until the next ESC.
    std::string keys;
    // A step that would leave the range 1/16 to 16 is not taken at all, rather than clamped: 12
    // stays 12 because 24 is too fast. From 3, five halvings give 0.09375, and the next two are
    // ignored because 0.046875 is below 0.0625.
    double speed_before;
    // A target before this time is refused and also cancels a jump already requested, as in "G5G"
    // with 10 here. With 0, typed times pass: 1:02:03 is 3600 + 120 + 3 = 3723, and "5:" is 5 * 60
    // = 300. In "1:2:3:4" the third colon is refused and drops the time so far, leaving 4.
    double last_ts;  // pkt_last_ts of the controls, seconds
    // When set, q does not quit.
    bool persist;
    Outcome want;
};

// Stands in the table for vesk_timespec_max, which Effect compares as a timespec and not as a
// number of seconds.
constexpr double END = INFINITY;

const Case cases[] = {
    {"double", "}", 1, 0, false, {2, false, false, false, false, 0}},
    {"double up to 16", "}}}}", 1, 0, false, {16, false, false, false, false, 0}},
    {"no doubling above 16", "}}}}}", 1, 0, false, {16, false, false, false, false, 0}},
    {"no doubling from 12", "}", 12, 0, false, {12, false, false, false, false, 0}},
    {"halve down to 1/16", "{{{{{", 1, 0, false, {0.0625, false, false, false, false, 0}},
    {"halving 3 stops at 0.09375",
     "{{{{{{{",
     3,
     0,
     false,
     {0.09375, false, false, false, false, 0}},
    {"DEL resets the speed", "}}\x7f", 1, 0, false, {1, false, false, false, false, 0}},
    {"space pauses", " ", 1, 0, false, {1, true, false, false, false, 0}},
    {"p resumes", " p", 1, 0, false, {1, false, false, false, false, 0}},
    {"dot skips", ".", 1, 0, false, {1, false, true, false, false, 0}},
    {"q quits", "q", 1, 0, false, {1, false, false, true, false, 0}},
    {"q with persist", "q", 1, 0, true, {1, false, false, false, false, 0}},
    {"quit stops reading", "q}", 1, 0, false, {1, false, false, true, false, 0}},
    {"typed seconds", "20G", 1, 0, false, {1, false, false, false, true, 20}},
    {"typed h:m:s", "1:02:03G", 1, 0, false, {1, false, false, false, true, 3723}},
    {"trailing colon", "5:G", 1, 0, false, {1, false, false, false, true, 300}},
    {"G alone goes to the end", "G", 1, 0, false, {1, false, false, false, true, END}},
    {"G after a used time", "20GG", 1, 0, false, {1, false, false, false, true, END}},
    {"no seeking back", "5G", 1, 10, false, {1, false, false, false, false, 0}},
    {"seeking back cancels", "G5G", 1, 10, false, {1, false, false, false, false, 0}},
    {"refused colon starts anew", "1:2:3:4G", 1, 0, false, {1, false, false, false, true, 4}},
    {"other byte ends the time", "2x7G", 1, 0, false, {1, false, false, false, true, 7}},
    {"high bytes end the time",
     "2\xc3\xa9"
     "7G",
     1,
     0,
     false,
     {1, false, false, false, true, 7}},
    {"dot is a key, not a fraction", "2.5G", 1, 0, false, {1, false, true, false, true, 5}},
    {"cursor keys",
     "\x1b[A\x1b[1;5C\x1bOA\x1bOq\x1b[15~",
     1,
     0,
     false,
     {1, false, false, false, false, 0}},
    {"mouse report", "\x1b[M q.", 1, 0, false, {1, false, false, false, false, 0}},
    {"mouse report then a key", "\x1b[M}}}}", 1, 0, false, {2, false, false, false, false, 0}},
    {"string ended by BEL", "\x1b]0;q. G\x07}", 1, 0, false, {2, false, false, false, false, 0}},
    {"string ended by ESC", "\x1bPq.\x07G\x1b\\}", 1, 0, false, {2, false, false, false, false, 0}},
    {"ESC ESC", "\x1b\x1bq}", 1, 0, false, {2, false, false, false, false, 0}},
    {"ESC then a control byte", "\x1b ", 1, 0, false, {1, true, false, false, false, 0}},
    {"parameters ended by a high byte",
     "\x1b[1\xc3}",
     1,
     0,
     false,
     {2, false, false, false, false, 0}},
    {"ignored bytes", "xyzAZ\r\n\t", 1, 0, false, {1, false, false, false, false, 0}},
};

struct timespec seconds(double s)
{
    struct timespec ts;
    vesk_timespec_from_fp(s, &ts);
    return ts;
}

class Keys : public ::testing::TestWithParam<Case> {};

// Reads what the pipe holds into keys and ctl; whether it asked to quit.
bool read_keys(vesk_play_keys *keys, vesk_play_ctl *ctl, bool *pended = nullptr)
{
    bool quit = false, resumed = false, ended = false;
    vesk_errs *errs = nullptr;
    EXPECT_EQ(vesk_play_keys_read(&errs, keys, ctl, &quit, &resumed, &ended), 0);
    EXPECT_EQ(errs, nullptr);
    // A caller that passes no pended expects the pipe's writer to be still open, so an end of
    // input reported here is a failure.
    if (pended != nullptr)
        *pended = ended;
    else
        EXPECT_FALSE(ended);
    return quit;
}

TEST_P(Keys, Effect)
{
    const Case &c = GetParam();
    PipeStdin in;
    vesk_play_keys keys;
    vesk_play_ctl ctl;
    ctl.speed = seconds(c.speed_before);
    ctl.pkt_last_ts = seconds(c.last_ts);
    ctl.persist = c.persist;
    // The keys have to be in the pipe before the read, which does not wait for them.
    in.send(c.keys);
    bool quit = read_keys(&keys, &ctl);
    EXPECT_DOUBLE_EQ(vesk_timespec_to_fp(&ctl.speed), c.want.speed);
    EXPECT_EQ(ctl.paused, c.want.paused);
    EXPECT_EQ(ctl.skip, c.want.skip);
    EXPECT_EQ(quit, c.want.quit);
    EXPECT_EQ(ctl.goto_active, c.want.goto_active);
    // Infinity has to be caught first, since it marks the end of the log and is no number of
    // seconds to compare with.
    if (c.want.goto_active && std::isinf(c.want.goto_s)) {
        EXPECT_EQ(vesk_timespec_cmp(&ctl.goto_ts, &vesk_timespec_max), 0);
    } else if (c.want.goto_active) {
        EXPECT_DOUBLE_EQ(vesk_timespec_to_fp(&ctl.goto_ts), c.want.goto_s);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Keys, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "q quits" becomes q_quits. The results must
                             // also be unique, which new rows have to respect. The cast is needed
                             // because isalnum is undefined for negative char values.
                             for (const char *p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(KeysInPieces, SequenceSplitAcrossReadsIsStillFiltered)
{
    PipeStdin in;
    vesk_play_keys keys;
    vesk_play_ctl ctl;
    // The filter's state lives in keys, so the same object has to be passed to every read.
    in.send("\x1b[");
    EXPECT_FALSE(read_keys(&keys, &ctl));
    in.send("Mq.");
    EXPECT_FALSE(read_keys(&keys, &ctl));
    // M was followed by q and a dot, two of the three bytes of the mouse report. This q is the
    // third and is swallowed; only the next one is a key.
    in.send("q");
    EXPECT_FALSE(read_keys(&keys, &ctl));
    EXPECT_FALSE(ctl.skip);
    in.send("q");
    EXPECT_TRUE(read_keys(&keys, &ctl));
}

TEST(KeysInPieces, EndOfInputIsReported)
{
    PipeStdin in;
    vesk_play_keys keys;
    vesk_play_ctl ctl;
    in.send("}");
    // The key sent before the close must still take effect, in the same read that reports the end.
    in.close_writer();
    bool ended = false;
    EXPECT_FALSE(read_keys(&keys, &ctl, &ended));
    EXPECT_TRUE(ended);
    EXPECT_DOUBLE_EQ(vesk_timespec_to_fp(&ctl.speed), 2);
}

TEST(KeysInPieces, TypedTimeSurvivesAcrossReads)
{
    PipeStdin in;
    vesk_play_keys keys;
    vesk_play_ctl ctl;
    // The unfinished time is kept in keys between reads: one minute here and 30 seconds in the
    // next piece make 90.
    in.send("1:");
    EXPECT_FALSE(read_keys(&keys, &ctl));
    in.send("30G");
    EXPECT_FALSE(read_keys(&keys, &ctl));
    EXPECT_TRUE(ctl.goto_active);
    EXPECT_DOUBLE_EQ(vesk_timespec_to_fp(&ctl.goto_ts), 90);
}

TEST(KeysFeed, ResumingIsTold)
{
    vesk_play_keys keys;
    vesk_play_ctl ctl;
    // Feeds single bytes without a pipe. The same toggle reports nothing when it pauses and
    // resumed when it ends a pause, so the caller learns that playback starts again.
    EXPECT_EQ(vesk_play_keys_feed(&keys, &ctl, ' '), vesk_play_key_effect::none);
    EXPECT_TRUE(ctl.paused);
    EXPECT_EQ(vesk_play_keys_feed(&keys, &ctl, 'p'), vesk_play_key_effect::resumed);
    EXPECT_FALSE(ctl.paused);
    EXPECT_EQ(vesk_play_keys_feed(&keys, &ctl, 'q'), vesk_play_key_effect::quit);
}

}  // namespace

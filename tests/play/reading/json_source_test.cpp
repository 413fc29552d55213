// Tests of the message source: order checks, window suppression, filters, waits, locations.
#include "play/json_source.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "lib/misc.h"
#include "lib/rc.h"
#include "play/fd_json_reader.h"
#include "tests/play/reading/msg_helpers.h"

using vesk_test::describe;
using vesk_test::message_text;

namespace {

// A reader over a list of items: a JSON text is returned parsed, an empty
// item means "nothing now" (null).  The location is the item's index.
class list_reader : public vesk_json_reader {
public:
    explicit list_reader(std::vector<std::string> *items) : items_(items) {}

    size_t loc_get() const override { return next_; }
    vesk_cstr loc_fmt(size_t loc) const override { return vesk_json_reader_loc_text(loc); }
    vesk_grc read(json_object **pobj) override
    {
        *pobj = nullptr;
        if (next_ >= items_->size())
            return 0;
        const std::string &item = (*items_)[next_++];
        if (!item.empty())
            *pobj = vesk_test::parse(item).release();
        return 0;
    }

private:
    std::vector<std::string> *items_;
    size_t next_ = 0;
};

// A message with the given id, pos and timing over output text.
std::string msg(size_t id, int pos, const std::string &timing, const std::string &out_txt = "",
                std::vector<std::pair<std::string, std::string>> extra = {})
{
    extra.push_back({"id", std::to_string(id)});
    extra.push_back({"pos", std::to_string(pos)});
    extra.push_back({"timing", "\"" + timing + "\""});
    extra.push_back({"out_txt", "\"" + out_txt + "\""});
    return message_text(extra);
}

// Reads up to n times: packets as text, "none" for a void packet, "err N"
// for a failure.
std::vector<std::string> read_n(vesk_source *source, size_t n)
{
    std::vector<std::string> got;
    for (size_t i = 0; i < n; i++) {
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        vesk_grc grc = source->read(&pkt);
        got.push_back(grc != 0                 ? "err " + std::to_string(grc)
                      : vesk_pkt_is_void(&pkt) ? "none"
                                               : describe(pkt));
        vesk_pkt_cleanup(&pkt);
    }
    return got;
}

// A source over a list reader of `items`, owning the reader.
vesk_source_ptr open_source(std::vector<std::string> *items, vesk_json_source_params &params)
{
    params.reader.reset(new list_reader(items));
    vesk_source_ptr source;
    EXPECT_EQ(vesk_json_source_create(&source, &params), 0);
    EXPECT_TRUE(source && source->is_valid());
    return source;
}

using strings = std::vector<std::string>;

// Messages in, packets out: the items the reader serves ("" for "nothing
// now"), lax, the buffer size, and the results of as many reads.
struct sequence_case {
    const char *name;
    strings items;
    bool lax;
    size_t io_size;
    strings want;
};

class SequenceTest : public testing::TestWithParam<sequence_case> {};

TEST_P(SequenceTest, Plays)
{
    sequence_case c = GetParam();
    vesk_json_source_params params{};
    params.lax = c.lax;
    params.io_size = c.io_size;
    vesk_source_ptr source = open_source(&c.items, params);
    EXPECT_EQ(read_n(source.get(), c.want.size()), c.want);
    source.reset();
}

const sequence_case sequence_cases[] = {
    {"consecutive_ids",
     {msg(5, 0, ">1", "a"), msg(6, 10, ">1", "b")},
     false,
     4096,
     {"o@0:a", "o@10:b", "none"}},
    {"first_id_any",
     {msg(1000, 0, ">1", "a"), msg(1001, 0, ">1", "b")},
     false,
     4096,
     {"o@0:a", "o@0:b", "none"}},
    // The failed message is not accepted: the next one is measured against 5 too.
    {"id_gap_strict",
     {msg(5, 0, ">1", "a"), msg(7, 10, ">1", "b"), msg(8, 20, ">1", "c")},
     false,
     4096,
     {"o@0:a", "err 13", "err 13", "none"}},
    {"id_gap_lax",
     {msg(5, 0, ">1", "a"), msg(7, 10, ">1", "b")},
     true,
     4096,
     {"o@0:a", "o@10:b", "none"}},
    {"id_repeated_lax",
     {msg(5, 0, ">1", "a"), msg(5, 10, ">1", "b")},
     true,
     4096,
     {"o@0:a", "err 13"}},
    {"timestamp_backwards",
     {msg(1, 1000, ">1+5>1", "ab"), msg(2, 500, ">1", "c")},
     false,
     4096,
     {"o@1000:a", "o@1005:b", "err 14"}},
    {"timestamp_equal",
     {msg(1, 1000, ">1", "a"), msg(2, 1000, ">1", "b")},
     false,
     4096,
     {"o@1000:a", "o@1000:b", "none"}},
    {"window_repeats_dropped",
     {msg(1, 0, "=80x24>1", "a"), msg(2, 10, "=80x24>1", "b"), msg(3, 20, "=80x24"),
      msg(4, 30, "=100x30>1", "c"), msg(5, 40, "=100x30>1", "d")},
     false,
     4096,
     {"w@0:80x24", "o@0:a", "o@10:b", "w@30:100x30", "o@30:c", "o@40:d", "none"}},
    {"smallest_buffer",
     {msg(1, 0, ">3", "a\u00e9\u20ac")},
     false,
     4,
     {"o@0:a\xC3\xA9", "o@0:\xE2\x82\xAC", "none"}},
    {"order_across_waits",
     {msg(1, 0, ">1", "a"), "", msg(2, 10, ">1", "b"), "", msg(4, 20, ">1", "c")},
     false,
     4096,
     {"o@0:a", "none", "o@10:b", "none", "err 13"}},
    // A bad record fails the read even when bytes had been collected before it.
    {"parser_failures_pass",
     {msg(1, 0, ">1?", "a"), message_text({{"id", "2"}}, {"host"}), msg(3, 0, ">1", "c")},
     true,
     4096,
     {"err 9", "err 2", "o@0:c", "none"}},
};

INSTANTIATE_TEST_SUITE_P(Messages, SequenceTest, testing::ValuesIn(sequence_cases),
                         [](const testing::TestParamInfo<sequence_case> &info) {
                             return std::string(info.param.name);
                         });

// Filters: (host, rec_filter, rec, user, term, session) and what plays.
TEST(JsonSource, Filters)
{
    struct filter_case {
        const char *name;
        vesk_json_source_params params;
        strings want;
    } cases[] = {
        {"none", {}, {"o@0:a", "o@0:b", "o@0:c", "o@0:d", "none"}},
        {"host", {.hostname = "h2"}, {"o@0:b", "none"}},
        {"rec", {.rec_filter = true, .rec = "r3"}, {"o@0:c", "none"}},
        {"rec_absent", {.rec_filter = true, .rec = nullptr}, {"o@0:d", "none"}},
        {"user", {.username = "u2"}, {"o@0:c", "o@0:d", "none"}},
        {"session", {.session_id = 7}, {"o@0:d", "none"}},
        {"term_mismatch", {.terminal = "xterm"}, {"o@0:a", "o@0:b", "err 15", "o@0:d"}},
        {"term_after_skips", {.hostname = "h1", .terminal = "vt100"}, {"err 15", "none"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> items = {
            msg(1, 0, ">1", "a", {{"host", "\"h1\""}}),
            msg(2, 0, ">1", "b", {{"host", "\"h2\""}}),
            msg(3, 0, ">1", "c", {{"rec", "\"r3\""}, {"user", "\"u2\""}, {"term", "\"vt100\""}}),
            message_text({{"id", "4"},
                          {"timing", "\">1\""},
                          {"out_txt", "\"d\""},
                          {"user", "\"u2\""},
                          {"session", "7"}},
                         {"rec"}),
        };
        c.params.lax = true;
        c.params.io_size = 64;
        vesk_source_ptr source = open_source(&items, c.params);
        EXPECT_EQ(read_n(source.get(), c.want.size()), c.want);
        source.reset();
    }
}

// Over a real log file the location names the line of the message that
// failed, also when the failure comes from a later packet of it.
TEST(JsonSource, LocationNamesTheLineOfTheFailingMessage)
{
    struct loc_case {
        const char *name;
        std::string log;
        size_t reads;         // reads before the failing one
        const char *where;    // location taken before the failing read
        const char *message;  // text of the failure's code
    } cases[] = {
        {"bad_second_packet", msg(1, 0, ">1+5?", "a") + "\n", 1, "line 1",
         "Message has invalid \"timing\" field value"},
        {"incomplete_line", msg(1, 0, ">1", "a") + "\n{\"id\":\n", 1, "line 2",
         "Incomplete message object line encountered"},
        {"id_out_of_order", msg(1, 0, ">1", "a") + "\n" + msg(3, 0, ">1", "b") + "\n", 1, "line 2",
         "Message ID is out of order"},
        {"late_timestamp", msg(1, 10, ">1+5>1", "ab") + "\n" + msg(2, 0, ">1", "c") + "\n", 2,
         "line 2", "Packet timestamp is out of order"},
        {"bad_member_third_line",
         msg(1, 0, ">1", "a") + "\n" + msg(2, 0, ">1", "b") + "\n" +
             message_text({{"id", "3"}, {"session", "0"}}) + "\n",
         2, "line 3", "Message has invalid \"session\" field value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = memfd_create("log", 0);
        ASSERT_EQ(write(fd, c.log.data(), c.log.size()), static_cast<ssize_t>(c.log.size()));
        lseek(fd, 0, SEEK_SET);
        vesk_fd handed(fd);
        vesk_json_source_params params{};
        ASSERT_EQ(vesk_fd_json_reader_create(&params.reader, &handed, 65536, nullptr), 0);
        params.io_size = 4096;
        vesk_source_ptr source;
        ASSERT_EQ(vesk_json_source_create(&source, &params), 0);
        vesk_pkt pkt;
        for (size_t i = 0; i < c.reads; i++) {
            vesk_pkt_init(&pkt);
            ASSERT_EQ(source->read(&pkt), 0);
            ASSERT_FALSE(vesk_pkt_is_void(&pkt));
        }
        size_t loc = source->loc_get();
        vesk_pkt_init(&pkt);
        EXPECT_STREQ(vesk_grc_strerror(source->read(&pkt)), c.message);
        vesk_cstr text(source->loc_fmt(loc));
        EXPECT_STREQ(text.get(), c.where);
        source.reset();
    }
}

// After a failure the location is that of the failing message, also when
// the reader passed lines of other recordings on the way to it.
TEST(JsonSource, LocationAfterAFailurePassesSkippedLines)
{
    std::string log = message_text({{"id", "1"}, {"rec", "\"b\""}}) + "\n" +
                      message_text({{"id", "1"}, {"rec", "\"b\""}}) + "\n" +
                      message_text({{"id", "1"}, {"rec", "\"a\""}, {"session", "0"}}) + "\n";
    int fd = memfd_create("log", 0);
    ASSERT_EQ(write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));
    lseek(fd, 0, SEEK_SET);
    vesk_fd handed(fd);
    vesk_json_source_params params{};
    ASSERT_EQ(vesk_fd_json_reader_create(&params.reader, &handed, 65536, "a"), 0);
    params.io_size = 4096;
    vesk_source_ptr source;
    ASSERT_EQ(vesk_json_source_create(&source, &params), 0);
    vesk_pkt pkt;
    vesk_pkt_init(&pkt);
    EXPECT_STREQ(vesk_grc_strerror(source->read(&pkt)),
                 "Message has invalid \"session\" field value");
    vesk_cstr text(source->loc_fmt(source->loc_get()));
    EXPECT_STREQ(text.get(), "line 3");
    source.reset();
}

// The source takes the reader only when it is made, and destroys it with
// itself.
TEST(JsonSource, TakesTheReaderAndDestroysItWithItself)
{
    static int destroyed;
    struct counted_reader final : list_reader {
        using list_reader::list_reader;
        ~counted_reader() override { destroyed++; }
    };
    destroyed = 0;
    std::vector<std::string> items = {msg(1, 0, ">1", "a")};
    vesk_json_source_params params{};
    params.reader.reset(new counted_reader(&items));
    params.io_size = 4;
    vesk_source_ptr source;
    ASSERT_EQ(vesk_json_source_create(&source, &params), 0);
    EXPECT_EQ(params.reader, nullptr);  // taken
    EXPECT_EQ(read_n(source.get(), 2), (std::vector<std::string>{"o@0:a", "none"}));
    EXPECT_EQ(destroyed, 0);
    source.reset();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace

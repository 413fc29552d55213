// Tests of the source and sink interfaces: the defaults of the optional
// operations, destruction through the owning pointer, and the whole-packet
// write.
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <type_traits>

#include "lib/grc.h"
#include "lib/sink.h"
#include "lib/source.h"

namespace {

// What an interface type must be, for a concrete type and one that leaves
// out the required operation: the interface and the incomplete type cannot
// be made, the concrete one can; destruction through the owning pointer
// reaches the concrete type; instances are never copied.
template <class Interface, class Concrete, class Incomplete>
constexpr bool interface_shape =
    std::is_abstract_v<Interface> &&std::is_abstract_v<Incomplete> &&
    !std::is_abstract_v<Concrete> && std::has_virtual_destructor_v<Interface> &&
    !std::is_copy_constructible_v<Concrete> && !std::is_copy_assignable_v<Concrete>;

// What the test sinks saw.
int destroyed;

// A sink that takes at most `chunk` bytes per write and can report EINTR
// once before each success.
class test_sink final : public vesk_sink {
public:
    test_sink(size_t chunk, bool eintr_each, std::string *taken)
        : chunk_(chunk), eintr_each_(eintr_each), taken_(taken)
    {}
    ~test_sink() override { destroyed++; }

    vesk_grc write(const vesk_pkt *pkt, vesk_pkt_pos *pos, const vesk_pkt_pos *end) override
    {
        if (eintr_each_) {
            eintr_next_ = !eintr_next_;
            if (eintr_next_)
                return vesk_grc_from_errno(EINTR);
        }
        vesk_pkt_pos_move(pos, pkt, 0);
        size_t n = end->val - pos->val;
        if (n > chunk_)
            n = chunk_;
        taken_->append(reinterpret_cast<const char *>(pkt->data.io.buf) + pos->val, n);
        vesk_pkt_pos_move(pos, pkt, static_cast<int64_t>(n));
        return 0;
    }

private:
    size_t chunk_;
    bool eintr_each_;
    bool eintr_next_ = false;
    std::string *taken_;
};

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        destroyed = 0;
        vesk_pkt_init_io(&pkt, &ts, &ts, true, data, false, sizeof(data) - 1);
    }
    struct timespec ts = {1, 0};
    uint8_t data[11] = "0123456789";
    vesk_pkt pkt;
    std::string taken;
};

TEST_F(SinkTest, DefaultsOfAbsentOperations)
{
    vesk_sink_ptr sink(new test_sink(4, false, &taken));
    EXPECT_TRUE(sink->is_valid());
    EXPECT_EQ(sink->cut(), 0);
    EXPECT_EQ(sink->flush(), 0);
    sink->io_close(true);
    sink.reset();
    EXPECT_EQ(destroyed, 1);
    sink.reset();  // none: nothing
    EXPECT_EQ(destroyed, 1);
}

TEST_F(SinkTest, WriteWithPositionIsOneCallUpToEnd)
{
    vesk_sink_ptr sink(new test_sink(100, false, &taken));
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    vesk_pkt_pos end = {VESK_PKT_IO, 4};
    EXPECT_EQ(vesk_sink_write(sink.get(), &pkt, &pos, &end), 0);
    EXPECT_EQ(taken, "0123");
    EXPECT_EQ(vesk_sink_write(sink.get(), &pkt, &pos, nullptr), 0);  // no end: past the packet
    EXPECT_EQ(taken, "0123456789");
    EXPECT_EQ(pos.val, 10u);
}

TEST_F(SinkTest, WriteWithoutPositionLoopsOverPartialWritesAndEintr)
{
    for (bool eintr : {false, true}) {
        SCOPED_TRACE(eintr);
        taken.clear();
        vesk_sink_ptr sink(new test_sink(3, eintr, &taken));
        EXPECT_EQ(vesk_sink_write(sink.get(), &pkt, nullptr, nullptr), 0);
        EXPECT_EQ(taken, "0123456789");
    }
}

// What a sink type must be (the compiler checks the type): write is required
// (a type without it cannot be made), destruction through vesk_sink_ptr
// reaches the concrete type, an instance is never copied; is_valid is the
// instance's, true unless it says otherwise.
TEST(SinkType, Validity)
{
    struct no_write : vesk_sink {};
    static_assert(interface_shape<vesk_sink, test_sink, no_write>);

    struct broken_sink final : vesk_sink {
        vesk_grc write(const vesk_pkt *, vesk_pkt_pos *, const vesk_pkt_pos *) override
        {
            return 0;
        }
        bool is_valid() const override { return false; }
    };
    std::string taken;
    vesk_sink_ptr good(new test_sink(1, false, &taken));
    vesk_sink_ptr broken(new broken_sink);
    EXPECT_TRUE(good->is_valid());
    EXPECT_FALSE(broken->is_valid());
    destroyed = 0;
    good.reset();  // through the base pointer
    EXPECT_EQ(destroyed, 1);
}

// A source whose location operations are chosen per case.
class test_source final : public vesk_source {
public:
    enum locs { none, count_only, both };
    test_source(locs locs, size_t loc, bool valid) : locs_(locs), loc_(loc), valid_(valid) {}

    bool is_valid() const override { return valid_; }
    size_t loc_get() const override { return locs_ == none ? vesk_source::loc_get() : loc_; }
    vesk_cstr loc_fmt(size_t loc) const override
    {
        if (locs_ == none)
            return vesk_source::loc_fmt(loc);
        if (locs_ == count_only)
            return vesk_source_loc_text(loc);
        char *text = nullptr;
        return vesk_cstr(asprintf(&text, "%zums", loc) < 0 ? nullptr : text);
    }
    vesk_grc read(vesk_pkt *) override { return 7; }

private:
    locs locs_;
    size_t loc_;
    bool valid_;
};

TEST(Source, LocationTexts)
{
    struct Case {
        const char *name;
        test_source::locs locs;
        size_t loc_got;
        const char *text;
    } cases[] = {
        {"no location operations", test_source::none, 0, "unknown location"},
        {"a count, no text of its own", test_source::count_only, 42, "location 42"},
        {"both", test_source::both, 42, "42ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_source_ptr source(new test_source(c.locs, 42, true));
        EXPECT_EQ(source->loc_get(), c.loc_got);
        vesk_cstr text = source->loc_fmt(42);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text.get(), c.text);
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        EXPECT_EQ(source->read(&pkt), 7);
    }
}

TEST(Source, Validity)
{
    // The type: read is required, the location operations are optional and
    // independent of each other, destruction reaches the concrete type, no copies.
    struct no_read : vesk_source {
        size_t loc_get() const override { return 1; }
    };
    static_assert(interface_shape<vesk_source, test_source, no_read>);

    // The instance.
    for (bool valid : {false, true}) {
        vesk_source_ptr source(new test_source(test_source::none, 0, valid));
        EXPECT_EQ(source->is_valid(), valid);
    }
}

}  // namespace

// Tests of packets and packet positions.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "lib/pkt.h"

namespace {

// The two times differ in both fields, so a check can tell which of a packet's two timestamps was
// filled or compared.
const struct timespec ts1 = {1, 2};
const struct timespec ts2 = {3, 4};
// Each byte is the digit of its own index. Packets built on this static array pass false for
// ownership, because cleanup frees what a packet owns.
uint8_t bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(Pkt, TypeNames)
{
    EXPECT_STREQ(vesk_pkt_type_to_str(VESK_PKT_VOID), "void");
    EXPECT_STREQ(vesk_pkt_type_to_str(VESK_PKT_WINDOW), "window");
    EXPECT_STREQ(vesk_pkt_type_to_str(VESK_PKT_IO), "I/O");
    EXPECT_STREQ(vesk_pkt_type_to_str(7), "unknown");
    EXPECT_STREQ(vesk_pkt_type_to_str(-1), "unknown");
    // Valid types end at 2, so adding a packet type moves this boundary and the 3 used as an
    // invalid type further down.
    EXPECT_TRUE(vesk_pkt_type_is_valid(2));
    EXPECT_FALSE(vesk_pkt_type_is_valid(3));
    EXPECT_FALSE(vesk_pkt_type_is_valid(-1));
}

TEST(Pkt, InitAndValidity)
{
    vesk_pkt pkt;
    // Junk in every byte means that the void type and zero seconds seen below must have been
    // written by the init call, not left over from a lucky stack.
    memset(&pkt, 0xAB, sizeof(pkt));
    vesk_pkt_init(&pkt);
    EXPECT_TRUE(vesk_pkt_is_void(&pkt));
    EXPECT_TRUE(vesk_pkt_is_valid(&pkt));
    EXPECT_EQ(pkt.timestamp.tv_sec, 0);

    // The first time becomes timestamp and the second real_timestamp, hence the 3 seconds expected
    // below.
    vesk_pkt_init_eof(&pkt, &ts1, &ts2, true);
    EXPECT_TRUE(vesk_pkt_is_eof(&pkt));
    EXPECT_TRUE(vesk_pkt_is_valid(&pkt));
    EXPECT_EQ(pkt.data.io.buf, nullptr);
    EXPECT_FALSE(pkt.data.io.buf_owned);
    EXPECT_TRUE(pkt.data.io.output);
    EXPECT_EQ(pkt.real_timestamp.tv_sec, 3);

    // An I/O packet of length 0 is end of file even when its buffer is not null.
    vesk_pkt_init_io(&pkt, &ts1, &ts2, false, bytes, false, 0);
    EXPECT_TRUE(vesk_pkt_is_eof(&pkt));
    // A null buffer is valid only with length 0: claiming 5 bytes fails, claiming none passes.
    vesk_pkt_init_io(&pkt, &ts1, &ts2, false, nullptr, false, 5);
    EXPECT_FALSE(vesk_pkt_is_valid(&pkt));
    vesk_pkt_init_io(&pkt, &ts1, &ts2, false, nullptr, false, 0);
    EXPECT_TRUE(vesk_pkt_is_valid(&pkt));

    vesk_pkt_init_window(&pkt, &ts1, &ts2, 80, 24);
    EXPECT_EQ(pkt.type, VESK_PKT_WINDOW);
    EXPECT_EQ(pkt.data.window.width, 80);
    EXPECT_EQ(pkt.data.window.height, 24);
    EXPECT_FALSE(vesk_pkt_is_eof(&pkt));
    // The type is overwritten by hand since the init calls set only real types.
    pkt.type = static_cast<vesk_pkt_type>(3);
    EXPECT_FALSE(vesk_pkt_is_valid(&pkt));
    EXPECT_FALSE(vesk_pkt_is_valid(nullptr));
}

TEST(Pkt, CleanupFreesOnlyOwnedData)
{
    vesk_pkt pkt;
    // This array is on the stack, so cleanup must leave it alone; freeing it would be an error.
    uint8_t borrowed[3] = {1, 2, 3};
    vesk_pkt_init_io(&pkt, &ts1, &ts2, true, borrowed, false, 3);
    vesk_pkt_cleanup(&pkt);
    EXPECT_TRUE(vesk_pkt_is_void(&pkt));
    EXPECT_EQ(borrowed[2], 3);

    // Ownership passes to the packet, so the buffer has to come from malloc and the test does not
    // free it itself.
    auto *owned = static_cast<uint8_t *>(malloc(4));
    memcpy(owned, "abcd", 4);
    vesk_pkt_init_io(&pkt, &ts1, &ts2, true, owned, true, 4);
    vesk_pkt_cleanup(&pkt);  // the leak checker would see a missed free
    EXPECT_TRUE(vesk_pkt_is_void(&pkt));
    EXPECT_EQ(pkt.data.io.buf, nullptr);
}

TEST(Pkt, Equality)
{
    // A copy at another address makes equality depend on the bytes, not on the pointers.
    uint8_t other[10];
    memcpy(other, bytes, sizeof(other));
    vesk_pkt a, b;
    vesk_pkt_init_io(&a, &ts1, &ts1, true, bytes, false, 10);
    // Here b claims to own a stack array only to vary the flag, so it must not be handed to
    // vesk_pkt_cleanup.
    vesk_pkt_init_io(&b, &ts1, &ts2, true, other, true, 10);
    EXPECT_TRUE(vesk_pkt_is_equal(&a, &b));  // real_timestamp, buf_owned ignored
    // Changing the last byte catches a comparison that stops short of the full length.
    other[9] = 'x';
    EXPECT_FALSE(vesk_pkt_is_equal(&a, &b));
    // From here each b differs from a in one compared property: direction, then timestamp, then
    // length.
    vesk_pkt_init_io(&b, &ts1, &ts1, false, bytes, false, 10);
    EXPECT_FALSE(vesk_pkt_is_equal(&a, &b));
    vesk_pkt_init_io(&b, &ts2, &ts1, true, bytes, false, 10);
    EXPECT_FALSE(vesk_pkt_is_equal(&a, &b));
    vesk_pkt_init_io(&b, &ts1, &ts1, true, bytes, false, 9);
    EXPECT_FALSE(vesk_pkt_is_equal(&a, &b));

    vesk_pkt_init_window(&a, &ts1, &ts1, 80, 24);
    vesk_pkt_init_window(&b, &ts1, &ts2, 80, 24);
    EXPECT_TRUE(vesk_pkt_is_equal(&a, &b));
    vesk_pkt_init_window(&b, &ts1, &ts1, 80, 25);
    EXPECT_FALSE(vesk_pkt_is_equal(&a, &b));

    vesk_pkt_init(&a);
    vesk_pkt_init(&b);
    EXPECT_TRUE(vesk_pkt_is_equal(&a, &b));
    vesk_pkt_init_eof(&a, &ts1, &ts1, true);
    vesk_pkt_init_eof(&b, &ts1, &ts2, true);
    EXPECT_TRUE(vesk_pkt_is_equal(&a, &b));
}

TEST(PktPos, VoidPositionOverEachPacket)
{
    vesk_pkt io, eof, window, none;
    vesk_pkt_init_io(&io, &ts1, &ts1, true, bytes, false, 10);
    vesk_pkt_init_eof(&eof, &ts1, &ts1, true);
    vesk_pkt_init_window(&window, &ts1, &ts1, 80, 24);
    vesk_pkt_init(&none);
    struct Case {
        const char *name;
        const vesk_pkt *pkt;
        bool in_before;
        // Type and value expected after one move past the packet: an I/O position ends at the data
        // length, a window position at 1.
        vesk_pkt_type type_after;
        size_t val_after;
    } cases[] = {
        {"I/O", &io, true, VESK_PKT_IO, 10},
        {"end of file", &eof, true, VESK_PKT_IO, 0},
        {"window", &window, true, VESK_PKT_WINDOW, 1},
        {"void", &none, false, VESK_PKT_VOID, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_pkt_pos pos = VESK_PKT_POS_VOID;
        EXPECT_TRUE(vesk_pkt_pos_is_valid(&pos));
        // A void position lies before the content of a real packet, end of file included, but is
        // already past a void packet, which has nothing to consume.
        EXPECT_EQ(vesk_pkt_pos_is_in(&pos, c.pkt), c.in_before);
        EXPECT_EQ(vesk_pkt_pos_is_past(&pos, c.pkt), !c.in_before);
        EXPECT_TRUE(vesk_pkt_pos_is_reachable(&pos, c.pkt));
        vesk_pkt_pos_move_past(&pos, c.pkt);
        EXPECT_EQ(pos.type, c.type_after);
        EXPECT_EQ(pos.val, c.val_after);
        EXPECT_FALSE(vesk_pkt_pos_is_in(&pos, c.pkt));
        // The place just past a packet still counts as reachable, for example 10 in a packet of 10
        // bytes.
        EXPECT_TRUE(vesk_pkt_pos_is_reachable(&pos, c.pkt));
        EXPECT_TRUE(vesk_pkt_pos_is_valid(&pos));
    }
}

TEST(PktPos, MovesOverIoAndWindow)
{
    vesk_pkt io;
    vesk_pkt_init_io(&io, &ts1, &ts1, true, bytes, false, 10);
    vesk_pkt_pos pos = VESK_PKT_POS_VOID;
    // The first move gives the void position the packet's type and counts from 0, so it lands on
    // 3.
    vesk_pkt_pos_move(&pos, &io, 3);
    EXPECT_EQ(pos.type, VESK_PKT_IO);
    EXPECT_EQ(pos.val, 3u);
    EXPECT_TRUE(vesk_pkt_pos_is_in(&pos, &io));
    // 3 + 7 = 10 equals the length: reachable, yet no longer in the packet. Moving by -4 then
    // returns to 6.
    vesk_pkt_pos_move(&pos, &io, 7);
    EXPECT_EQ(pos.val, 10u);
    EXPECT_TRUE(vesk_pkt_pos_is_reachable(&pos, &io));
    EXPECT_FALSE(vesk_pkt_pos_is_in(&pos, &io));
    vesk_pkt_pos_move(&pos, &io, -4);
    EXPECT_EQ(pos.val, 6u);
    vesk_pkt_pos_move(&pos, &io, 0);
    EXPECT_EQ(pos.val, 6u);
    vesk_pkt_pos beyond = {VESK_PKT_IO, 11};
    EXPECT_FALSE(vesk_pkt_pos_is_reachable(&beyond, &io));

    vesk_pkt window;
    vesk_pkt_init_window(&window, &ts1, &ts1, 1, 1);
    vesk_pkt_pos wpos = VESK_PKT_POS_VOID;
    // Even a move by 0 turns a void position into a window position at 0.
    vesk_pkt_pos_move(&wpos, &window, 0);
    EXPECT_EQ(wpos.type, VESK_PKT_WINDOW);
    EXPECT_TRUE(vesk_pkt_pos_is_in(&wpos, &window));
    // A window is one indivisible unit whatever its size: 0 is in it, 1 is past it and 2 is
    // invalid.
    vesk_pkt_pos_move(&wpos, &window, 1);
    EXPECT_FALSE(vesk_pkt_pos_is_in(&wpos, &window));
    vesk_pkt_pos two = {VESK_PKT_WINDOW, 2};
    EXPECT_FALSE(vesk_pkt_pos_is_valid(&two));
    EXPECT_FALSE(vesk_pkt_pos_is_reachable(&two, &window));
    vesk_pkt_pos bad_void = {VESK_PKT_VOID, 1};
    EXPECT_FALSE(vesk_pkt_pos_is_valid(&bad_void));
    EXPECT_FALSE(vesk_pkt_pos_is_valid(nullptr));
}

TEST(PktPos, CmpLooksAtValOnly)
{
    // A result of 0 does not mean equal types: a and c share the value 3 but are I/O and void.
    vesk_pkt_pos a = {VESK_PKT_IO, 3}, b = {VESK_PKT_IO, 5}, c = {VESK_PKT_VOID, 3};
    EXPECT_EQ(vesk_pkt_pos_cmp(&a, &b), -1);
    EXPECT_EQ(vesk_pkt_pos_cmp(&b, &a), 1);
    EXPECT_EQ(vesk_pkt_pos_cmp(&a, &c), 0);
}

}  // namespace

/*
 * Exercises the message bus through its public calls: handlers are subscribed to a message type
 * with a data pointer, a message is sent, and the order of calls is read back from one shared
 * string. The fixture gives each test a freshly initialised context and shuts the bus down
 * afterwards. Most handlers append a name to that string, so a test clears it before sending and
 * then compares it whole. Other tests cover handlers that change subscriptions or send again
 * during delivery, ownership of debug text, and the bit layout of the records.
 */
#include <gtest/gtest.h>

#include "core/messagebus.h"
#include "core/vorn.h"

#include <string>

class bus_test : public ::testing::Test {
protected:
    struct vorn_context ctx = {};
    void SetUp() override { ASSERT_FALSE(cerr_failed(messagebus_init(&ctx))); }
    void TearDown() override { messagebus_done(&ctx); }

    // Everything but the type stays zero, so this suits tests that look only at who was called and
    // at the combined result.
    int send(enum message_type type)
    {
        struct message m = {};
        m.type = type;
        return message_send(&ctx, &m);
    }
};

// Shared by all tests in the process, so text left by an earlier test would break a comparison
// unless it is cleared first.
static std::string trace;

// A handler that records its data's name and returns the value encoded in it.
struct tag {
    const char  *name;
    int         ret;
};

static int record(struct vorn_context *, struct message *, void *data)
{
    auto *t = (tag *)data;
    trace += t->name;
    return t->ret;
}

TEST_F(bus_test, nobody_subscribed)
{
    trace.clear();
    EXPECT_EQ(send(MT_INPUT), 0);
    EXPECT_EQ(trace, "");
}

TEST_F(bus_test, results_combine_and_stop)
{
    // Results are OR-ed in subscription order until a handler returns -1, which ends delivery and
    // adds nothing itself. So 1 and 2 give 3, while 4 then -1 gives 4. In the last row -2 has
    // every bit but the lowest set, and OR-ing in 1 makes -1.
    struct { int first, second, result; const char *trace; } cases[] = {
        { 1, 2, 3, "ab" },
        { -1, 2, 0, "a" },
        { 4, -1, 4, "ab" },
        { -2, 1, -1, "ab" },   // -2 does not stop; its bits go in
    };
    for (auto &c : cases) {
        trace.clear();
        tag a{ "a", c.first }, b{ "b", c.second };
        subscribe(&ctx, MT_COMMAND, record, &a);
        subscribe(&ctx, MT_COMMAND, record, &b);
        EXPECT_EQ(send(MT_COMMAND), c.result);
        EXPECT_EQ(trace, c.trace);
        // The tags die at the end of this pass, so leaving them subscribed would hand dangling
        // pointers to the next send.
        unsubscribe(&ctx, MT_COMMAND, &a);
        unsubscribe(&ctx, MT_COMMAND, &b);
    }
}

TEST_F(bus_test, types_are_separate_and_checked)
{
    trace.clear();
    tag in{ "i", 0 }, cmd{ "c", 0 };
    subscribe(&ctx, MT_INPUT, record, &in);
    subscribe(&ctx, MT_COMMAND, record, &cmd);
    send(MT_COMMAND);
    EXPECT_EQ(trace, "c");

    EXPECT_EQ(subscribe(&ctx, (enum message_type)5, record, &in).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(unsubscribe(&ctx, (enum message_type)5, &in).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(subscribe(&ctx, (enum message_type)-1, record, &in).err, CERR_INVALID_ARGUMENTS);

    // A message of a type outside the table is refused, not used as an index.
    testing::internal::CaptureStderr();
    EXPECT_EQ(send((enum message_type)7), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("message type 7 out of range"),
              std::string::npos);
}

TEST_F(bus_test, unsubscribe_by_data)
{
    trace.clear();
    tag a{ "a", 0 }, b{ "b", 0 };
    subscribe(&ctx, MT_INPUT, record, &a);
    subscribe(&ctx, MT_INPUT, record, &b);
    // The same handler and data may be subscribed twice, and each subscription gets its own call.
    subscribe(&ctx, MT_INPUT, record, &a);
    send(MT_INPUT);
    EXPECT_EQ(trace, "aba");

    trace.clear();
    // One call removes one subscription, the earliest match: "aba" becomes "ba". The second call
    // takes the remaining one and the third finds none.
    EXPECT_FALSE(cerr_failed(unsubscribe(&ctx, MT_INPUT, &a)));
    send(MT_INPUT);
    EXPECT_EQ(trace, "ba");
    EXPECT_FALSE(cerr_failed(unsubscribe(&ctx, MT_INPUT, &a)));
    EXPECT_EQ(unsubscribe(&ctx, MT_INPUT, &a).err, CERR_NOT_FOUND);
}

TEST_F(bus_test, done_removes_everything)
{
    trace.clear();
    tag a{ "a", 0 };
    subscribe(&ctx, MT_INPUT, record, &a);
    // TearDown calls this again, so a repeated shutdown has to be harmless.
    messagebus_done(&ctx);
    EXPECT_EQ(unsubscribe(&ctx, MT_INPUT, &a).err, CERR_NOT_FOUND);
    send(MT_INPUT);
    EXPECT_EQ(trace, "");
}

TEST_F(bus_test, subscribe_out_of_memory)
{
    tag a{ "a", 0 };
    // Makes the very next allocation fail, which is the one subscribe needs. The failed call must
    // leave no entry behind, hence the not-found result below.
    mem_fail_inject(0);
    EXPECT_EQ(subscribe(&ctx, MT_INPUT, record, &a).err, CERR_NOMEM);
    EXPECT_EQ(unsubscribe(&ctx, MT_INPUT, &a).err, CERR_NOT_FOUND);
}

// Handlers that remove subscriptions while the message is being delivered.
struct remover {
    const char          *name;
    struct vorn_context *ctx;
    // Compared with the data pointer given to subscribe, so it can be the remover's own address.
    void                *victim;
};

static int unsubscribe_victim(struct vorn_context *ctx, struct message *, void *data)
{
    auto *r = (remover *)data;
    trace += r->name;
    unsubscribe(ctx, MT_INPUT, r->victim);
    return 0;
}

TEST_F(bus_test, unsubscribe_during_delivery)
{
    trace.clear();
    remover self{ "s", &ctx, nullptr };
    self.victim = &self;
    tag b{ "b", 0 };
    remover next{ "n", &ctx, &b };
    subscribe(&ctx, MT_INPUT, unsubscribe_victim, &self);   // removes itself
    subscribe(&ctx, MT_INPUT, unsubscribe_victim, &next);   // removes the one after it
    subscribe(&ctx, MT_INPUT, record, &b);

    // The first handler drops itself, yet delivery still reaches the second, which drops the third
    // before its turn: "sn". On the next send only "n" is left, and its repeated removal finds
    // nothing.
    send(MT_INPUT);
    EXPECT_EQ(trace, "sn");
    trace.clear();
    send(MT_INPUT);
    EXPECT_EQ(trace, "n");
    EXPECT_EQ(unsubscribe(&ctx, MT_INPUT, &self).err, CERR_NOT_FOUND);
}

static int resend(struct vorn_context *ctx, struct message *m, void *)
{
    trace += "r";
    // Only input messages trigger the inner send, so subscribing this to commands as well would
    // not recurse forever.
    if (m->type == MT_INPUT) {
        struct message cmd = {};
        cmd.type = MT_COMMAND;
        message_send(ctx, &cmd);
    }
    return 0;
}

TEST_F(bus_test, nested_delivery)
{
    trace.clear();
    tag c{ "c", 0 };
    subscribe(&ctx, MT_INPUT, resend, nullptr);
    subscribe(&ctx, MT_COMMAND, record, &c);
    tag after{ "a", 0 };
    subscribe(&ctx, MT_INPUT, record, &after);
    send(MT_INPUT);
    // The inner command is delivered in full before the outer input message moves on to its next
    // handler, so "c" falls between "r" and "a".
    EXPECT_EQ(trace, "rca");
}

TEST_F(bus_test, unclaimed_debug_text_is_freed)
{
    struct message m = {};
    m.type = MT_DEBUG_DRAW;
    m.debug.shape = DEBUG_DRAW_TEXT;
    mem_asprintf(&m.debug.text, "label %d", 1);
    message_send(&ctx, &m);
    // With no subscriber the bus frees the text itself and clears the pointer in the caller's
    // message.
    EXPECT_EQ(m.debug.text, nullptr);     // LeakSanitizer checks the rest
}

// Copies the text before freeing it, since the handler owns the allocation once it has been
// delivered.
static int take_text(struct vorn_context *, struct message *m, void *data)
{
    *(std::string *)data = m->debug.text;
    mem_free(m->debug.text);
    return 0;
}

TEST_F(bus_test, claimed_debug_text_belongs_to_the_handler)
{
    std::string seen;
    subscribe(&ctx, MT_DEBUG_DRAW, take_text, &seen);
    struct message m = {};
    m.type = MT_DEBUG_DRAW;
    m.debug.shape = DEBUG_DRAW_TEXT;
    mem_asprintf(&m.debug.text, "label %d", 2);
    message_send(&ctx, &m);
    EXPECT_EQ(seen, "label 2");
}

TEST(message_records, layout)
{
    // The union is as large as its largest member, the input record.
    struct message m;
    EXPECT_GE(sizeof(m.input), sizeof(m.cmd));
    EXPECT_GE(sizeof(m.input), sizeof(m.debug));
    struct message_command cmd = {};
    cmd.status = 1;
    uint32_t word;
    // Copying the bytes out shows where each bit-field sits: a status of 1 reads as 4, so that
    // field starts at bit 2, and sound_ready reads as 256, bit 8.
    memcpy(&word, &cmd, sizeof(word));
    EXPECT_EQ(word, 1u << 2);
    cmd = {};
    cmd.sound_ready = 1;
    memcpy(&word, &cmd, sizeof(word));
    EXPECT_EQ(word, 1u << 8);
}

/*
 * Checks the life of reference-counted objects: creation and its failures, gets and puts, direct
 * drops, and the static and embedded kinds. Each class pairs a struct with callbacks, and the
 * tests watch drop counters, the class's live count and captured stderr. Class state is global:
 * the registration test and the embedded one both expect the widget class to be unregistered, so
 * they rely on fresh state, as when each test has its own process.
 */
#include <gtest/gtest.h>

#include "core/object.h"

#include <string>

// ref is deliberately usable away from offset 0: the callbacks get a pointer to it and must go
// through container_of, since a plain cast would miss the object.
struct widget {
    int         value;
    struct ref  ref;
    int         *drops;
};

// Fields left out of a ref_new() call are zero, so by default make succeeds and drops go
// uncounted.
struct widget_init_options {
    int     value;
    bool    fail;
    int     *drops;
};

static int make_line;

static cerr widget_make(struct ref *ref, void *_opts)
{
    auto *opts = (widget_init_options *)_opts;
    auto *w = container_of(ref, struct widget, ref);
    EXPECT_EQ(ref_obj(ref), (void *)w);
    if (opts->fail) {
        // Must stay directly above the return: the + 1 names that line, which failed_make compares
        // with the line stored in the error.
        make_line = __LINE__ + 1;
        return cerr_error_reason(CERR_INVALID_ARGUMENTS, "value %d", opts->value);
    }
    w->value = opts->value;
    w->drops = opts->drops;
    return cerr_ok();
}

static void widget_drop(struct ref *ref)
{
    auto *w = container_of(ref, struct widget, ref);
    // Null when the test passed no counter.
    if (w->drops)
        (*w->drops)++;
}

DEFINE_REFCLASS2(widget);

// A class without make, used for static objects only.
struct gadget {
    struct ref ref;
};
struct gadget_init_options {};
static int gadget_drops;
static void gadget_drop(struct ref *) { gadget_drops++; }
DEFINE_REFCLASS_NOMAKE(gadget);

// No make runs for this object, so its class and count are set by hand.
static struct gadget static_gadget = { .ref = { .refclass = &ref_class_gadget, .count = REF_STATIC } };

TEST(object, class_registration_and_live_count)
{
    // Has to precede the first ref_new(), which registers the class.
    EXPECT_TRUE(ref_class_needs_init(&ref_class_widget));
    int drops = 0;
    widget *a = ref_new(widget, .value = 1, .drops = &drops);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->value, 1);
    EXPECT_EQ(a->ref.count, 1);
    EXPECT_EQ(list_last_entry(&ref_classes, struct ref_class, entry), &ref_class_widget);
    EXPECT_EQ(ref_class_widget.nr_active, 1u);
    EXPECT_STREQ(ref_name(a), "struct widget");

    widget *b = ref_new(widget, .value = 2, .drops = &drops);
    EXPECT_EQ(ref_class_widget.nr_active, 2u);
    ref_put(a);
    ref_put(b);
    EXPECT_EQ(drops, 2);
    EXPECT_EQ(ref_class_widget.nr_active, 0u);
    // Registration outlives the last object.
    EXPECT_FALSE(ref_class_needs_init(&ref_class_widget));
}

TEST(object, failed_make)
{
    int drops = 0;
    auto res = ref_new_checked(widget, .value = 7, .fail = true, .drops = &drops);
    EXPECT_EQ(res.err.err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(res.err.line, make_line);
    EXPECT_STREQ(res.err.reason.fmt, "value %d");
    EXPECT_EQ(res.val, nullptr);
    // A failed make leaves the live count at zero and does not run drop.
    EXPECT_EQ(ref_class_widget.nr_active, 0u);
    EXPECT_EQ(drops, 0);

    EXPECT_EQ(ref_new(widget, .fail = true), nullptr);
}

TEST(object, out_of_memory)
{
    // Zero lets no allocation through before the failure.
    mem_fail_inject(0);
    auto res = ref_new_checked(widget, .value = 1);
    EXPECT_EQ(res.err.err, CERR_NOMEM);
    EXPECT_EQ(res.val, nullptr);
    EXPECT_EQ(ref_class_widget.nr_active, 0u);
}

TEST(object, consume_hands_over_the_creation_reference)
{
    widget *w = ref_new(widget, .value = 1);
    // With the flag set, the first get takes over the creation reference: the count goes 1, 1,
    // then 2 on the second get, so two puts balance it.
    w->ref.consume = true;
    EXPECT_TRUE(ref_get(w));
    EXPECT_EQ(w->ref.count, 1);
    EXPECT_FALSE(w->ref.consume);
    EXPECT_TRUE(ref_get(w));
    EXPECT_EQ(w->ref.count, 2);
    ref_put(w);
    ref_put(w);
    EXPECT_EQ(ref_class_widget.nr_active, 0u);
}

TEST(object, static_objects_are_left_alone)
{
    testing::internal::CaptureStderr();
    ref_put(&static_gadget);
    EXPECT_FALSE(ref_get(&static_gadget));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ref_put() on static object struct gadget"), std::string::npos) << err;
    EXPECT_NE(err.find("ref_get() on static object struct gadget"), std::string::npos) << err;
    EXPECT_EQ(static_gadget.ref.count, REF_STATIC);
    EXPECT_EQ(gadget_drops, 0);

    // Dropping a static object runs its drop but never moves the live count.
    ref_drop(&static_gadget.ref);
    EXPECT_EQ(gadget_drops, 1);
    EXPECT_EQ(ref_class_gadget.nr_active, 0u);
}

TEST(object, put_last)
{
    int drops = 0;
    widget *w = ref_new(widget, .drops = &drops);
    testing::internal::CaptureStderr();
    ref_put_last(w);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(ref_class_widget.nr_active, 0u);
}

TEST(object, put_last_with_other_holders_keeps_the_object)
{
    int drops = 0;
    widget *w = ref_new(widget, .value = 5, .drops = &drops);
    // Two holders now: put_last gives up one reference and reports the 1 that remains.
    ASSERT_TRUE(ref_get(w));

    testing::internal::CaptureStderr();
    ref_put_last(w);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: 'struct widget': 1"), std::string::npos) << err;
    EXPECT_EQ(drops, 0);
    EXPECT_EQ(w->value, 5);     // still usable by the other holder

    ref_put(w);
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(ref_class_widget.nr_active, 0u);
}

TEST(object, put_last_with_other_holders_aborts_with_aoe)
{
    widget *w = ref_new(widget);
    ASSERT_TRUE(ref_get(w));
    abort_on_error = 1;
    // The death test runs in a child process, so this put does not touch the parent's count, which
    // stays 2 and needs both puts below.
    EXPECT_DEATH(ref_put_last(w), "error: 'struct widget': 1");
    abort_on_error = 0;
    ref_put(w);
    ref_put(w);
}

TEST(object, drop_while_held_is_refused)
{
    int drops = 0;
    widget *w = ref_new(widget, .drops = &drops);
    testing::internal::CaptureStderr();
    ref_drop(&w->ref);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("freeing object 'struct widget' with refcount 1"), std::string::npos) << err;
    EXPECT_EQ(drops, 0);
    EXPECT_EQ(ref_class_widget.nr_active, 1u);
    // The refused drop took no reference away, so the creation reference still has to be put.
    ref_put(w);
    EXPECT_EQ(drops, 1);
}

TEST(object, embedded)
{
    widget w;
    // Make runs on the caller's storage, without registering or counting, so no put follows.
    cerr err = ref_embed_make(widget, &w, .value = 3);
    EXPECT_FALSE(cerr_failed(err));
    EXPECT_EQ(w.value, 3);
    EXPECT_EQ(w.ref.count, REF_EMBEDDED);
    EXPECT_TRUE(ref_is_static(&w.ref));
    EXPECT_EQ(ref_class_widget.nr_active, 0u);
    EXPECT_TRUE(ref_class_needs_init(&ref_class_widget));

    EXPECT_EQ(ref_embed_make(widget, &w, .fail = true).err, CERR_INVALID_ARGUMENTS);
}

TEST(object, missing_class_is_fatal)
{
    struct ref r = {};
    EXPECT_DEATH(ref_init(&r), "condition '!ref->refclass': ");
}

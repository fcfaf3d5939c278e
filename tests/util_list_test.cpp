/*
 * Tests a circular, intrusive doubly linked list whose links sit inside the caller's own items.
 * The walk helper joins the item names into a string, so each order check is one comparison. The
 * list does not own its items: most live on the stack, and the last test frees heap items itself
 * while walking.
 */
#include <gtest/gtest.h>

#include "core/util.h"

#include <string>

// The entry follows name and so is not at offset 0: the entry macros must subtract its offset to
// get back to the item.
struct item {
    char        name;
    struct list entry;
};

static std::string walk(struct list *head)
{
    std::string s;
    struct item *it;
    list_for_each_entry(it, head, entry)
        s += it->name;
    return s;
}

// Ready for use as declared, without a list_init call.
static DECLARE_LIST(static_head);

TEST(list, empty_heads)
{
    EXPECT_TRUE(list_empty(&static_head));
    struct list head;
    list_init(&head);
    EXPECT_TRUE(list_empty(&head));
    EXPECT_EQ(walk(&head), "");
}

TEST(list, append_prepend_order)
{
    struct list head;
    list_init(&head);
    item x{ 'X', {} }, y{ 'Y', {} }, z{ 'Z', {} };
    list_append(&head, &x.entry);
    list_append(&head, &y.entry);
    list_append(&head, &z.entry);
    EXPECT_EQ(walk(&head), "XYZ");
    EXPECT_EQ(list_first_entry(&head, struct item, entry), &x);
    EXPECT_EQ(list_last_entry(&head, struct item, entry), &z);
    EXPECT_EQ(list_next_entry(&x, entry), &y);
    EXPECT_EQ(list_prev_entry(&z, entry), &y);

    struct list h2;
    list_init(&h2);
    item p{ 'P', {} }, q{ 'Q', {} };
    list_prepend(&h2, &p.entry);
    list_prepend(&h2, &q.entry);
    EXPECT_EQ(walk(&h2), "QP");
}

TEST(list, insert_around_an_entry)
{
    struct list head;
    list_init(&head);
    item x{ 'X', {} }, y{ 'Y', {} }, z{ 'Z', {} };
    list_append(&head, &x.entry);
    list_append(&head, &z.entry);
    // Append links the new node just before the node it is given. Before the head that is the
    // tail; before Z it puts Y between X and Z. Prepend below is the mirror image, linking just
    // after X.
    list_append(&z.entry, &y.entry);
    EXPECT_EQ(walk(&head), "XYZ");

    list_del(&y.entry);
    list_prepend(&x.entry, &y.entry);
    EXPECT_EQ(walk(&head), "XYZ");
}

TEST(list, delete)
{
    struct list head;
    list_init(&head);
    item x{ 'X', {} };
    list_append(&head, &x.entry);
    EXPECT_EQ(list_first_entry(&head, struct item, entry),
              list_last_entry(&head, struct item, entry));
    list_del(&x.entry);
    EXPECT_TRUE(list_empty(&head));
    // A deleted entry is linked to itself again, which is why the second list_del changes nothing
    // and leaves the head intact.
    EXPECT_TRUE(list_empty(&x.entry));
    list_del(&x.entry);
    EXPECT_TRUE(list_empty(&x.entry));
    EXPECT_TRUE(list_empty(&head));
}

TEST(list, safe_walk_frees_everything)
{
    struct list head;
    list_init(&head);
    for (char c = 'a'; c <= 'e'; c++) {
        auto *it = new item{ c, {} };
        list_append(&head, &it->entry);
    }

    std::string seen;
    struct item *it, *spare;
    // The next item is saved in spare before the body runs, since the body frees the current one.
    list_for_each_entry_safe(it, spare, &head, entry) {
        seen += it->name;
        list_del(&it->entry);
        delete it;
    }
    EXPECT_EQ(seen, "abcde");
    EXPECT_TRUE(list_empty(&head));
}

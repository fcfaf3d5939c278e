// Tests for core/json: the document tree, the parser's conformance table,
// nesting limits, the writer's forms and escapes, and round trips.
#include <gtest/gtest.h>

#include "core/json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// A decoded tree released at scope exit.
struct doc {
    // NULL when json_decode refuses the text. The tree belongs to this struct: a test may delete
    // or unlink children, but must neither delete root itself nor copy the doc, or the tree would
    // be released twice.
    JsonNode *root;
    explicit doc(const char *text) : root(json_decode(text)) {}
    explicit doc(const std::string &text) : root(json_decode(text.c_str())) {}
    ~doc() { json_delete(root); }
};

// Takes over a text allocated by the writer: copies it into a string and releases it, so the
// pointer is dead afterwards. NULL is not allowed, as a std::string cannot be built from it.
std::string take(char *text)
{
    std::string s = text;
    mem_free(text);
    return s;
}

std::string encode(const JsonNode *node)
{
    return take(json_encode(node));
}

std::string stringify(const JsonNode *node, const char *indent)
{
    return take(json_stringify(node, indent));
}

// Member keys of an object, in order.
std::vector<std::string> keys(JsonNode *object)
{
    std::vector<std::string> ret;
    // Meant for objects only: array elements have a NULL key, which cannot become a std::string.
    // An empty object has no first child and gives an empty vector.
    for (JsonNode *m = json_first_child(object); m; m = m->next)
        ret.push_back(m->key);
    return ret;
}

} // namespace

// -- tree ---------------------------------------------------------------------

TEST(json_tree, linking_keeps_order_at_both_ends)
{
    // The first append into an empty array has to set both head and tail; otherwise the prepend of
    // 1 or the append of 3 would lose a node.
    JsonNode *arr = json_mkarray();
    EXPECT_TRUE(json_append_element(arr, json_mknumber(2)));
    EXPECT_TRUE(json_prepend_element(arr, json_mknumber(1)));
    EXPECT_TRUE(json_append_element(arr, json_mknumber(3)));
    EXPECT_EQ(encode(arr), "[1,2,3]");
    EXPECT_EQ(json_arraysz(arr), 3);
    EXPECT_EQ(json_find_element(arr, 2)->number_, 3);
    EXPECT_TRUE(json_check(arr, NULL));

    JsonNode *obj = json_mkobject();
    EXPECT_TRUE(json_append_member(obj, "b", json_mkbool(true)));
    EXPECT_TRUE(json_prepend_member(obj, "a", json_mknull()));
    // Linking hands arr over to obj. The one json_delete(obj) at the end releases it too, so arr
    // must not be deleted separately.
    EXPECT_TRUE(json_append_member(obj, "c", arr));
    EXPECT_EQ(encode(obj), "{\"a\":null,\"b\":true,\"c\":[1,2,3]}");
    EXPECT_EQ(arr->parent, obj);
    EXPECT_TRUE(json_check(obj, NULL));
    json_delete(obj);
}

TEST(json_tree, deleting_members_relinks_siblings)
{
    doc d("{\"a\":1,\"b\":2,\"c\":3}");
    ASSERT_TRUE(d.root);

    // The three deletions cover the three ways to relink: b has neighbours on both sides, a is the
    // head, and c is the last one left. Once a is gone, head and tail must both point to c.
    json_delete(json_find_member(d.root, "b"));
    EXPECT_EQ(keys(d.root), (std::vector<std::string>{ "a", "c" }));
    json_delete(json_find_member(d.root, "a"));
    EXPECT_EQ(d.root->children.head, d.root->children.tail);
    json_delete(json_find_member(d.root, "c"));
    EXPECT_EQ(d.root->children.head, nullptr);
    EXPECT_EQ(d.root->children.tail, nullptr);
    EXPECT_EQ(encode(d.root), "{}");
    EXPECT_TRUE(json_check(d.root, NULL));
}

TEST(json_tree, remove_from_parent_frees_key_and_allows_relinking)
{
    doc d("{\"x\":[1],\"y\":{}}");
    ASSERT_TRUE(d.root);

    JsonNode *root_before = d.root;
    json_remove_from_parent(d.root);    // a root: nothing changes
    EXPECT_EQ(d.root, root_before);
    EXPECT_EQ(d.root->parent, nullptr);

    JsonNode *x = json_find_member(d.root, "x");
    // Unlinking makes x a root again: its key is released and its links are cleared, but its own
    // child stays. The cleared parent is what allows the append under y, since linking asserts
    // that the value has none.
    json_remove_from_parent(x);
    EXPECT_EQ(x->parent, nullptr);
    EXPECT_EQ(x->key, nullptr);
    EXPECT_EQ(x->prev, nullptr);
    EXPECT_EQ(x->next, nullptr);
    EXPECT_TRUE(json_append_member(json_find_member(d.root, "y"), "moved", x));
    EXPECT_EQ(encode(d.root), "{\"y\":{\"moved\":[1]}}");
    EXPECT_TRUE(json_check(d.root, NULL));
}

TEST(json_tree, duplicate_keys_keep_order_and_lookup_finds_first)
{
    JsonNode *obj = json_mkobject();
    json_append_member(obj, "k", json_mknumber(1));
    json_append_member(obj, "k", json_mknumber(2));
    EXPECT_EQ(json_find_member(obj, "k")->number_, 1);
    // Deleting by lookup removes just the first match, which uncovers the second: the same query
    // then answers 2.
    json_delete(json_find_member(obj, "k"));
    EXPECT_EQ(json_find_member(obj, "k")->number_, 2);
    json_delete(obj);

    // The parser keeps duplicates as well, in text order, instead of letting the later value
    // replace the earlier one.
    doc d("{\"a\":1,\"a\":2}");
    ASSERT_TRUE(d.root);
    EXPECT_EQ(keys(d.root), (std::vector<std::string>{ "a", "a" }));
    EXPECT_EQ(json_find_member(d.root, "a")->number_, 1);
    EXPECT_EQ(encode(d.root), "{\"a\":1,\"a\":2}");
}

TEST(json_tree, lookups_answer_null_or_minus_one_off_their_kind)
{
    doc arr("[10,20]");
    doc obj("{\"a\":1}");
    doc str("\"s\"");
    doc empty("[]");

    // Lookups on a wrong kind of node, on NULL or with a bad index return an answer that the
    // caller can test. The linking calls differ: a container of the wrong kind stops the process
    // there.
    EXPECT_EQ(json_find_member(arr.root, "a"), nullptr);
    EXPECT_EQ(json_find_member(NULL, "a"), nullptr);
    EXPECT_EQ(json_find_member(obj.root, NULL), nullptr);
    EXPECT_EQ(json_find_element(arr.root, -1), nullptr);
    // Indexes start at 0, so in [10,20] the index 2 is the first one past the end.
    EXPECT_EQ(json_find_element(arr.root, 2), nullptr);
    EXPECT_EQ(json_find_element(arr.root, 1)->number_, 20);
    EXPECT_EQ(json_find_element(empty.root, 0), nullptr);
    EXPECT_EQ(json_find_element(obj.root, 0), nullptr);
    EXPECT_EQ(json_find_element(NULL, 0), nullptr);
    EXPECT_EQ(json_first_child(str.root), nullptr);
    EXPECT_EQ(json_first_child(NULL), nullptr);
    // -1 tells something that is not an array from an empty array, which has size 0.
    EXPECT_EQ(json_arraysz(obj.root), -1);
    EXPECT_EQ(json_arraysz(empty.root), 0);
    EXPECT_EQ(json_arraysz(NULL), -1);
}

TEST(json_tree, delete_of_null_does_nothing)
{
    json_delete(NULL);
    // One variable leaves the scope as NULL and the other holds a tree, so the cleanup handler
    // meets both cases.
    JsonNode *none CU(cleanup__JsonNodep) = NULL;
    JsonNode *some CU(cleanup__JsonNodep) = json_mkarray();
    json_append_element(some, json_mkstring("released at scope exit"));
}

TEST(json_tree, delete_of_a_very_deep_tree_does_not_recurse)
{
    // Built by hand, past any parser limit: deletion must not use the stack
    // per level.
    JsonNode *root = json_mkarray();
    JsonNode *cur = root;
    for (int i = 0; i < 200000; i++) {
        // Levels alternate between object (even i) and array (odd i), so deletion has to climb out
        // of both kinds.
        JsonNode *next = (i % 2) ? json_mkarray() : json_mkobject();
        if (cur->tag == JSON_ARRAY)
            json_append_element(cur, next);
        else
            json_append_member(cur, "k", next);
        // The string goes in before the next level does, so in these arrays the deep child is the
        // second one. Deletion cannot get by with following first children alone.
        if (next->tag == JSON_ARRAY)
            json_append_element(next, json_mkstring("x"));
        cur = next;
    }
    json_delete(root);
}

// Data that the writer could not put out and read back never enters a tree.
TEST(json_tree, invalid_text_and_nan_are_refused_where_they_enter)
{
    // C0 AF is an overlong form of a slash, and FF cannot occur in UTF-8. The refusal is a NULL
    // return, not a stopped process.
    EXPECT_EQ(json_mkstring("\xC0\xAF"), nullptr);
    EXPECT_EQ(json_mkstring("ok \xFF"), nullptr);
    EXPECT_EQ(json_mkstring(NULL), nullptr);
    EXPECT_EQ(json_mknumber(std::nan("")), nullptr);

    // Unlike NaN, infinity is accepted, because the writer has a number for it: 1e+999 overflows
    // back to infinity when read.
    JsonNode *inf = json_mknumber(INFINITY);
    ASSERT_TRUE(inf);
    json_delete(inf);

    JsonNode *obj = json_mkobject();
    JsonNode *val = json_mknumber(1);
    // The first key encodes a surrogate and the second is a three-byte character cut after two
    // bytes. A refused link leaves val with the caller, which is why the same node can be offered
    // three times and has to be deleted below.
    EXPECT_FALSE(json_append_member(obj, "\xED\xA0\x80", val));
    EXPECT_FALSE(json_prepend_member(obj, "\xE2\x82", val));
    EXPECT_FALSE(json_append_member(obj, NULL, val));
    EXPECT_EQ(val->parent, nullptr);    // still the caller's
    EXPECT_EQ(val->key, nullptr);
    EXPECT_EQ(json_first_child(obj), nullptr);
    json_delete(val);

    // A refused constructor's NULL goes through the linking calls harmlessly.
    EXPECT_FALSE(json_append_member(obj, "k", json_mkstring("\xFF")));
    EXPECT_FALSE(json_prepend_member(obj, "k", json_mknumber(NAN)));
    JsonNode *arr = json_mkarray();
    EXPECT_FALSE(json_append_element(arr, json_mkstring("\xC3")));
    EXPECT_FALSE(json_prepend_element(arr, NULL));
    EXPECT_FALSE(json_append_element(NULL, NULL));
    // The refused links must leave both containers as they were, without a half-made member or
    // element.
    EXPECT_EQ(encode(obj), "{}");
    EXPECT_EQ(encode(arr), "[]");
    json_delete(obj);
    json_delete(arr);
}

TEST(json_tree_death, linking_preconditions_stop_the_process)
{
    // EXPECT_DEATH runs the block in a child process, so the nodes left behind there do not
    // matter. The pattern is matched against the assertion text, so renaming a parameter or
    // rewording the condition in the json code breaks these tests.
    EXPECT_DEATH({
        JsonNode *obj = json_mkobject();
        json_append_element(obj, json_mknull());
    }, "array->tag == JSON_ARRAY");
    EXPECT_DEATH({
        JsonNode *arr = json_mkarray();
        json_append_member(arr, "k", json_mknull());
    }, "object->tag == JSON_OBJECT");
    // The element already belongs to a. A second link would put one node into two sibling lists,
    // and both trees would later delete it.
    EXPECT_DEATH({
        JsonNode *a = json_mkarray();
        JsonNode *b = json_mkarray();
        JsonNode *el = json_mknull();
        json_append_element(a, el);
        json_prepend_element(b, el);
    }, "element->parent == NULL");
    EXPECT_DEATH({
        JsonNode *a = json_mkobject();
        JsonNode *el = json_mknull();
        json_append_member(a, "x", el);
        json_prepend_member(a, "y", el);
    }, "value->parent == NULL");
}

// -- typed readers ------------------------------------------------------------

TEST(json_readers, copy_convert_and_refuse)
{
    // -7 marks the slots, so a value that was not written can be told from one that was.
    float f[3] = { -7, -7, -7 };
    {
        doc d("[1,\"two\",3]");
        // Elements are converted in order until one is not a number: 1 is stored before the string
        // is met. After -1 the destination may therefore be partly written.
        EXPECT_EQ(json_float_array(d.root, f, 3), -1);
        EXPECT_EQ(f[0], 1.0f);
        EXPECT_EQ(f[1], -7);
        EXPECT_EQ(f[2], -7);
    }
    {
        doc d("[2.9,-2.9,1e10,-1e10,1e400]");
        int v[5] = {};
        // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Values beyond the range
        // of int stop at its limits; 1e400 is already infinite after parsing and ends at the
        // maximum too.
        EXPECT_EQ(json_int_array(d.root, v, 5), 0);
        EXPECT_EQ(v[0], 2);
        EXPECT_EQ(v[1], -2);
        EXPECT_EQ(v[2], std::numeric_limits<int>::max());
        EXPECT_EQ(v[3], std::numeric_limits<int>::min());
        EXPECT_EQ(v[4], std::numeric_limits<int>::max());
    }
    {
        doc d("[1e39,-1e39,0.1]");
        float v[3];
        EXPECT_EQ(json_float_array(d.root, v, 3), 0);
        // 1e39 is above the largest float, about 3.4e38. The float reader lets it become infinite,
        // where the int reader clamps.
        EXPECT_TRUE(std::isinf(v[0]) && v[0] > 0);
        EXPECT_TRUE(std::isinf(v[1]) && v[1] < 0);
        EXPECT_EQ(v[2], 0.1f);
    }
    {
        doc d("[]");
        float v[2] = { 5, 5 };
        // An empty array is a success that writes nothing, so a return of 0 does not promise that
        // any slot was filled.
        EXPECT_EQ(json_float_array(d.root, v, 2), 0);
        EXPECT_EQ(v[0], 5);
    }
    {
        // Fewer elements: the rest of the destination is kept.
        doc d("[1]");
        double v[3] = { 9, 9, 9 };
        EXPECT_EQ(json_double_array(d.root, v, 3), 0);
        EXPECT_EQ(v[0], 1);
        EXPECT_EQ(v[1], 9);
    }
    {
        // More elements than the destination holds: refused, nothing written.
        doc d("[1,2,3,4]");
        // The array has a fourth slot as a guard, while the reader is told of three. The count is
        // checked before copying, so here even v[0] stays as it was, unlike after an element of
        // the wrong type.
        float v[4] = { 0, 0, 0, -1 };
        EXPECT_EQ(json_float_array(d.root, v, 3), -1);
        EXPECT_EQ(v[0], 0);
        EXPECT_EQ(v[3], -1);
    }
    {
        doc d("{\"a\":1}");
        int v[1] = { 4 };
        EXPECT_EQ(json_int_array(d.root, v, 1), -1);
        EXPECT_EQ(json_int_array(NULL, v, 1), -1);
        EXPECT_EQ(v[0], 4);
    }
}

// Prefix reads: at least `length` numbers, the rest ignored; anything else
// leaves the destination untouched.
TEST(json_readers, head_reads_a_prefix_of_an_all_number_array)
{
    struct {
        const char *text;
        int ret;
        double want[3];
    } cases[] = {
        { "[1,2,3]", 0, { 1, 2, 3 } },
        { "[1,2,3,4]", 0, { 1, 2, 3 } },
        { "[1,2]", -1, { 9, 9, 9 } },
        { "[]", -1, { 9, 9, 9 } },
        { "[1,2,3,\"x\"]", -1, { 9, 9, 9 } },
        { "[1,null,3]", -1, { 9, 9, 9 } },
        { "{\"a\":1}", -1, { 9, 9, 9 } },
    };
    for (auto &tc : cases) {
        doc d(tc.text);
        double v[4] = { 9, 9, 9, 9 };
        // Here the whole array is checked before the first write: [1,2,3,"x"] is refused although
        // its first three elements are numbers. The fourth slot of v keeps its 9, even when the
        // text holds a fourth number.
        EXPECT_EQ(json_double_array_head(d.root, v, 3), tc.ret) << tc.text;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(v[i], tc.want[i]) << tc.text << " [" << i << "]";
        EXPECT_EQ(v[3], 9) << tc.text;
    }
    double v[1];
    EXPECT_EQ(json_double_array_head(NULL, v, 1), -1);
}

TEST(json_readers, nan_stored_by_hand_reads_as_zero_int)
{
    JsonNode *arr = json_mkarray();
    JsonNode *n = json_mknumber(0);
    // json_mknumber refuses NaN, so it is stored directly. Converting NaN to int is undefined in
    // C++, so the reader has to choose a value itself.
    n->number_ = std::nan("");
    json_append_element(arr, n);
    int v = 7;
    EXPECT_EQ(json_int_array(arr, &v, 1), 0);
    EXPECT_EQ(v, 0);
    json_delete(arr);
}

TEST(json_readers, allocating_forms)
{
    doc three("[1.5,2,3]");
    doc holey("[1,null,3]");
    doc empty("[]");

    // An impossible count as a marker: it has to change on success, and the failing calls below
    // must leave it alone.
    int count = -5;
    double *d = json_double_array_alloc(three.root, &count);
    ASSERT_TRUE(d);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(d[0], 1.5);
    EXPECT_EQ(d[2], 3);
    mem_free(d);

    // The count pointer is optional; a caller that knows the length may pass NULL.
    int *i = json_int_array_alloc(three.root, NULL);
    ASSERT_TRUE(i);
    EXPECT_EQ(i[0], 1);
    mem_free(i);

    count = -5;
    EXPECT_EQ(json_double_array_alloc(holey.root, &count), nullptr);
    // An empty array gives NULL here, although the copying readers accept it. A caller cannot tell
    // from the result whether the array was empty or held something other than numbers.
    EXPECT_EQ(json_int_array_alloc(empty.root, &count), nullptr);
    EXPECT_EQ(json_float_array_alloc(NULL, &count), nullptr);
    EXPECT_EQ(count, -5);

    // The allocation may fail without ending the program.
    mem_fail_inject(0);
    EXPECT_EQ(json_float_array_alloc(three.root, &count), nullptr);
    mem_fail_inject(-1);
    // A failed allocation looks like a refused array to the caller: NULL, with the count
    // untouched.
    EXPECT_EQ(count, -5);
}

// -- tree check ---------------------------------------------------------------

TEST(json_check, parsed_trees_pass_and_each_broken_link_is_named)
{
    doc good("{\"a\":[1,{\"b\":null}],\"c\":\"\xC3\xA9\",\"d\":{}}");
    ASSERT_TRUE(good.root);
    char buf[JSON_PROBLEM_SIZE];
    EXPECT_TRUE(json_check(good.root, buf));

    struct {
        const char *problem;
        // Gets the root and its two members and damages the links, the tag or a key. The lambdas
        // capture nothing, which lets them convert to this plain function pointer.
        void (*breaker)(JsonNode *root, JsonNode *a, JsonNode *b);
    } cases[] = {
        { "tag is invalid (9)", [](JsonNode *, JsonNode *a, JsonNode *) { a->tag = (JsonTag)9; } },
        { "tail is NULL, but head is not",
          [](JsonNode *r, JsonNode *, JsonNode *) { r->children.tail = NULL; } },
        { "head is NULL, but tail is not",
          [](JsonNode *r, JsonNode *, JsonNode *) { r->children.head = NULL; } },
        { "First child's prev pointer is not NULL",
          [](JsonNode *, JsonNode *a, JsonNode *b) { a->prev = b; } },
        { "child->next == child (cycle)", [](JsonNode *, JsonNode *a, JsonNode *) { a->next = a; } },
        { "child->next == head (cycle)", [](JsonNode *, JsonNode *a, JsonNode *b) { b->next = a; } },
        { "child does not point back to parent",
          [](JsonNode *, JsonNode *, JsonNode *b) { b->parent = NULL; } },
        { "child->next does not point back to child",
          [](JsonNode *, JsonNode *, JsonNode *b) { b->prev = NULL; } },
        { "Object member's key is NULL",
          [](JsonNode *, JsonNode *a, JsonNode *) { a->key = NULL; } },
        { "Array element's key is not NULL",
          [](JsonNode *r, JsonNode *, JsonNode *) { r->tag = JSON_ARRAY; } },
        { "tail does not match pointer found by starting at head and following next links",
          [](JsonNode *r, JsonNode *a, JsonNode *) { r->children.tail = a; } },
        { "node is its own child",
          [](JsonNode *r, JsonNode *a, JsonNode *) { a->next = r; r->prev = a; r->parent = r; } },
        { "key contains invalid UTF-8",
          [](JsonNode *, JsonNode *a, JsonNode *) { a->key[0] = (char)0xFF; } },
    };
    for (auto &c : cases) {
        // Two members a and b, each with a copy of a key, so a breaker can
        // scribble freely; the nodes are freed by hand afterwards.
        JsonNode root = {};
        // The nodes and keys are locals of one loop pass, so json_delete must not be given them.
        // The keys are char arrays because one breaker writes into a->key, which a string literal
        // would not permit.
        JsonNode a = {}, b = {};
        char ka[] = "a", kb[] = "b";
        root.tag = JSON_OBJECT;
        root.children.head = &a;
        root.children.tail = &b;
        a.parent = b.parent = &root;
        a.next = &b;
        b.prev = &a;
        a.key = ka;
        b.key = kb;
        // The undamaged tree has to pass first; otherwise a failure below would not be due to the
        // breaker.
        ASSERT_TRUE(json_check(&root, NULL));

        c.breaker(&root, &a, &b);
        // Clears the message of the previous case, so a check that failed without reporting could
        // not match by accident.
        memset(buf, 0, sizeof(buf));
        EXPECT_FALSE(json_check(&root, buf)) << c.problem;
        // The exact text also pins the order of the checks. Setting a->next = a, for example,
        // leaves b unreachable and the tail wrong as well, yet the cycle is the problem to be
        // named.
        EXPECT_STREQ(buf, c.problem);
        EXPECT_FALSE(json_check(&root, NULL)) << c.problem;
    }

    JsonNode *s = json_mkstring("fine");
    // The node's own text is kept aside while string_ points to a literal. It has to be put back
    // before json_delete, which must not release the literal.
    char *old = s->string_;
    s->string_ = (char *)"\xC0\xAF";
    EXPECT_FALSE(json_check(s, buf));
    EXPECT_STREQ(buf, "string_ contains invalid UTF-8");
    s->string_ = NULL;
    EXPECT_FALSE(json_check(s, buf));
    EXPECT_STREQ(buf, "string_ is NULL");
    s->string_ = old;
    json_delete(s);

    EXPECT_FALSE(json_check(NULL, NULL));
}

// -- UTF-8 and numbers --------------------------------------------------------

TEST(json_utf8, character_lengths_follow_rfc3629)
{
    // Several rows sit on either side of a limit. E0 A0 80 is U+0800, the first value that needs
    // three bytes, while E0 9F BF would be U+07FF, which fits in two. ED 9F BF is U+D7FF, right
    // below the surrogates, and F4 8F BF BF is U+10FFFF, the last code point.
    struct {
        const char *bytes;
        int len;
    } cases[] = {
        { "A", 1 },
        { "\x7F", 1 },
        { "\xC3\xA9", 2 },
        { "\xEF\xBF\xBF", 3 },          // a non-character is valid
        { "\xEF\xB7\x90", 3 },          // U+FDD0
        { "\xE0\xA0\x80", 3 },
        { "\xED\x9F\xBF", 3 },
        { "\xF0\x90\x80\x80", 4 },
        { "\xF4\x8F\xBF\xBF", 4 },
        { "\x80", 0 },
        { "\xC0\xAF", 0 },              // overlong
        { "\xC1\xBF", 0 },
        { "\xE0\x9F\xBF", 0 },          // overlong
        { "\xED\xA0\x80", 0 },          // surrogate
        { "\xF0\x8F\xBF\xBF", 0 },      // overlong
        { "\xF4\x90\x80\x80", 0 },      // above U+10FFFF
        { "\xF5\x80\x80\x80", 0 },
        { "\xFF", 0 },
        { "\xE2\x82", 0 },              // cut short by the terminator
        { "\xC3", 0 },
        { "\xF0\x9F\x98", 0 },
        { "\xC3\x41", 0 },
    };
    // The result is the length of the first character in bytes, with 0 for an invalid one. A
    // character cut short ends at the terminator, which is no continuation byte, so nothing behind
    // it needs to be read.
    for (auto &c : cases)
        EXPECT_EQ(utf8_validate_cz(c.bytes), c.len) << testing::PrintToString(c.bytes);

    // The check of a whole string accepts an empty one and refuses a text whose last character is
    // incomplete, even if all before it is valid.
    EXPECT_TRUE(utf8_validate(""));
    EXPECT_TRUE(utf8_validate("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(utf8_validate("plain \xC3"));
}

TEST(json_utf8, write_and_read_back_one_character)
{
    struct {
        // The values include the last ones for their length: 0x7FF for two bytes, 0xFFFF for three
        // and 0x10FFFF for four.
        uchar_t cp;
        int len;
    } cases[] = { { 0x24, 1 }, { 0xA2, 2 }, { 0x7FF, 2 }, { 0x20AC, 3 }, { 0xFFFF, 3 },
                  { 0x10348, 4 }, { 0x10FFFF, 4 } };
    for (auto &c : cases) {
        // Room for the longest character, four bytes, and a terminator. The zeroes matter, as
        // utf8_validate_cz expects a terminated string.
        char buf[5] = {};
        EXPECT_EQ(utf8_write_char(c.cp, buf), c.len);
        EXPECT_EQ(utf8_validate_cz(buf), c.len);
        uchar_t back = 0;
        EXPECT_EQ(utf8_read_char(buf, &back), c.len);
        EXPECT_EQ(back, c.cp);
    }
}

TEST(json_utf8_death, surrogates_are_not_written)
{
    char buf[4];
    // A surrogate and a value above the last code point both trip the same assertion, hence the
    // same pattern twice.
    EXPECT_DEATH(utf8_write_char(0xD800, buf), "unicode <= 0x10FFFF");
    EXPECT_DEATH(utf8_write_char(0x110000, buf), "unicode <= 0x10FFFF");
}

TEST(json_numbers, number_is_valid_matches_the_grammar)
{
    // The whole text must be one number, so even the trailing space in "1 " is refused. The
    // grammar is JSON's and narrower than what strtod takes, which would accept inf, 0x10 and .5.
    for (const char *ok : { "0", "-0", "1.5e-3", "1E+2", "12", "0.5", "-12.25e10" })
        EXPECT_TRUE(number_is_valid(ok)) << ok;
    for (const char *bad : { "inf", "nan", "", "1 ", "01", "+1", ".5", "1.", "1e", "-", "0x10",
                             "1e+", "--1", "Infinity", "NaN" })
        EXPECT_FALSE(number_is_valid(bad)) << bad;
}

// -- parser -------------------------------------------------------------------

// The conformance table: every text is given to json_decode and json_validate,
// which must agree with the expectation and with each other.
struct conformance_case {
    const char *text;
    bool valid;
};

static const conformance_case conformance[] = {
    // documents and whitespace
    { "", false },
    { " \t\r\n", false },
    { " { \n } ", true },
    { "{}", true },
    { "[]", true },
    { "[ ]", true },
    { "12", true },
    { "\"just a string\"", true },
    { "null", true },
    { "true", true },
    { "false", true },
    { "  [1] \n\t", true },
    { "[1] [2]", false },
    { "[1]]", false },
    { "{} x", false },
    { "1 2", false },
    { "\xEF\xBB\xBF{}", false },        // byte order mark
    { "\f[]", false },                  // form feed is no whitespace
    { "\v[]", false },
    { "[1]\x00[", true },               // the text ends at the first NUL
    // literals
    { "nul", false },
    { "nulll", false },
    { "nullx", false },
    { "[nullx]", false },
    { "NULL", false },
    { "True", false },
    { "FALSE", false },
    { "tru", false },
    // arrays and objects
    { "[1,]", false },
    { "[,1]", false },
    { "[1,,2]", false },
    { "[", false },
    { "[1", false },
    { "[1,", false },
    { "]", false },
    { "{\"a\":1,}", false },
    { "{,\"a\":1}", false },
    { "{a:1}", false },
    { "{\"a\" 1}", false },
    { "{\"a\":}", false },
    { "{\"a\"}", false },
    { "{\"a\":1 \"b\":2}", false },
    { "{\"a\":1", false },
    { "{1:1}", false },
    { "{\"a\":1,\"a\":2}", true },
    { "{ \"a\" : [ 1 , { \"b\" : null } ] }", true },
    { "[[[]]]", true },
    // numbers
    { "0", true },
    { "-0", true },
    { "1.5e-3", true },
    { "1E+2", true },
    { "1e400", true },
    { "-1e400", true },
    { "1e-400", true },
    { "123456789012345678901234567890", true },
    { "01", false },
    { "+1", false },
    { ".5", false },
    { "1.", false },
    { "1e", false },
    { "1e+", false },
    { "-", false },
    { "0x10", false },
    { "NaN", false },
    { "Infinity", false },
    { "-Infinity", false },
    { "1.0.0", false },
    { "--1", false },
    { "- 1", false },
    // strings: escapes
    { "\"\\u00e9\"", true },
    { "\"\\u00E9\"", true },
    { "\"\\ud83d\\ude00\"", true },
    { "\"\\uDE00\"", false },           // lone low surrogate
    { "\"\\uD83D\"", false },           // lone high surrogate
    { "\"\\uD83Dx\"", false },
    { "\"\\uD83D\\u0041\"", false },    // high then not low
    { "\"\\uD83D\\uD83D\"", false },    // two high
    { "\"\\uDE00\\uD83D\"", false },    // low first
    { "\"\\u0000\"", false },
    { "\"\\u00\"", false },
    { "\"\\u00G0\"", false },
    { "\"\\u", false },
    { "\"\\/\"", true },
    { "\"\\\"\\\\\\b\\f\\n\\r\\t\"", true },
    { "\"\\x41\"", false },
    { "\"\\a\"", false },
    { "\"\\'\"", false },
    { "\"\\\n\"", false },
    { "\"\\", false },
    // strings: raw bytes
    { "\"tab\there\"", false },
    { "\"line\nbreak\"", false },
    { "\"\x1F\"", false },
    { "\"\x7F\"", true },
    { "\"\xC3\xA9\"", true },
    { "\"\xF0\x9F\x98\x80\"", true },
    { "\"\xEF\xBF\xBF\"", true },
    { "\"\xC0\xAF\"", false },
    { "\"\xED\xA0\x80\"", false },
    { "\"\xFF\"", false },
    { "\"\xE2\x82\"", false },
    { "\"\xE2\x82", false },
    { "\"unterminated", false },
    { "\"", false },
    { "{\"\xFF\":1}", false },          // keys obey the same rules
    { "{\"\\u0000\":1}", false },
    { "{\"k\\n\":1}", true },
};

TEST(json_parse, conformance_table)
{
    for (auto &c : conformance) {
        JsonNode *root = json_decode(c.text);
        EXPECT_EQ(root != NULL, c.valid) << "decode " << testing::PrintToString(c.text);
        EXPECT_EQ(json_validate(c.text), c.valid) << "validate " << testing::PrintToString(c.text);
        // An accepted text must also give a tree with sound links. A refused one leaves root NULL,
        // which json_delete below accepts.
        if (root) {
            char problem[JSON_PROBLEM_SIZE] = "";
            EXPECT_TRUE(json_check(root, problem)) << problem;
        }
        json_delete(root);
    }
    EXPECT_EQ(json_decode(NULL), nullptr);
    EXPECT_FALSE(json_validate(NULL));
}

TEST(json_parse, values_decode_as_written)
{
    struct {
        const char *text;
        double value;
    } numbers[] = {
        { "0", 0 }, { "1.5e-3", 0.0015 }, { "1E+2", 100 }, { "12", 12 }, { "-2.5", -2.5 },
        { "0.1", 0.1 }, { "1e-400", 0 }, { "2.2250738585072014e-308", 2.2250738585072014e-308 },
        { "4.9e-324", 4.9e-324 }, { "1.7976931348623157e308", 1.7976931348623157e308 },
    };
    for (auto &n : numbers) {
        doc d(n.text);
        ASSERT_TRUE(d.root) << n.text;
        ASSERT_EQ(d.root->tag, JSON_NUMBER);
        // Exact equality is intended, since the parser has to give the nearest double. The rows
        // reach to the edges: 1e-400 underflows to 0, 4.9e-324 is the smallest positive double and
        // 1.7976931348623157e308 the largest.
        EXPECT_EQ(d.root->number_, n.value) << n.text;
    }

    doc neg0("-0");
    // -0 compares equal to 0, so only the sign bit shows that the minus survived.
    EXPECT_TRUE(std::signbit(neg0.root->number_));
    doc inf("1e400");
    EXPECT_TRUE(std::isinf(inf.root->number_) && inf.root->number_ > 0);
    doc ninf("-1e400");
    EXPECT_TRUE(std::isinf(ninf.root->number_) && ninf.root->number_ < 0);

    struct {
        const char *text;
        // The expected UTF-8. The pair D83D DE00 combines to 0x10000 + 0x3D * 0x400 + 0x200 =
        // 0x1F600, which is F0 9F 98 80; hex digits of either case must give the same.
        const char *bytes;
    } strings[] = {
        { "\"\\u00e9\"", "\xC3\xA9" },
        { "\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80" },
        { "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80" },
        { "\"\\u20AC\"", "\xE2\x82\xAC" },
        { "\"a\\/b\"", "a/b" },
        { "\"\\\"\\\\\\b\\f\\n\\r\\t\"", "\"\\\b\f\n\r\t" },
        { "\"mixed \\n and \xC3\xA9 and more text past sixteen bytes\"",
          "mixed \n and \xC3\xA9 and more text past sixteen bytes" },
        { "\"\"", "" },
    };
    for (auto &s : strings) {
        doc d(s.text);
        ASSERT_TRUE(d.root) << s.text;
        ASSERT_EQ(d.root->tag, JSON_STRING);
        EXPECT_STREQ(d.root->string_, s.bytes);
    }

    doc lits("[null,true,false]");
    ASSERT_TRUE(lits.root);
    EXPECT_EQ(json_find_element(lits.root, 0)->tag, JSON_NULL);
    EXPECT_EQ(json_find_element(lits.root, 1)->bool_, true);
    EXPECT_EQ(json_find_element(lits.root, 2)->tag, JSON_BOOL);
    EXPECT_EQ(json_find_element(lits.root, 2)->bool_, false);
}

TEST(json_parse, nesting_is_limited)
{
    // Repeats the opening text and then the closing text. With the object form nothing stands in
    // the innermost place: depth 2 gives {"k":{"k":}}, so a caller that wants valid text has to
    // insert a value.
    auto nested = [](int depth, const char *open, const char *close) {
        std::string s;
        for (int i = 0; i < depth; i++)
            s += open;
        for (int i = 0; i < depth; i++)
            s += close;
        return s;
    };

    // At the limit: parses, writes and checks like any other tree.
    std::string at = nested(JSON_MAX_DEPTH, "[", "]");
    doc ok(at);
    ASSERT_TRUE(ok.root);
    EXPECT_TRUE(json_validate(at.c_str()));
    EXPECT_TRUE(json_check(ok.root, NULL));
    EXPECT_EQ(encode(ok.root), at);

    // Objects count the same: JSON_MAX_DEPTH - 1 of them around one array.
    std::string objs = nested(JSON_MAX_DEPTH - 1, "{\"k\":", "}");
    // The opening text is five bytes long, so this position is right behind the last of them,
    // where the innermost value is missing. The inserted array is the container that brings the
    // depth to exactly JSON_MAX_DEPTH.
    objs.insert(5 * (JSON_MAX_DEPTH - 1), "[]");
    EXPECT_TRUE(json_validate(objs.c_str())) << objs.substr(0, 40);

    // One past it, and far past it: refused, in both modes, without running
    // out of stack.
    for (int depth : { JSON_MAX_DEPTH + 1, 100000, 1000000 }) {
        std::string arrays = nested(depth, "[", "]");
        EXPECT_EQ(json_decode(arrays.c_str()), nullptr) << depth;
        EXPECT_FALSE(json_validate(arrays.c_str())) << depth;

        std::string objects = nested(depth, "{\"a\":", "}");
        EXPECT_EQ(json_decode(objects.c_str()), nullptr) << depth;
        EXPECT_FALSE(json_validate(objects.c_str())) << depth;

        // Nothing is closed here, so the parser must refuse on the way down and cannot count on
        // meeting a closing bracket.
        std::string open_only(depth, '[');
        EXPECT_EQ(json_decode(open_only.c_str()), nullptr) << depth;
    }

    // Depth counts open containers, not siblings.
    std::string wide = "[";
    // Ten times as many siblings as the limit allows levels. This passes only if the depth goes
    // down again at each closing bracket.
    for (int i = 0; i < 10 * JSON_MAX_DEPTH; i++)
        wide += i ? ",[]" : "[]";
    wide += "]";
    EXPECT_TRUE(json_validate(wide.c_str()));
}

TEST(json_parse, every_truncation_of_a_document_is_invalid)
{
    // Each proper prefix of an object text lacks at least its closing brace.
    const std::string text =
        "{\"name\": \"lan\\u0074ern \xC3\xA9\\uD83D\\uDE00\", \"pos\": [1.5, -2e3, 0],"
        " \"on\": true, \"off\": false, \"none\": null, \"nested\": {\"a\": [[]], \"b\": {}}}";
    // The full text must be valid, or the loop below would prove nothing about the cuts.
    ASSERT_TRUE(json_validate(text.c_str()));
    // n = 0 gives the empty text. Other cuts land inside escapes, between the halves of a
    // surrogate pair, inside a two-byte character, in numbers and in literals.
    for (size_t n = 0; n < text.size(); n++) {
        // A heap copy of exactly the prefix, so ASan sees any read past it.
        std::vector<char> prefix(text.begin(), text.begin() + (ptrdiff_t)n);
        prefix.push_back('\0');
        EXPECT_EQ(json_decode(prefix.data()), nullptr) << n;
        EXPECT_FALSE(json_validate(prefix.data())) << n;
    }
}

TEST(json_parse, decode_and_validate_agree_on_mutated_documents)
{
    const std::string base =
        "{\"entity\": [{\"name\": \"a\\tb\", \"position\": [1, 2.5, -3e2], \"light\": null},"
        " {\"name\": \"\xC3\xA9\\u00e9\", \"flags\": [true, false], \"o\": {}}], \"v\": 0}";
    // Holds structural characters, parts of numbers and literals, a control byte and pieces of
    // UTF-8 characters. The picks use sizeof - 1 to leave out the terminator, which would end the
    // mutated text early.
    static const char alphabet[] = "{}[]\",:\\ u0123456789eE.-+tfnl\x01\x7F\xC3\xA9\xED\xF0";
    // The seed is fixed, so a failing text comes up again at the same step of the next run.
    std::mt19937 rng(12345);

    int valid = 0;
    for (int i = 0; i < 4000; i++) {
        std::string s = base;
        int edits = 1 + (int)(rng() % 3);
        for (int e = 0; e < edits; e++) {
            // The size cannot reach 0 here: there are at most three edits and the base text is far
            // longer than three bytes.
            size_t pos = rng() % s.size();
            switch (rng() % 3) {
            case 0: s[pos] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            case 1: s.erase(pos, 1); break;
            default: s.insert(pos, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
            }
        }
        JsonNode *root = json_decode(s.c_str());
        // Both functions must give the same verdict on a text, whichever verdict that is; the
        // mutated text itself has no known answer to compare with.
        ASSERT_EQ(root != NULL, json_validate(s.c_str())) << testing::PrintToString(s);
        if (root) {
            valid++;
            EXPECT_TRUE(json_check(root, NULL));
            // What parses writes out and parses back to the same text.
            std::string once = encode(root);
            doc again(once);
            ASSERT_TRUE(again.root) << once;
            // The second writing is compared with the first and not with s, because spacing and
            // number spelling may change once: -3e2 is written as -300 and stays so.
            EXPECT_EQ(encode(again.root), once);
        }
        json_delete(root);
    }
    // Makes sure that some mutated texts were still valid; otherwise the checks inside the branch
    // would not have run at all.
    EXPECT_GT(valid, 0);
}

// -- writer -------------------------------------------------------------------

TEST(json_write, scalars_and_empty_containers_in_both_forms)
{
    struct {
        const char *text;
        const char *indented;
    } cases[] = {
        { "null", "null" },
        { "true", "true" },
        { "false", "false" },
        { "12.5", "12.5" },
        { "\"s\"", "\"s\"" },
        { "[]", "[]" },
        { "{}", "{}" },
        { "{\"a\":[]}", "{\n    \"a\": []\n}" },
        { "[{}]", "[\n    {}\n]" },
    };
    for (auto &c : cases) {
        doc d(c.text);
        ASSERT_TRUE(d.root) << c.text;
        EXPECT_EQ(encode(d.root), c.text);
        // NULL as the indent selects the compact form, the same text that json_encode gives. An
        // empty string does not, as the next test shows.
        EXPECT_EQ(stringify(d.root, NULL), c.text);
        EXPECT_EQ(stringify(d.root, "    "), c.indented);
    }
}

TEST(json_write, indented_form)
{
    doc d("{\"window\":{\"x\":10,\"y\":20}}");
    ASSERT_TRUE(d.root);
    EXPECT_EQ(stringify(d.root, "    "),
              "{\n"
              "    \"window\": {\n"
              "        \"x\": 10,\n"
              "        \"y\": 20\n"
              "    }\n"
              "}");
    // With an empty indent the line breaks and the space after the colon remain; only the
    // indentation goes away.
    EXPECT_EQ(stringify(d.root, ""), "{\n\"window\": {\n\"x\": 10,\n\"y\": 20\n}\n}");

    doc arr("[1,[2,3],{\"k\":\"v\"}]");
    EXPECT_EQ(stringify(arr.root, "\t"), "[\n\t1,\n\t[\n\t\t2,\n\t\t3\n\t],\n\t{\n\t\t\"k\": \"v\"\n\t}\n]");

    // A member is written as its value alone.
    EXPECT_EQ(encode(json_find_member(d.root, "window")), "{\"x\":10,\"y\":20}");
}

TEST(json_write, compact_form_has_no_whitespace)
{
    JsonNode *obj = json_mkobject();
    json_append_member(obj, "a", json_mknumber(1));
    JsonNode *b = json_mkarray();
    json_append_element(b, json_mkbool(true));
    json_append_element(b, json_mknull());
    json_append_member(obj, "b", b);
    // The writer puts out a repeated key as often as it is linked, in order, just as the parser
    // keeps it.
    json_append_member(obj, "a", json_mkstring("dup"));
    EXPECT_EQ(encode(obj), "{\"a\":1,\"b\":[true,null],\"a\":\"dup\"}");
    json_delete(obj);
}

TEST(json_write, string_escapes)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        { "", "\"\"" },
        { "q\"b\\t\tc\x01", "\"q\\\"b\\\\t\\tc\\u0001\"" },
        { "\x1B\x1F", "\"\\u001B\\u001F\"" },
        { "\b\f\n\r", "\"\\b\\f\\n\\r\"" },
        { "a/b\x7F", "\"a/b\x7F\"" },
        { "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"" },
        { "a long text that makes the buffer grow more than once: 0123456789abcdef",
          "\"a long text that makes the buffer grow more than once: 0123456789abcdef\"" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(take(json_encode_string(c.in)), c.out);
        JsonNode *s = json_mkstring(c.in);
        ASSERT_TRUE(s);
        EXPECT_EQ(encode(s), c.out);
        doc back(c.out);
        ASSERT_TRUE(back.root);
        EXPECT_STREQ(back.root->string_, c.in);
        json_delete(s);
    }
}

TEST(json_write, numbers)
{
    struct {
        // Written with sixteen significant digits at most, so 0.1 + 0.2 comes out as 0.3 and does
        // not read back bit for bit. 1e15 has sixteen digits and is written plainly, while 1e16
        // would need seventeen and takes an exponent. 9007199254740993 is no double: the compiler
        // already rounds it to ...992.
        double value;
        const char *text;
    } cases[] = {
        { 1, "1" },
        { 100, "100" },
        { 1e21, "1e+21" },
        { 1e16, "1e+16" },
        { 1e15, "1000000000000000" },
        { 2.5e-5, "2.5e-05" },
        { -0.0, "-0" },
        { 1.0 / 3.0, "0.3333333333333333" },
        { 0.1 + 0.2, "0.3" },
        { -12.75, "-12.75" },
        { -42, "-42" },
        { 999999999999999, "999999999999999" },
        { -999999999999999, "-999999999999999" },
        { 9007199254740993.0, "9007199254740992" },
        { 5e-324, "4.940656458412465e-324" },
        { INFINITY, "1e+999" },
        { -INFINITY, "-1e+999" },
    };
    for (auto &c : cases) {
        JsonNode *n = json_mknumber(c.value);
        ASSERT_TRUE(n);
        EXPECT_EQ(encode(n), c.text);
        json_delete(n);
    }

    // NaN cannot be made, but may be stored by hand: it is written as null.
    JsonNode *n = json_mknumber(0);
    n->number_ = std::nan("");
    EXPECT_EQ(encode(n), "null");
    json_delete(n);
}

TEST(json_write, infinities_read_back)
{
    doc d("[1e400,-1e400,1e308]");
    ASSERT_TRUE(d.root);
    std::string text = encode(d.root);
    // Infinity has no JSON form, so a number too large for any double stands for it and overflows
    // again in the parser.
    EXPECT_EQ(text, "[1e+999,-1e+999,1e+308]");
    doc back(text);
    ASSERT_TRUE(back.root);
    EXPECT_EQ(json_find_element(back.root, 0)->number_, INFINITY);
    EXPECT_EQ(json_find_element(back.root, 1)->number_, -INFINITY);
}

TEST(json_write, largest_finite_values_read_back_finite)
{
    // Sixteen digits round these up past the largest double; the writer
    // rounds toward zero instead, so they come back finite and close.
    const double max = std::numeric_limits<double>::max();
    struct {
        // The largest double is 1.7976931348623157e308. Rounded to sixteen digits it would become
        // 1.797693134862316e+308, which reads back as infinite; cut off, it ends in 315. The last
        // row rounds normally and needs no such treatment.
        double value;
        const char *text;
    } cases[] = {
        { max, "1.797693134862315e+308" },
        { -max, "-1.797693134862315e+308" },
        { std::nextafter(max, 0.0), "1.797693134862315e+308" },
        { 1.7976931348623155e308, "1.797693134862315e+308" },
        { 1.797693134862315e308, "1.797693134862315e+308" },
        { 1.797693134862314e308, "1.797693134862314e+308" },
    };
    for (auto &c : cases) {
        JsonNode *n = json_mknumber(c.value);
        ASSERT_TRUE(n);
        std::string text = encode(n);
        json_delete(n);
        EXPECT_EQ(text, c.text) << std::hexfloat << c.value;

        doc back("[" + text + "]");
        ASSERT_TRUE(back.root) << text;
        double v = json_find_element(back.root, 0)->number_;
        EXPECT_TRUE(std::isfinite(v)) << text;
        // Dropping the seventeenth digit costs less than 1e-15 of the value, so the bound is
        // relative to the value.
        EXPECT_LE(std::fabs(v - c.value), 1e-15 * std::fabs(c.value)) << text;
    }
}

TEST(json_write, text_stored_by_hand_never_stops_the_writer)
{
    // Invalid UTF-8 set straight into a node: each bad byte becomes U+FFFD,
    // and the output reads back.
    JsonNode *obj = json_mkobject();
    JsonNode *s = json_mkstring("x");
    json_append_member(obj, "k", s);
    // The node owns its text and key, so the old ones are released and the new ones come from
    // json_strdup: json_delete will free them later.
    free(s->string_);
    s->string_ = json_strdup("a\xC0\xAF" "b\xED\xA0\x80");
    free(s->key);
    s->key = json_strdup("\xFFkey");
    std::string text = encode(obj);
    // Replacement is by byte and not by broken character: C0 AF gives two U+FFFD, ED A0 80 gives
    // three, and the FF in the key gives one.
    EXPECT_EQ(text, "{\"\xEF\xBF\xBDkey\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    doc back(text);
    EXPECT_TRUE(back.root);

    // A node retagged to string with no text, as a settings lookup may
    // leave it, writes as the empty string.
    JsonNode *retagged = json_mkobject();
    retagged->tag = JSON_STRING;
    json_append_member(obj, "r", retagged);
    // The old text ended in a closing brace at text.size() - 1. From that position on, only the
    // newly appended member is compared.
    EXPECT_EQ(encode(obj).substr(text.size() - 1), ",\"r\":\"\"}");
    json_delete(obj);

    EXPECT_EQ(take(json_encode_string(NULL)), "\"\"");
    // A missing node and a missing string both have a written form, so the writer can be called on
    // NULL without a check.
    EXPECT_EQ(encode(NULL), "null");
}

TEST(json_write_death, invalid_tag_stops_the_process)
{
    // The pattern is a regular expression, so the brackets of the assertion text are escaped.
    EXPECT_DEATH({
        JsonNode *n = json_mknull();
        n->tag = (JsonTag)6;
        mem_free(json_encode(n));
    }, "tag_is_valid\\(node->tag\\)");
}

TEST(json_write, round_trips)
{
    const char *docs[] = {
        "{\"a\":[1,2.5,-3e-07,1e+100,true,false,null],\"b\":{\"c\":\"d\\n\\u0001\xC3\xA9\"},\"e\":[]}",
        "[[[[{}]]],\"\xF0\x9F\x98\x80\",-0,0.1]",
        "\"top-level string\"",
        "{\"settings\":{\"music_volume\":0.5,\"window\":{\"x\":10,\"y\":20,\"width\":1280,\"height\":720}}}",
    };
    for (const char *text : docs) {
        doc d(text);
        ASSERT_TRUE(d.root) << text;
        EXPECT_EQ(encode(d.root), text);

        std::string pretty = stringify(d.root, "    ");
        doc from_pretty(pretty);
        ASSERT_TRUE(from_pretty.root) << pretty;
        // Going through the indented form and back must lose nothing: the compact text of the
        // reparsed tree is the original one.
        EXPECT_EQ(encode(from_pretty.root), text);
        EXPECT_EQ(stringify(from_pretty.root, "    "), pretty);
    }
}

TEST(json_write, buffer_grows_by_doubling)
{
    SB sb;
    sb_init(&sb);
    EXPECT_EQ(sb.end - sb.start, 16);
    sb_put(&sb, "0123456789", 10);
    // Ten bytes are in use, so 14 more need 24 and one doubling from 16 to 32 is enough. Growing
    // does not move cur forward; it only makes room.
    sb_grow(&sb, 14);
    EXPECT_EQ(sb.end - sb.start, 32);
    EXPECT_EQ(sb.cur - sb.start, 10);
    sb_free(&sb);

    sb_init(&sb);
    sb_put(&sb, "0123456789", 10);
    sb_grow(&sb, 100);
    // 10 + 100 = 110 bytes take three doublings in one call: 32, 64, 128. The ten bytes already
    // stored must move along with the buffer.
    EXPECT_EQ(sb.end - sb.start, 128);
    EXPECT_EQ(std::string(sb.start, 10), "0123456789");
    sb_free(&sb);

    sb_init(&sb);
    std::string expect;
    for (int i = 0; i < 100; i++) {
        sb_puts(&sb, "abc");
        expect += "abc";
        size_t cap = (size_t)(sb.end - sb.start);
        EXPECT_EQ(cap % 16, 0u);
        // A power of two has no bit in common with the number below it: a capacity of 64 gives 4 &
        // 3 = 0, while 48 would give 3 & 2 = 2.
        EXPECT_EQ((cap / 16) & (cap / 16 - 1), 0u) << cap;
    }
    // sb_finish hands the terminated text to the caller, who releases it with mem_free; sb_free is
    // not called after it.
    char *text = sb_finish(&sb);
    EXPECT_EQ(std::string(text), expect);
    mem_free(text);
}

TEST(json_parse, numbers_convert_to_the_nearest_double)
{
    // Short and long mantissas, exponents in and out of the exactly
    // representable powers of ten: every one must match strtod bit for bit.
    std::mt19937_64 rng(99);
    char text[128];
    for (int i = 0; i < 200000; i++) {
        int digits = 1 + (int)(rng() % 25);
        // 0 and digits both mean no decimal point, because the loop below places one only between
        // two digits.
        int point = (int)(rng() % (digits + 1));
        int exp = (int)(rng() % 80) - 40;
        int n = 0;
        if (rng() & 1)
            text[n++] = '-';
        for (int d = 0; d < digits; d++) {
            if (d == point && d > 0)
                text[n++] = '.';
            // The first of several digits is 1 to 9 unless the point follows it directly: 0.5 is
            // valid JSON and 05 is not.
            text[n++] = (char)('0' + ((d == 0 && digits > 1 && point != 1) ? 1 + rng() % 9 : rng() % 10));
        }
        // Two texts in three get an exponent, from -40 to 39; every third one is left without.
        if (i % 3)
            n += snprintf(text + n, sizeof(text) - (size_t)n, "e%d", exp);
        text[n] = '\0';
        if (!number_is_valid(text))
            continue;   // e.g. a leading zero before more digits

        doc d(text);
        ASSERT_TRUE(d.root) << text;
        double want = strtod(text, NULL);
        // Comparing the bytes also tells -0 from 0, which == would not.
        EXPECT_EQ(memcmp(&d.root->number_, &want, sizeof(want)), 0)
            << text << " gave " << d.root->number_ << ", want " << want;
    }
}

TEST(json_write, numbers_match_printf_g16)
{
    // Every finite double is written as "%.16g" would write it: random bit
    // patterns over the whole range, short decimals, values around powers of
    // ten and exact ties between two sixteen-digit neighbours.
    std::mt19937_64 rng(4242);
    // 123456789012345.25 and .75 are exact in binary and have seventeen digits ending in 5, so
    // each lies halfway between two sixteen-digit neighbours. Rounding to even gives .2 and .8.
    std::vector<double> values = { 123456789012345.25, 123456789012345.75, 0.0001, 0.00009999999999999999,
                                   999999999999999.9, 9.3, 0.1, 1.0 / 3.0, 2.0 / 3.0, 5e-324,
                                   1.7976931348623157e308, 1e-4, 1e15, 0.5, 1.5, 2.5 };
    // %g changes to an exponent below 1e-4 and, with sixteen digits, from 1e16 on. This range
    // covers both switches, with the next double on either side of each power.
    for (int k = -6; k <= 17; k++) {
        double p = std::pow(10.0, k);
        values.push_back(p);
        values.push_back(std::nextafter(p, 0.0));
        values.push_back(std::nextafter(p, INFINITY));
    }
    for (int i = 0; i < 100000; i++) {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof(d));
        // Random bits can also form infinities and NaNs, which have their own output forms and are
        // tested elsewhere.
        if (std::isfinite(d))
            values.push_back(d);
        // The subtraction wraps in unsigned arithmetic, and the cast to int64_t turns it back into
        // a value from -1000000 to 999999. The divisor starts at 1, so it cannot be zero.
        values.push_back((double)(int64_t)(rng() % 2000000 - 1000000) / (double)(1 + rng() % 100000));
        // The shift leaves 53 bits, which a double holds exactly. Scaling by a power of two keeps
        // the value exact, so many results have long decimal expansions that need careful
        // rounding.
        values.push_back(std::ldexp((double)(rng() >> 11), -(int)(rng() % 80)));
    }

    for (double v : values) {
        // Each value is tried with both signs, which also covers -0 if a zero is among them.
        for (double x : { v, -v }) {
            char want[64];
            snprintf(want, sizeof(want), "%.16g", x);
            // Rounded up past the largest double: written toward zero
            // instead (json_write.largest_finite_values_read_back_finite).
            if (std::isinf(strtod(want, NULL)))
                continue;
            JsonNode *n = json_mknumber(x);
            std::string got = encode(n);
            json_delete(n);
            ASSERT_EQ(got, want) << "bits of the value: " << std::hexfloat << x;
        }
    }
}

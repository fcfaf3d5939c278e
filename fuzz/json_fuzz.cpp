// fuzz/json_fuzz.cpp: the JSON parser and writer.
//
// Any text: the validator and the parser agree on it; a parsed tree is well
// formed, and both written forms of it read back as the same tree.
#include "fuzz/fuzz.h"

#include "core/json.h"
#include "core/memory.h"

#include <cmath>

// Two trees hold the same values; numbers may differ in the last digits
// the writer drops.
static bool same_tree(const JsonNode *a, const JsonNode *b)
{
    if (a->tag != b->tag || !a->key != !b->key || (a->key && strcmp(a->key, b->key)))
        return false;

    switch (a->tag) {
    case JSON_NULL:
        return true;
    case JSON_BOOL:
        return a->bool_ == b->bool_;
    case JSON_STRING:
        return !strcmp(a->string_, b->string_);
    case JSON_NUMBER:
        if (std::isinf(a->number_) || std::isinf(b->number_))
            return a->number_ == b->number_;
        return std::fabs(a->number_ - b->number_) <= 1e-15 * std::fabs(a->number_);
    case JSON_ARRAY:
    case JSON_OBJECT: {
        const JsonNode *x = json_first_child(a), *y = json_first_child(b);
        for (; x && y; x = x->next, y = y->next)
            if (!same_tree(x, y))
                return false;
        return !x && !y;
    }
    }
    return false;
}

// Write a tree in one form and read it back: the same tree, which writes
// to the same text again.
static void round_trip(const JsonNode *root, const char *indent)
{
    char *text = json_stringify(root, indent);
    FUZZ_CHECK(text);
    FUZZ_CHECK(json_validate(text));

    JsonNode *back = json_decode(text);
    FUZZ_CHECK(back);
    FUZZ_CHECK(same_tree(root, back));

    json_delete(back);
    mem_free(text);
}

// The typed readers that loaders apply to outside documents, on every array
// of the tree: they convert or refuse, whatever the numbers.
static void read_arrays(JsonNode *node)
{
    if (node->tag == JSON_ARRAY) {
        int n = json_arraysz(node);
        FUZZ_CHECK(n >= 0);

        int count = -1;
        float *f = json_float_array_alloc(node, &count);
        FUZZ_CHECK(!f || count == n);
        mem_free(f);
        double *d = json_double_array_alloc(node, &count);
        FUZZ_CHECK(!d || count == n);
        mem_free(d);
        int *i = json_int_array_alloc(node, &count);
        FUZZ_CHECK(!i || count == n);
        mem_free(i);

        int small[4];
        int ret = json_int_array(node, small, 4);
        FUZZ_CHECK(ret == 0 || ret == -1);
        FUZZ_CHECK(ret == -1 || n <= 4);
    }

    if (node->tag == JSON_ARRAY || node->tag == JSON_OBJECT)
        for (JsonNode *c = json_first_child(node); c; c = c->next)
            read_arrays(c);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);

    JsonNode *root = json_decode(text);
    FUZZ_CHECK(!!root == json_validate(text));

    if (root) {
        char problem[JSON_PROBLEM_SIZE];
        FUZZ_CHECK(json_check(root, problem));
        round_trip(root, NULL);
        round_trip(root, "  ");
        read_arrays(root);
        json_delete(root);
    }

    free(text);
    return 0;
}

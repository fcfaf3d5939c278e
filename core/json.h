// core/json: JSON documents as trees of nodes, their parser and their writer.
//
// [SECTION] Document tree
// [SECTION] UTF-8 and numbers
// [SECTION] Parser
// [SECTION] Writer
//
// Every JSON text the engine reads or writes passes through here (settings,
// scene.json, glTF documents, shader reflection), so the parser treats its
// input as untrusted: strict UTF-8, no U+0000, nesting limited to
// JSON_MAX_DEPTH levels. Data that cannot be written back faithfully (text
// that is not UTF-8, NaN) is refused by the constructors instead of
// tripping the writer later.
//
// Depends on core/util (allocations, arrays) and core/logger.
#pragma once

#include "core/util.h"

#include <cstddef>
#include <cstdint>

// -- types ------------------------------------------------------------------

// The kind of a node; the numbers are stored and some callers set them. The
// fixed underlying type keeps reading any stored value well defined.
typedef enum JsonTag : int {
    JSON_NULL   = 0,
    JSON_BOOL   = 1,
    JSON_STRING = 2,
    JSON_NUMBER = 3,
    JSON_ARRAY  = 4,
    JSON_OBJECT = 5,
} JsonTag;

// One value of a document. A node owns its key, its text and its children;
// a root (no parent) belongs to whoever made it and goes with json_delete.
typedef struct JsonNode JsonNode;
struct JsonNode {
    JsonNode    *parent;    // containing array or object; NULL for a root
    JsonNode    *prev;      // previous sibling; NULL for the first child
    JsonNode    *next;      // next sibling; NULL for the last child
    char        *key;       // member name inside an object, else NULL
    JsonTag     tag;
    union {
        bool    bool_;      // JSON_BOOL
        char    *string_;   // JSON_STRING: UTF-8, never NULL in a sound tree
        double  number_;    // JSON_NUMBER
        struct {
            JsonNode *head;
            JsonNode *tail;
        } children;         // JSON_ARRAY, JSON_OBJECT; both NULL when empty
    };
};

// One Unicode code point.
typedef uint32_t uchar_t;

// Containers nested deeper than this make a text invalid, so that a hostile
// document cannot exhaust the stack of the recursive parser and writer.
#define JSON_MAX_DEPTH 512

// Size of the buffer json_check writes its problem into.
#define JSON_PROBLEM_SIZE 256

// The writer's growable text buffer: text from start to cur, capacity
// end - start (16, doubling), one spare byte past end for the terminator.
typedef struct SB {
    char *cur;
    char *end;
    char *start;
} SB;

// -- [SECTION] Document tree ------------------------------------------------

// Make a null node.
JsonNode *json_mknull(void);
// Make a boolean node.
JsonNode *json_mkbool(bool b);
// Make a string node holding a copy of s; NULL (nothing made) when s is NULL
// or not valid UTF-8.
JsonNode *json_mkstring(const char *s);
// Make a number node; NULL (nothing made) for NaN, which JSON cannot carry.
JsonNode *json_mknumber(double n);
// Make an empty array.
JsonNode *json_mkarray(void);
// Make an empty object.
JsonNode *json_mkobject(void);
// Copy a text into a new allocation of its length plus one; aborts on OOM.
char *json_strdup(const char *s);

// Link a root as the last element of an array; a NULL element is ignored
// (false).
bool json_append_element(JsonNode *array, JsonNode *element);
// Link a root as the first element of an array; a NULL element is ignored
// (false).
bool json_prepend_element(JsonNode *array, JsonNode *element);
// Link a root as the last member of an object under a copy of key; false
// when value is NULL or key is NULL or not UTF-8: value then stays the
// caller's root.
bool json_append_member(JsonNode *object, const char *key, JsonNode *value);
// Link a root as the first member of an object; as json_append_member.
bool json_prepend_member(JsonNode *object, const char *key, JsonNode *value);

// Detach a node from its container and free its key; a root is unchanged.
void json_remove_from_parent(JsonNode *node);
// Detach and free a node with everything below it; NULL is ignored.
void json_delete(JsonNode *node);
// Release a node at scope exit.
void cleanup__JsonNodep(JsonNode **p);

// Return the first child of an array or object, else NULL.
JsonNode *json_first_child(const JsonNode *node);
// Return an array's element at a zero-based index, else NULL.
JsonNode *json_find_element(JsonNode *array, int index);
// Return an object's first member with this key, else NULL.
JsonNode *json_find_member(JsonNode *object, const char *key);
// Count an array's elements; -1 when the node is not an array.
int json_arraysz(JsonNode *node);

// Copy an array of numbers into a float array of `length` entries: 0, or -1
// when the node is not an array, an element is not a number or the array
// holds more than `length` elements (then nothing is written).
int json_float_array(JsonNode *node, float *values, int length);
// Copy an array of numbers into a double array; as json_float_array.
int json_double_array(JsonNode *node, double *values, int length);
// Copy an array of numbers into an int array, truncating and clamping; as
// json_float_array.
int json_int_array(JsonNode *node, int *values, int length);
// Copy the first `length` numbers of an array whose elements are all
// numbers and which holds at least `length` of them, ignoring the rest: 0, or
// -1 (nothing written) for a non-array, a non-number element or a shorter
// array. For records that read a prefix, such as a position followed by a
// scale.
int json_double_array_head(JsonNode *node, double *values, int length);
// Return a new float array of an array's numbers (mem_free it), its length
// in *count; NULL for an empty array, a non-array or a non-number element.
float *json_float_array_alloc(JsonNode *node, int *count);
// Return a new double array of an array's numbers; as json_float_array_alloc.
double *json_double_array_alloc(JsonNode *node, int *count);
// Return a new int array of an array's numbers; as json_float_array_alloc.
int *json_int_array_alloc(JsonNode *node, int *count);

// Test a subtree for well-formedness; the first problem goes into `problem`
// (NULL or JSON_PROBLEM_SIZE bytes).
bool json_check(const JsonNode *node, char *problem);
// Test a tag for one of the six kinds.
bool tag_is_valid(JsonTag tag);

// -- [SECTION] UTF-8 and numbers ----------------------------------------------

// Return the length (1..4) of the valid UTF-8 character at s, else 0.
int utf8_validate_cz(const char *s);
// Test a NUL-terminated text for valid UTF-8 throughout.
bool utf8_validate(const char *s);
// Write one code point as UTF-8 (no terminator); return its length.
int utf8_write_char(uchar_t unicode, char *out);
// Decode the valid UTF-8 character at s into *out; return its length.
int utf8_read_char(const char *s, uchar_t *out);
// Test that a whole text is exactly one JSON number.
bool number_is_valid(const char *text);

// -- [SECTION] Parser ---------------------------------------------------------

// Parse a NUL-terminated JSON text into a new tree; NULL when invalid.
JsonNode *json_decode(const char *json);
// Test a NUL-terminated JSON text the way json_decode would; allocates nothing.
bool json_validate(const char *json);

// -- [SECTION] Writer -------------------------------------------------------

// Return the compact text of a node (mem_free it).
char *json_encode(const JsonNode *node);
// Return the text of a node, indented with `indent` per level, or compact
// when indent is NULL (mem_free it).
char *json_stringify(const JsonNode *node, const char *indent);
// Return a text quoted and escaped as one JSON string (mem_free it).
char *json_encode_string(const char *str);

// Set up an empty buffer of capacity 16.
void sb_init(SB *sb);
// Make room for at least `need` more bytes, doubling the capacity.
void sb_grow(SB *sb, size_t need);
// Append `count` bytes.
void sb_put(SB *sb, const char *bytes, size_t count);
// Append a NUL-terminated text.
void sb_puts(SB *sb, const char *str);
// Terminate the text and hand its block to the caller.
char *sb_finish(SB *sb);
// Release the buffer's block.
void sb_free(SB *sb);

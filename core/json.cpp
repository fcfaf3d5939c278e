// core/json: JSON document tree, parser and writer.
//
// [SECTION] Assertions and character tables
// [SECTION] Document tree
// [SECTION] Typed readers
// [SECTION] Tree check
// [SECTION] UTF-8 and numbers
// [SECTION] Parser
// [SECTION] Text buffer
// [SECTION] Writer
//
// The parser is one recursive descent over a NUL-terminated text, built
// twice from one template: once making nodes, once only validating (no
// allocation). Nesting is capped at JSON_MAX_DEPTH; deletion walks the tree
// without recursion, so even a tree built by hand of any depth is freed
// safely.
#include "core/json.h"
#include "core/logger.h"

#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// -- [SECTION] Assertions and character tables ------------------------------

// Programming errors stop the process in every build type, NDEBUG or not.
[[noreturn]] static void json_assert_fail(const char *cond, const char *file, int line,
                                          const char *func)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
    abort();
}

#define json_assert(cond) do {                                              \
        if (__builtin_expect(!(cond), 0))                                   \
            json_assert_fail(#cond, __FILE__, __LINE__, __func__);          \
    } while (0)

// Bytes that stand for themselves inside a string, in both directions:
// printable ASCII except the quotation mark and the backslash. Everything
// else (controls, escapes, the terminator, UTF-8 lead bytes) leaves the fast
// loops.
struct plain_table {
    bool v[256];
    constexpr plain_table() : v()
    {
        for (int c = 0x20; c < 0x80; c++)
            v[c] = c != '"' && c != '\\';
    }
};
static constexpr plain_table plain;

static inline bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// -- [SECTION] Document tree ------------------------------------------------

static JsonNode *mknode(JsonTag tag)
{
    JsonNode *node = (JsonNode *)mem_alloc(sizeof(*node), .fatal_fail = 1, .zero = 1);
    node->tag = tag;
    return node;
}

// Make a string node that takes over s.
static JsonNode *mkstring(char *s)
{
    JsonNode *node = mknode(JSON_STRING);
    node->string_ = s;
    return node;
}

char *json_strdup(const char *s)
{
    size_t len = strlen(s);
    char *ret = (char *)mem_alloc(len + 1, .fatal_fail = 1);
    memcpy(ret, s, len + 1);
    return ret;
}

JsonNode *json_mknull(void)
{
    return mknode(JSON_NULL);
}

JsonNode *json_mkbool(bool b)
{
    JsonNode *node = mknode(JSON_BOOL);
    node->bool_ = b;
    return node;
}

JsonNode *json_mkstring(const char *s)
{
    // Refused here rather than met later by the writer: such text could not
    // be written out and read back.
    if (!s || !utf8_validate(s))
        return NULL;
    return mkstring(json_strdup(s));
}

JsonNode *json_mknumber(double n)
{
    // JSON has no NaN; infinities are kept and written so they read back.
    if (std::isnan(n))
        return NULL;
    JsonNode *node = mknode(JSON_NUMBER);
    node->number_ = n;
    return node;
}

JsonNode *json_mkarray(void)
{
    return mknode(JSON_ARRAY);
}

JsonNode *json_mkobject(void)
{
    return mknode(JSON_OBJECT);
}

static void append_node(JsonNode *parent, JsonNode *child)
{
    child->parent = parent;
    child->prev   = parent->children.tail;
    child->next   = NULL;
    if (parent->children.tail)
        parent->children.tail->next = child;
    else
        parent->children.head = child;
    parent->children.tail = child;
}

static void prepend_node(JsonNode *parent, JsonNode *child)
{
    child->parent = parent;
    child->prev   = NULL;
    child->next   = parent->children.head;
    if (parent->children.head)
        parent->children.head->prev = child;
    else
        parent->children.tail = child;
    parent->children.head = child;
}

// Append a member whose key the node takes over.
static void append_member(JsonNode *object, char *key, JsonNode *value)
{
    value->key = key;
    append_node(object, value);
}

bool json_append_element(JsonNode *array, JsonNode *element)
{
    if (!array)
        return false;
    json_assert(array->tag == JSON_ARRAY);
    if (!element)
        return false;
    json_assert(element->parent == NULL);
    append_node(array, element);
    return true;
}

bool json_prepend_element(JsonNode *array, JsonNode *element)
{
    if (!array)
        return false;
    json_assert(array->tag == JSON_ARRAY);
    if (!element)
        return false;
    json_assert(element->parent == NULL);
    prepend_node(array, element);
    return true;
}

// A key has to survive the writer and the parser like any other text.
static bool member_linkable(const char *key, JsonNode *value)
{
    return value && key && utf8_validate(key);
}

bool json_append_member(JsonNode *object, const char *key, JsonNode *value)
{
    if (!object)
        return false;
    json_assert(object->tag == JSON_OBJECT);
    if (!member_linkable(key, value))
        return false;
    json_assert(value->parent == NULL);
    append_member(object, json_strdup(key), value);
    return true;
}

bool json_prepend_member(JsonNode *object, const char *key, JsonNode *value)
{
    if (!object)
        return false;
    json_assert(object->tag == JSON_OBJECT);
    if (!member_linkable(key, value))
        return false;
    json_assert(value->parent == NULL);
    value->key = json_strdup(key);
    prepend_node(object, value);
    return true;
}

void json_remove_from_parent(JsonNode *node)
{
    if (!node)
        return;
    JsonNode *parent = node->parent;
    if (!parent)
        return;

    if (node->prev)
        node->prev->next = node->next;
    else
        parent->children.head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        parent->children.tail = node->prev;

    free(node->key);
    node->parent = NULL;
    node->prev   = NULL;
    node->next   = NULL;
    node->key    = NULL;
}

static inline bool is_container(const JsonNode *node)
{
    return node->tag == JSON_ARRAY || node->tag == JSON_OBJECT;
}

void json_delete(JsonNode *node)
{
    if (!node)
        return;
    json_remove_from_parent(node);

    // Post-order walk along the parent links instead of recursion: always
    // descend into the first child, free leaves and emptied containers, and
    // climb back up. The order is the same as the recursive one (children
    // first to last, then the container).
    JsonNode *cur = node;
    for (;;) {
        if (is_container(cur) && cur->children.head) {
            cur = cur->children.head;
            continue;
        }

        if (cur->tag == JSON_STRING)
            free(cur->string_);
        if (cur == node) {
            free(cur);
            return;
        }

        JsonNode *parent = cur->parent;
        parent->children.head = cur->next;
        if (cur->next)
            cur->next->prev = NULL;
        else
            parent->children.tail = NULL;
        free(cur->key);
        free(cur);
        cur = parent;
    }
}

void cleanup__JsonNodep(JsonNode **p)
{
    json_delete(*p);
}

JsonNode *json_first_child(const JsonNode *node)
{
    if (node && is_container(node))
        return node->children.head;
    return NULL;
}

JsonNode *json_find_element(JsonNode *array, int index)
{
    if (!array || array->tag != JSON_ARRAY || index < 0)
        return NULL;

    JsonNode *el = array->children.head;
    for (int i = 0; el && i < index; i++)
        el = el->next;
    return el;
}

JsonNode *json_find_member(JsonNode *object, const char *key)
{
    if (!object || object->tag != JSON_OBJECT || !key)
        return NULL;

    for (JsonNode *m = object->children.head; m; m = m->next)
        if (m->key && !strcmp(m->key, key))
            return m;
    return NULL;
}

int json_arraysz(JsonNode *node)
{
    if (!node || node->tag != JSON_ARRAY)
        return -1;

    int n = 0;
    for (JsonNode *el = node->children.head; el; el = el->next)
        n++;
    return n;
}

// -- [SECTION] Typed readers ------------------------------------------------

static inline float to_float(double d)
{
    // Beyond the float range this rounds to an infinity, as IEEE 754 says.
    return (float)d;
}

static inline double to_double(double d)
{
    return d;
}

static inline int to_int(double d)
{
    // Truncate toward zero, clamped; NaN (never parsed, but storable) is 0.
    if (std::isnan(d))
        return 0;
    if (d >= (double)std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (d <= (double)std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return (int)d;
}

template <typename T, T (*convert)(double)>
static int json_typed_array(JsonNode *node, T *values, int length)
{
    if (!node || node->tag != JSON_ARRAY)
        return -1;

    // An array longer than the destination is refused before anything is
    // written: callers size their destinations for exactly what they expect.
    int n = json_arraysz(node);
    if (n > length)
        return -1;

    int i = 0;
    for (JsonNode *el = node->children.head; el; el = el->next, i++) {
        if (el->tag != JSON_NUMBER)
            return -1;
        values[i] = convert(el->number_);
    }
    return 0;
}

template <typename T, T (*convert)(double)>
static T *json_typed_array_alloc(JsonNode *node, int *count)
{
    int n = json_arraysz(node);
    if (n <= 0)
        return NULL;

    T *values = (T *)mem_alloc(sizeof(T), .nr = (size_t)n);
    if (!values)
        return NULL;

    if (json_typed_array<T, convert>(node, values, n)) {
        mem_free(values);
        return NULL;
    }

    if (count)
        *count = n;
    return values;
}

int json_float_array(JsonNode *node, float *values, int length)
{
    return json_typed_array<float, to_float>(node, values, length);
}

int json_double_array(JsonNode *node, double *values, int length)
{
    return json_typed_array<double, to_double>(node, values, length);
}

int json_int_array(JsonNode *node, int *values, int length)
{
    return json_typed_array<int, to_int>(node, values, length);
}

int json_double_array_head(JsonNode *node, double *values, int length)
{
    if (!node || node->tag != JSON_ARRAY || json_arraysz(node) < length)
        return -1;

    for (JsonNode *el = node->children.head; el; el = el->next)
        if (el->tag != JSON_NUMBER)
            return -1;

    int i = 0;
    for (JsonNode *el = node->children.head; el && i < length; el = el->next)
        values[i++] = el->number_;
    return 0;
}

float *json_float_array_alloc(JsonNode *node, int *count)
{
    return json_typed_array_alloc<float, to_float>(node, count);
}

double *json_double_array_alloc(JsonNode *node, int *count)
{
    return json_typed_array_alloc<double, to_double>(node, count);
}

int *json_int_array_alloc(JsonNode *node, int *count)
{
    return json_typed_array_alloc<int, to_int>(node, count);
}

// -- [SECTION] Tree check ---------------------------------------------------

bool tag_is_valid(JsonTag tag)
{
    return (unsigned int)tag <= JSON_OBJECT;
}

static bool __attribute__((format(printf, 2, 3))) problem(char *buf, const char *fmt, ...)
{
    if (buf) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, JSON_PROBLEM_SIZE, fmt, ap);
        va_end(ap);
    }
    return false;
}

bool json_check(const JsonNode *node, char *buf)
{
    if (!node)
        return problem(buf, "node is NULL");

    if (node->key && !utf8_validate(node->key))
        return problem(buf, "key contains invalid UTF-8");

    if (!tag_is_valid(node->tag))
        return problem(buf, "tag is invalid (%u)", (unsigned int)node->tag);

    if (node->tag == JSON_STRING) {
        if (!node->string_)
            return problem(buf, "string_ is NULL");
        if (!utf8_validate(node->string_))
            return problem(buf, "string_ contains invalid UTF-8");
        return true;
    }

    if (!is_container(node))
        return true;

    const JsonNode *head = node->children.head;
    const JsonNode *tail = node->children.tail;
    if (head && !tail)
        return problem(buf, "tail is NULL, but head is not");
    if (!head && tail)
        return problem(buf, "head is NULL, but tail is not");
    if (!head)
        return true;
    if (head->prev)
        return problem(buf, "First child's prev pointer is not NULL");

    const JsonNode *last = NULL;
    for (const JsonNode *child = head; child; last = child, child = child->next) {
        if (child == node)
            return problem(buf, "node is its own child");
        if (child->next == child)
            return problem(buf, "child->next == child (cycle)");
        if (child->next == head)
            return problem(buf, "child->next == head (cycle)");
        if (child->parent != node)
            return problem(buf, "child does not point back to parent");
        if (child->next && child->next->prev != child)
            return problem(buf, "child->next does not point back to child");
        if (node->tag == JSON_ARRAY && child->key)
            return problem(buf, "Array element's key is not NULL");
        if (node->tag == JSON_OBJECT && !child->key)
            return problem(buf, "Object member's key is NULL");
        if (!json_check(child, buf))
            return false;
    }

    if (last != tail)
        return problem(buf, "tail does not match pointer found by starting at head and following next links");

    return true;
}

// -- [SECTION] UTF-8 and numbers ----------------------------------------------

static inline bool is_cont(unsigned char c)
{
    return c >= 0x80 && c <= 0xBF;
}

int utf8_validate_cz(const char *str)
{
    const unsigned char *s = (const unsigned char *)str;
    unsigned char c = s[0];

    if (c <= 0x7F)
        return 1;
    if (c <= 0xC1)
        return 0;
    if (c <= 0xDF)
        return is_cont(s[1]) ? 2 : 0;
    if (c <= 0xEF) {
        // Each byte is tested before the next one is read, so a character
        // cut short by the terminator never reads past it.
        if (!is_cont(s[1]))
            return 0;
        if (c == 0xE0 && s[1] < 0xA0)
            return 0;   // overlong
        if (c == 0xED && s[1] > 0x9F)
            return 0;   // surrogate
        return is_cont(s[2]) ? 3 : 0;
    }
    if (c <= 0xF4) {
        if (!is_cont(s[1]))
            return 0;
        if (c == 0xF0 && s[1] < 0x90)
            return 0;   // overlong
        if (c == 0xF4 && s[1] > 0x8F)
            return 0;   // above U+10FFFF
        if (!is_cont(s[2]))
            return 0;
        return is_cont(s[3]) ? 4 : 0;
    }
    return 0;
}

bool utf8_validate(const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    for (;;) {
        while (*p && *p < 0x80)
            p++;
        if (!*p)
            return true;
        int len = utf8_validate_cz((const char *)p);
        if (!len)
            return false;
        p += len;
    }
}

int utf8_write_char(uchar_t unicode, char *out)
{
    json_assert(unicode <= 0x10FFFF && !(unicode >= 0xD800 && unicode <= 0xDFFF));
    unsigned char *o = (unsigned char *)out;

    if (unicode <= 0x7F) {
        o[0] = (unsigned char)unicode;
        return 1;
    }
    if (unicode <= 0x7FF) {
        o[0] = (unsigned char)(0xC0 | (unicode >> 6));
        o[1] = (unsigned char)(0x80 | (unicode & 0x3F));
        return 2;
    }
    if (unicode <= 0xFFFF) {
        o[0] = (unsigned char)(0xE0 | (unicode >> 12));
        o[1] = (unsigned char)(0x80 | ((unicode >> 6) & 0x3F));
        o[2] = (unsigned char)(0x80 | (unicode & 0x3F));
        return 3;
    }
    o[0] = (unsigned char)(0xF0 | (unicode >> 18));
    o[1] = (unsigned char)(0x80 | ((unicode >> 12) & 0x3F));
    o[2] = (unsigned char)(0x80 | ((unicode >> 6) & 0x3F));
    o[3] = (unsigned char)(0x80 | (unicode & 0x3F));
    return 4;
}

int utf8_read_char(const char *s, uchar_t *out)
{
    json_assert(utf8_validate_cz(s));
    const unsigned char *c = (const unsigned char *)s;

    if (c[0] < 0x80) {
        *out = c[0];
        return 1;
    }
    if (c[0] < 0xE0) {
        *out = ((uchar_t)(c[0] & 0x1F) << 6) | (c[1] & 0x3F);
        return 2;
    }
    if (c[0] < 0xF0) {
        *out = ((uchar_t)(c[0] & 0x0F) << 12) | ((uchar_t)(c[1] & 0x3F) << 6) | (c[2] & 0x3F);
        return 3;
    }
    *out = ((uchar_t)(c[0] & 0x07) << 18) | ((uchar_t)(c[1] & 0x3F) << 12) |
           ((uchar_t)(c[2] & 0x3F) << 6) | (c[3] & 0x3F);
    return 4;
}

// Powers of ten that a double holds exactly.
static constexpr double exact_pow10[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

// Match the number grammar at *sp; on success move past it and, when `out`
// is given, convert it to the nearest double.
static bool parse_number(const char **sp, double *out)
{
    const char *s = *sp;
    const char *c = s;
    bool neg = false;

    // While matching, gather the significant digits into mant and the
    // decimal exponent they carry, for the exact fast path below; mant is
    // only trusted with at most 19 digits.
    uint64_t mant = 0;
    long digits = 0;
    long exp10 = 0;

    if (*c == '-') {
        neg = true;
        c++;
    }
    if (*c == '0') {
        c++;
    } else if (*c >= '1' && *c <= '9') {
        const char *first = c;
        do {
            mant = mant * 10 + (uint64_t)(*c - '0');
            c++;
        } while (is_digit(*c));
        digits = c - first;
    } else {
        return false;
    }
    if (*c == '.') {
        c++;
        if (!is_digit(*c))
            return false;
        if (!digits) {
            // The zeros of 0.00x only move the point.
            const char *zeros = c;
            while (*c == '0')
                c++;
            exp10 -= c - zeros;
        }
        const char *first = c;
        while (is_digit(*c)) {
            mant = mant * 10 + (uint64_t)(*c - '0');
            c++;
        }
        digits += c - first;
        exp10 -= c - first;
    }
    if (*c == 'e' || *c == 'E') {
        c++;
        bool eneg = false;
        if (*c == '+' || *c == '-')
            eneg = *c++ == '-';
        if (!is_digit(*c))
            return false;
        long e = 0;
        do {
            if (e < 100000)     // far beyond any double; saturate
                e = e * 10 + (*c - '0');
            c++;
        } while (is_digit(*c));
        exp10 += eneg ? -e : e;
    }

    if (out) {
        double v;
        if (digits <= 19 && mant <= (1ull << 53) && exp10 >= -22 && exp10 <= 22) {
            // Both operands are exact, so one IEEE operation rounds
            // correctly (Clinger's fast path).
            v = (double)mant;
            v = exp10 < 0 ? v / exact_pow10[-exp10] : v * exact_pow10[exp10];
            if (neg)
                v = -v;
        } else {
            // from_chars is exact and ignores the locale; it leaves the value
            // alone out of range, where strtod gives the infinity or the zero.
            auto res = std::from_chars(s, c, v);
            if (res.ec == std::errc::result_out_of_range)
                v = strtod(s, NULL);
        }
        *out = v;
    }
    *sp = c;
    return true;
}

bool number_is_valid(const char *text)
{
    const char *s = text;
    return parse_number(&s, NULL) && *s == '\0';
}

// -- [SECTION] Parser ---------------------------------------------------------

namespace {

struct parser {
    int depth;      // containers open around the position
    SB  scratch;    // strings with escapes are decoded here first
    bool scratch_live;
};

} // namespace

static inline void skip_space_(const char **sp)
{
    const char *s = *sp;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
        s++;
    *sp = s;
}

static bool expect_literal(const char **sp, const char *literal)
{
    const char *s = *sp;
    for (; *literal; literal++, s++)
        if (*s != *literal)
            return false;
    *sp = s;
    return true;
}

static inline int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static bool parse_hex16(const char **sp, uint16_t *out)
{
    const unsigned char *s = (const unsigned char *)*sp;
    unsigned int v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_value(s[i]);   // the terminator fails here and stops the walk
        if (d < 0)
            return false;
        v = (v << 4) | (unsigned int)d;
    }
    *out = (uint16_t)v;
    *sp += 4;
    return true;
}

static bool from_surrogate_pair(uint16_t hi, uint16_t lo, uchar_t *code_point)
{
    if (hi < 0xD800 || hi > 0xDBFF || lo < 0xDC00 || lo > 0xDFFF)
        return false;
    *code_point = 0x10000 + ((((uchar_t)hi & 0x3FF) << 10) | ((uchar_t)lo & 0x3FF));
    return true;
}

// Decode one escape after its backslash into out (up to 4 bytes); return
// the byte count, or 0 when the escape is invalid.
static int parse_escape(const char **sp, char *out)
{
    const char *s = *sp;
    char c = *s++;
    switch (c) {
    case '"': case '\\': case '/': out[0] = c; break;
    case 'b': out[0] = '\b'; break;
    case 'f': out[0] = '\f'; break;
    case 'n': out[0] = '\n'; break;
    case 'r': out[0] = '\r'; break;
    case 't': out[0] = '\t'; break;
    case 'u': {
        uint16_t unit;
        if (!parse_hex16(&s, &unit))
            return 0;
        uchar_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            uint16_t low;
            if (s[0] != '\\' || s[1] != 'u')
                return 0;
            s += 2;
            if (!parse_hex16(&s, &low) || !from_surrogate_pair(unit, low, &cp))
                return 0;
        } else if (unit == 0) {
            // Texts are NUL-terminated: U+0000 cannot be carried.
            return 0;
        }
        *sp = s;
        return utf8_write_char(cp, out);
    }
    default:
        return 0;
    }
    *sp = s;
    return 1;
}

static inline void sb_put_inline(SB *sb, const char *bytes, size_t count)
{
    if ((size_t)(sb->end - sb->cur) < count)
        sb_grow(sb, count);
    memcpy(sb->cur, bytes, count);
    sb->cur += count;
}

// Parse one string at *sp. With `out` the text goes to a new allocation of
// its exact length; without, nothing is allocated.
template <bool BUILD>
static bool parse_string(parser *p, const char **sp, char **out)
{
    const unsigned char *s = (const unsigned char *)*sp;
    if (*s != '"')
        return false;
    const unsigned char *start = ++s;

    // Fast path: a run without escapes is copied in one piece at the end.
    for (;;) {
        while (plain.v[*s])
            s++;
        if (*s == '"') {
            if constexpr (BUILD) {
                size_t len = (size_t)(s - start);
                char *text = (char *)mem_alloc(len + 1, .fatal_fail = 1);
                memcpy(text, start, len);
                text[len] = '\0';
                *out = text;
            }
            *sp = (const char *)s + 1;
            return true;
        }
        if (*s == '\\')
            break;
        if (*s < 0x20)
            return false;   // a raw control byte, or the end of the text
        int len = utf8_validate_cz((const char *)s);
        if (!len)
            return false;
        s += len;
    }

    // Escapes: decode into the scratch buffer, then copy out.
    SB *sb = &p->scratch;
    if constexpr (BUILD) {
        if (!p->scratch_live) {
            sb_init(sb);
            p->scratch_live = true;
        }
        sb->cur = sb->start;
        sb_put_inline(sb, (const char *)start, (size_t)(s - start));
    }

    for (;;) {
        const unsigned char *run = s;
        while (plain.v[*s])
            s++;
        if constexpr (BUILD) {
            if (s > run)
                sb_put_inline(sb, (const char *)run, (size_t)(s - run));
        }

        unsigned char c = *s;
        if (c == '"')
            break;
        if (c == '\\') {
            char bytes[4];
            const char *e = (const char *)s + 1;
            int len = parse_escape(&e, bytes);
            if (!len)
                return false;
            if constexpr (BUILD)
                sb_put_inline(sb, bytes, (size_t)len);
            s = (const unsigned char *)e;
            continue;
        }
        if (c < 0x20)
            return false;
        int len = utf8_validate_cz((const char *)s);
        if (!len)
            return false;
        if constexpr (BUILD)
            sb_put_inline(sb, (const char *)s, (size_t)len);
        s += len;
    }

    if constexpr (BUILD) {
        size_t len = (size_t)(sb->cur - sb->start);
        char *text = (char *)mem_alloc(len + 1, .fatal_fail = 1);
        memcpy(text, sb->start, len);
        text[len] = '\0';
        *out = text;
    }
    *sp = (const char *)s + 1;
    return true;
}

template <bool BUILD> static bool parse_value(parser *p, const char **sp, JsonNode **out);

template <bool BUILD>
static bool parse_array(parser *p, const char **sp, JsonNode **out)
{
    if (p->depth >= JSON_MAX_DEPTH)
        return false;
    p->depth++;

    const char *s = *sp + 1;    // past the bracket
    JsonNode *array = BUILD ? mknode(JSON_ARRAY) : NULL;

    skip_space_(&s);
    if (*s == ']') {
        s++;
        goto done;
    }
    for (;;) {
        JsonNode *el = NULL;
        if (!parse_value<BUILD>(p, &s, &el))
            goto fail;
        skip_space_(&s);
        if constexpr (BUILD)
            append_node(array, el);
        if (*s == ']') {
            s++;
            break;
        }
        if (*s != ',')
            goto fail;
        s++;
        skip_space_(&s);
    }

done:
    p->depth--;
    if constexpr (BUILD)
        *out = array;
    *sp = s;
    return true;

fail:
    p->depth--;
    json_delete(array);
    return false;
}

template <bool BUILD>
static bool parse_object(parser *p, const char **sp, JsonNode **out)
{
    if (p->depth >= JSON_MAX_DEPTH)
        return false;
    p->depth++;

    const char *s = *sp + 1;    // past the brace
    JsonNode *object = BUILD ? mknode(JSON_OBJECT) : NULL;
    char *key = NULL;

    skip_space_(&s);
    if (*s == '}') {
        s++;
        goto done;
    }
    for (;;) {
        JsonNode *value = NULL;
        if (!parse_string<BUILD>(p, &s, &key))
            goto fail;
        skip_space_(&s);
        if (*s != ':')
            goto fail;
        s++;
        skip_space_(&s);
        if (!parse_value<BUILD>(p, &s, &value))
            goto fail;
        skip_space_(&s);
        if constexpr (BUILD)
            append_member(object, key, value);
        key = NULL;
        if (*s == '}') {
            s++;
            break;
        }
        if (*s != ',')
            goto fail;
        s++;
        skip_space_(&s);
    }

done:
    p->depth--;
    if constexpr (BUILD)
        *out = object;
    *sp = s;
    return true;

fail:
    p->depth--;
    free(key);
    json_delete(object);
    return false;
}

template <bool BUILD>
static bool parse_value(parser *p, const char **sp, JsonNode **out)
{
    const char *s = *sp;
    JsonNode *node = NULL;

    switch (*s) {
    case '"': {
        char *text = NULL;
        if (!parse_string<BUILD>(p, &s, &text))
            return false;
        if constexpr (BUILD)
            node = mkstring(text);
        break;
    }
    case '[':
        if (!parse_array<BUILD>(p, &s, &node))
            return false;
        break;
    case '{':
        if (!parse_object<BUILD>(p, &s, &node))
            return false;
        break;
    case 'n':
        if (!expect_literal(&s, "null"))
            return false;
        if constexpr (BUILD)
            node = json_mknull();
        break;
    case 't':
        if (!expect_literal(&s, "true"))
            return false;
        if constexpr (BUILD)
            node = json_mkbool(true);
        break;
    case 'f':
        if (!expect_literal(&s, "false"))
            return false;
        if constexpr (BUILD)
            node = json_mkbool(false);
        break;
    default: {
        double num;
        if (!parse_number(&s, BUILD ? &num : NULL))
            return false;
        if constexpr (BUILD) {
            node = mknode(JSON_NUMBER);
            node->number_ = num;
        }
        break;
    }
    }

    if constexpr (BUILD)
        *out = node;
    *sp = s;
    return true;
}

template <bool BUILD>
static bool parse_document(const char *json, JsonNode **out)
{
    parser p = {};
    const char *s = json;
    JsonNode *root = NULL;

    skip_space_(&s);
    bool ok = parse_value<BUILD>(&p, &s, &root);
    if (ok) {
        skip_space_(&s);
        if (*s) {
            json_delete(root);
            root = NULL;
            ok = false;
        }
    }

    if (p.scratch_live)
        sb_free(&p.scratch);
    if constexpr (BUILD)
        *out = root;
    return ok;
}

JsonNode *json_decode(const char *json)
{
    if (!json)
        return NULL;
    JsonNode *root = NULL;
    parse_document<true>(json, &root);
    return root;
}

bool json_validate(const char *json)
{
    if (!json)
        return false;
    return parse_document<false>(json, NULL);
}

// -- [SECTION] Text buffer --------------------------------------------------

#define SB_INITIAL_CAPACITY 16

void sb_init(SB *sb)
{
    sb->start = (char *)mem_alloc(SB_INITIAL_CAPACITY + 1, .fatal_fail = 1);
    sb->cur   = sb->start;
    sb->end   = sb->start + SB_INITIAL_CAPACITY;
}

void sb_grow(SB *sb, size_t need)
{
    size_t length   = (size_t)(sb->cur - sb->start);
    size_t capacity = (size_t)(sb->end - sb->start);
    size_t want;

    // A request that cannot be met in the address space is out of memory.
    if (__builtin_add_overflow(length, need, &want))
        abort();
    do {
        if (__builtin_mul_overflow(capacity, (size_t)2, &capacity))
            abort();
    } while (capacity < want);

    sb->start = (char *)mem_realloc_array(sb->start, capacity + 1, 1, .fatal_fail = 1);
    sb->cur   = sb->start + length;
    sb->end   = sb->start + capacity;
}

void sb_put(SB *sb, const char *bytes, size_t count)
{
    sb_put_inline(sb, bytes, count);
}

void sb_puts(SB *sb, const char *str)
{
    sb_put_inline(sb, str, strlen(str));
}

static inline void sb_putc(SB *sb, char c)
{
    if (sb->cur >= sb->end)
        sb_grow(sb, 1);
    *sb->cur++ = c;
}

char *sb_finish(SB *sb)
{
    *sb->cur = '\0';
    json_assert(sb->start <= sb->cur && strlen(sb->start) == (size_t)(sb->cur - sb->start));
    return sb->start;
}

void sb_free(SB *sb)
{
    free(sb->start);
    sb->start = sb->cur = sb->end = NULL;
}

// -- [SECTION] Writer -------------------------------------------------------

// Write four uppercase hexadecimal digits.
static int write_hex16(char *out, uint16_t val)
{
    static const char hex[] = "0123456789ABCDEF";
    out[0] = hex[(val >> 12) & 0xF];
    out[1] = hex[(val >> 8) & 0xF];
    out[2] = hex[(val >> 4) & 0xF];
    out[3] = hex[val & 0xF];
    return 4;
}

static void emit_string(SB *out, const char *str)
{
    // A string node whose text was never set (a node retagged by hand) is
    // written as the empty string rather than crashing the writer.
    if (!str)
        str = "";

    bool replaced = false;
    const unsigned char *s = (const unsigned char *)str;
    sb_putc(out, '"');
    for (;;) {
        const unsigned char *run = s;
        while (plain.v[*s])
            s++;
        if (s > run)
            sb_put_inline(out, (const char *)run, (size_t)(s - run));

        unsigned char c = *s;
        if (!c)
            break;
        switch (c) {
        case '"':  sb_put_inline(out, "\\\"", 2); s++; continue;
        case '\\': sb_put_inline(out, "\\\\", 2); s++; continue;
        case '\b': sb_put_inline(out, "\\b", 2); s++; continue;
        case '\f': sb_put_inline(out, "\\f", 2); s++; continue;
        case '\n': sb_put_inline(out, "\\n", 2); s++; continue;
        case '\r': sb_put_inline(out, "\\r", 2); s++; continue;
        case '\t': sb_put_inline(out, "\\t", 2); s++; continue;
        default:
            break;
        }
        if (c < 0x20) {
            char esc[6] = { '\\', 'u' };
            uchar_t cp;
            utf8_read_char((const char *)s, &cp);
            write_hex16(esc + 2, (uint16_t)cp);
            sb_put_inline(out, esc, sizeof(esc));
            s++;
            continue;
        }

        int len = utf8_validate_cz((const char *)s);
        if (len) {
            sb_put_inline(out, (const char *)s, (size_t)len);
            s += len;
        } else {
            // Text stored past the checks (a field set by hand) that is not
            // UTF-8 would make the whole document unreadable: each bad byte
            // becomes U+FFFD instead.
            sb_put_inline(out, "\xEF\xBF\xBD", 3);
            replaced = true;
            s++;
        }
    }
    sb_putc(out, '"');

    if (replaced)
        log_warn("json: text with invalid UTF-8 written with U+FFFD in place of the bad bytes\n");
}

// Write |x| in [1e-4, 1e15) exactly as printf's %.16g does (sixteen
// significant digits, rounded half to even, fixed notation, trailing zeros
// dropped), with its sign; return the length, or 0 to leave it to the
// general formatter. x = m / 2^s exactly, and m * 10^p fits in 128 bits, so
// the digits come from one exact integer division.
static int format_g16(double x, char *buf)
{
    static constexpr uint64_t p10[20] = {
        1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
        100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
        10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull,
        100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull,
    };
    const uint64_t lo = p10[15], hi = p10[16];

    double ax = std::fabs(x);
    if (!(ax >= 1e-4 && ax < 1e15))
        return 0;

    // A normal double: 52 stored mantissa bits and a biased exponent.
    uint64_t bits;
    memcpy(&bits, &ax, sizeof(bits));
    int biased = (int)(bits >> 52);
    uint64_t m = (bits & ((1ull << 52) - 1)) | (1ull << 52);
    int shift = 1075 - biased;                          // ax = m / 2^shift, 3..66

    // ax lies in [2^b, 2^(b+1)), so its decimal exponent is within one of
    // b * log10(2); the digit count of the quotient settles it.
    int e10 = (int)std::floor((biased - 1023) * 0.30102999566398120);
    uint64_t q = 0;
    for (int tries = 0;; tries++) {
        int p = 15 - e10;
        if (tries == 4 || p < 0 || p > 19)
            return 0;
        unsigned __int128 num = (unsigned __int128)m * p10[p];
        unsigned __int128 whole = num >> shift;
        if (whole >= hi) {
            e10++;
            continue;
        }
        if (whole < lo) {
            e10--;
            continue;
        }
        unsigned __int128 rem  = num - (whole << shift);
        unsigned __int128 half = (unsigned __int128)1 << (shift - 1);
        q = (uint64_t)whole;
        if (rem > half || (rem == half && (q & 1)))
            q++;
        if (q == hi) {      // rounded up to the next power of ten
            q = lo;
            e10++;
        }
        break;
    }

    // Sixteen digits, two at a time from two halves of eight.
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char d[16];
    uint32_t halves[2] = { (uint32_t)(q / 100000000), (uint32_t)(q % 100000000) };
    for (int h = 0; h < 2; h++) {
        uint32_t v = halves[h];
        for (int i = 6; i >= 0; i -= 2) {
            memcpy(d + h * 8 + i, pairs + (v % 100) * 2, 2);
            v /= 100;
        }
    }
    int last = 15;
    while (last > 0 && d[last] == '0')
        last--;

    // Here e10 is -4..15, where %g always picks fixed notation.
    char *o = buf;
    if (x < 0)
        *o++ = '-';
    if (e10 >= 0) {
        for (int i = 0; i <= e10; i++)
            *o++ = d[i];
        if (last > e10) {
            *o++ = '.';
            for (int i = e10 + 1; i <= last; i++)
                *o++ = d[i];
        }
    } else {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -e10 - 1; i++)
            *o++ = '0';
        for (int i = 0; i <= last; i++)
            *o++ = d[i];
    }
    return (int)(o - buf);
}

static void emit_number(SB *out, double num)
{
    if (std::isnan(num)) {
        sb_put_inline(out, "null", 4);
        return;
    }
    // Beyond any double, so it reads back as the same infinity.
    if (std::isinf(num)) {
        if (num > 0)
            sb_put_inline(out, "1e+999", 6);
        else
            sb_put_inline(out, "-1e+999", 7);
        return;
    }

    // Whole numbers below 1e15 print as plain integers under %.16g: write
    // them straight (negative zero excepted, which must keep its sign).
    char buf[64];
    if (num > -1e15 && num < 1e15 && num == (double)(int64_t)num && !(num == 0 && std::signbit(num))) {
        auto res = std::to_chars(buf, buf + sizeof(buf), (int64_t)num);
        sb_put_inline(out, buf, (size_t)(res.ptr - buf));
        return;
    }

    int len = format_g16(num, buf);
    if (len) {
        sb_put_inline(out, buf, (size_t)len);
        return;
    }

    // to_chars with a precision is printf's %.16g in the C locale, whatever
    // locale the process has set. Next to the largest double, sixteen digits
    // round up past it and would read back as infinity: those values are
    // written rounded toward zero instead, a step of the last digit or so.
    auto res = std::to_chars(buf, buf + sizeof(buf) - 1, num, std::chars_format::general, 16);
    for (double v = num; std::fabs(v) > 1.7976931348623e308; ) {
        double back;
        if (std::from_chars(buf, res.ptr, back).ec != std::errc::result_out_of_range)
            break;
        v = std::nextafter(v, 0.0);
        res = std::to_chars(buf, buf + sizeof(buf) - 1, v, std::chars_format::general, 16);
    }
    *res.ptr = '\0';
    if (number_is_valid(buf))
        sb_put_inline(out, buf, (size_t)(res.ptr - buf));
    else
        sb_put_inline(out, "null", 4);
}

static void emit_value(SB *out, const JsonNode *node);

static void emit_array(SB *out, const JsonNode *node)
{
    sb_putc(out, '[');
    for (const JsonNode *el = json_first_child(node); el; el = el->next) {
        emit_value(out, el);
        if (el->next)
            sb_putc(out, ',');
    }
    sb_putc(out, ']');
}

static void emit_object(SB *out, const JsonNode *node)
{
    sb_putc(out, '{');
    for (const JsonNode *m = json_first_child(node); m; m = m->next) {
        emit_string(out, m->key);
        sb_putc(out, ':');
        emit_value(out, m);
        if (m->next)
            sb_putc(out, ',');
    }
    sb_putc(out, '}');
}

// Write a scalar; false for a container.
static bool emit_scalar(SB *out, const JsonNode *node)
{
    json_assert(tag_is_valid(node->tag));
    switch (node->tag) {
    case JSON_NULL:
        sb_put_inline(out, "null", 4);
        return true;
    case JSON_BOOL:
        if (node->bool_)
            sb_put_inline(out, "true", 4);
        else
            sb_put_inline(out, "false", 5);
        return true;
    case JSON_STRING:
        emit_string(out, node->string_);
        return true;
    case JSON_NUMBER:
        emit_number(out, node->number_);
        return true;
    default:
        return false;
    }
}

static void emit_value(SB *out, const JsonNode *node)
{
    if (emit_scalar(out, node))
        return;
    if (node->tag == JSON_ARRAY)
        emit_array(out, node);
    else
        emit_object(out, node);
}

static void emit_indent(SB *out, const char *indent, size_t indent_len, int depth)
{
    for (int i = 0; i < depth; i++)
        sb_put_inline(out, indent, indent_len);
}

static void emit_value_indented(SB *out, const JsonNode *node, const char *indent, int depth);

static void emit_array_indented(SB *out, const JsonNode *node, const char *indent, int depth)
{
    const JsonNode *el = json_first_child(node);
    if (!el) {
        sb_put_inline(out, "[]", 2);
        return;
    }

    size_t indent_len = strlen(indent);
    sb_put_inline(out, "[\n", 2);
    for (; el; el = el->next) {
        emit_indent(out, indent, indent_len, depth + 1);
        emit_value_indented(out, el, indent, depth + 1);
        if (el->next)
            sb_put_inline(out, ",\n", 2);
        else
            sb_putc(out, '\n');
    }
    emit_indent(out, indent, indent_len, depth);
    sb_putc(out, ']');
}

static void emit_object_indented(SB *out, const JsonNode *node, const char *indent, int depth)
{
    const JsonNode *m = json_first_child(node);
    if (!m) {
        sb_put_inline(out, "{}", 2);
        return;
    }

    size_t indent_len = strlen(indent);
    sb_put_inline(out, "{\n", 2);
    for (; m; m = m->next) {
        emit_indent(out, indent, indent_len, depth + 1);
        emit_string(out, m->key);
        sb_put_inline(out, ": ", 2);
        emit_value_indented(out, m, indent, depth + 1);
        if (m->next)
            sb_put_inline(out, ",\n", 2);
        else
            sb_putc(out, '\n');
    }
    emit_indent(out, indent, indent_len, depth);
    sb_putc(out, '}');
}

static void emit_value_indented(SB *out, const JsonNode *node, const char *indent, int depth)
{
    if (emit_scalar(out, node))
        return;
    if (node->tag == JSON_ARRAY)
        emit_array_indented(out, node, indent, depth);
    else
        emit_object_indented(out, node, indent, depth);
}

char *json_encode(const JsonNode *node)
{
    return json_stringify(node, NULL);
}

char *json_stringify(const JsonNode *node, const char *indent)
{
    SB sb;
    sb_init(&sb);
    if (!node)
        sb_put_inline(&sb, "null", 4);
    else if (indent)
        emit_value_indented(&sb, node, indent, 0);
    else
        emit_value(&sb, node);
    return sb_finish(&sb);
}

char *json_encode_string(const char *str)
{
    SB sb;
    sb_init(&sb);
    emit_string(&sb, str);
    return sb_finish(&sb);
}

// fuzz/settings_fuzz.cpp: reading the settings file.
//
// The input is the whole settings file in a home directory of the target's
// own. Whatever it holds, the store starts with an object document, keeps
// working through its getters and setters, and leaves a file that reads
// back as that object; a file it could not use is kept as the backup.
#include "fuzz/home.h"

#include "core/json.h"
#include "core/librarian.h"
#include "core/memory.h"
#include "core/settings.h"

static std::string file;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    file = fuzz_settings_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::error_code ec;
    std::filesystem::remove(file + ".bak", ec);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write((const char *)data, (std::streamsize)size);
        FUZZ_CHECK(out.good());
    }

    struct settings *s = settings_init(NULL, NULL);
    FUZZ_CHECK(s && s->loaded && s->root && s->root->tag == JSON_OBJECT);

    // Members of any kind are read, replaced and added.
    for (JsonNode *m = json_first_child(s->root); m; m = m->next) {
        settings_get_num(s, NULL, m->key);
        settings_get_bool(s, NULL, m->key);
        settings_get_str(s, NULL, m->key);
    }
    JsonNode *first = json_first_child(s->root);
    if (first && first->tag == JSON_OBJECT) {
        settings_set_bool(s, first, "fuzzed", true);
        FUZZ_CHECK(settings_get_bool(s, first, "fuzzed"));
    }
    settings_set_num(s, NULL, "music_volume", 0.5);
    FUZZ_CHECK(settings_get_num(s, NULL, "music_volume") == 0.5);

    // Every set stores the file: what is on disk now is the document.
    std::string stored = fuzz_read_file(file);
    JsonNode *back = json_decode(stored.c_str());
    FUZZ_CHECK(back && back->tag == JSON_OBJECT);
    char *a = json_encode(back), *b = json_encode(s->root);
    FUZZ_CHECK(!strcmp(a, b));
    mem_free(a);
    mem_free(b);
    json_delete(back);

    JsonNode *list = settings_find_get(s, NULL, "fuzz list", JSON_ARRAY);
    FUZZ_CHECK(list && list->tag == JSON_ARRAY);

    settings_done(s);
    return 0;
}

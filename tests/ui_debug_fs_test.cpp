// The file dialog against a fake file-system table: listing, sorting,
// navigation, accept rules, Tab completion, opening and closing.
#include "core/ui-debug-fs.h"

#include "ui_test_harness.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// -- a fake file system -------------------------------------------------------------

struct fake_entry {
    std::string name;
    bool        is_dir;
};

// State behind the fake table. The table's callbacks carry no context pointer of their own, so
// they reach this record through the global fs, and a test steers them by changing its fields
// before or between calls.
struct fake_fs {
    // Keyed by the exact path string the dialog passes, without a trailing slash. Entries are
    // handed out in the order written here, so sorting is left to the dialog. A directory named in
    // a parent but without a key of its own cannot be opened.
    std::map<std::string, std::vector<fake_entry>> tree;
    std::string cwd = "/data";
    bool        cwd_fails = false;
    int         read_fails_at = -1;     // entry index whose read fails
    int         open = 0;               // listings open now
    // Holds each path given to fake_open_dir, found or not, so an empty vector proves that no
    // listing was even attempted.
    std::vector<std::string> listed;
};

// Set by the fixture's constructor to its own ffs member, so it is good only while that test's
// fixture lives.
fake_fs *fs;

// Handle for one open listing. It borrows the vector inside fake_fs::tree, so the key must stay in
// the map until the listing is closed. The position is an index, not an iterator.
struct fake_dir {
    const std::vector<fake_entry> *entries;
    size_t pos;
};

cerr fake_get_cwd(char *buf)
{
    // Fails before buf is touched, so a caller that used the buffer despite the error would be
    // reading its own old bytes.
    if (fs->cwd_fails)
        return cerr_error(CERR_ACCESS_DENIED);
    // The bound is FS_NAME_MAX, terminator included, so the caller's buffer has to be at least
    // that large.
    snprintf(buf, FS_NAME_MAX, "%s", fs->cwd.c_str());
    return cerr_ok();
}

cres_voidp fake_open_dir(const char *path)
{
    // Recorded before the lookup, so that a path which turns out to be missing still counts as an
    // attempt.
    fs->listed.push_back(path);
    auto it = fs->tree.find(path);
    if (it == fs->tree.end())
        return cres_error(void *, CERR_NOT_FOUND);
    // Counted only once the lookup has succeeded: a failed open returns no handle, so there is
    // nothing to close and the count stays balanced with fake_close_dir.
    fs->open++;
    void *handle = new fake_dir{ &it->second, 0 };
    return cres_ok(void *, handle);
}

cerr fake_read_dir(void *handle, struct fs_dirent *de)
{
    auto *d = (fake_dir *)handle;
    // Tested ahead of the end check and without moving pos, so a repeated read fails again. The
    // default of -1 never matches, since pos starts at 0 and only grows.
    if ((int)d->pos == fs->read_fails_at)
        return cerr_error(CERR_UNKNOWN);
    // The end is reported as an error code too, so the reader has to tell CERR_EOF from a real
    // failure. With the twelve entries of "/data" it is the thirteenth read that gets it.
    if (d->pos == d->entries->size())
        return cerr_error(CERR_EOF);
    // The position moves on here, after both checks. The name is copied into the caller's record,
    // cut to its size if need be, so it outlives the handle.
    const fake_entry &e = (*d->entries)[d->pos++];
    snprintf(de->name, sizeof(de->name), "%s", e.name.c_str());
    de->is_dir = e.is_dir;
    return cerr_ok();
}

void fake_close_dir(void *handle)
{
    fs->open--;
    delete (fake_dir *)handle;
}

// Only the directory access is faked. The comparison is the POSIX table's own, so the orders these
// tests expect are the ones that function produces.
const struct fs_ops fake_ops = {
    .get_cwd    = fake_get_cwd,
    .open_dir   = fake_open_dir,
    .read_dir   = fake_read_dir,
    .close_dir  = fake_close_dir,
    .dirent_cmp = fs_posix_dirent_cmp,
};

// -- the caller's side ---------------------------------------------------------------

struct accepted {
    // The strings are copies, so a test can still read them after the dialog has closed. The count
    // tells one accept from none or from several.
    int         calls = 0;
    std::string path, name;
    bool        is_dir = false;
    void        *data = NULL;
};

// on_accept writes through this pointer and not through its data argument, which leaves data free
// to be checked as a value: a test compares it with the address put into the config.
accepted *acc;

void on_accept(const char *path, const char *name, bool is_dir, void *data)
{
    acc->calls++;
    acc->path   = path;
    acc->name   = name;
    acc->is_dir = is_dir;
    acc->data   = data;
}

// The array ends with NULL. no_ext holds nothing but that terminator and so accepts no ending,
// which differs from a NULL extensions pointer in the config, where any ending will do.
const char *const gltf_ext[] = { ".gltf", ".glb", NULL };
const char *const no_ext[]   = { NULL };

// Keeps the list's order, so one comparison with an expected vector checks the contents and the
// sorting together.
std::vector<std::string> names(const darray_of<struct fs_dirent> &list)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < list.base.nr_el; i++)
        out.push_back(list.elems[i].name);
    return out;
}

// A dialog on the fake file system, drawn every frame, with clicks by row.
struct dialog_test : testing::Test {
    fake_fs             ffs;
    accepted            a;
    ui_harness          h;
    ui_debug_fs_dialog  d = {};
    struct ui_debug_fs_config cfg = {};

    dialog_test()
    {
        // Both globals must point into this fixture before the first open, as the callbacks
        // dereference them unchecked. GoogleTest builds a new fixture for each test, so they are
        // set anew each time.
        fs  = &ffs;
        acc = &a;
        // Out of order and in mixed case, with the dot entries a real directory has. "x.glb" is a
        // directory with a model's ending, and "Main" and "Makefile" share a prefix for the
        // completion tests.
        ffs.tree["/data"] = {
            { ".", true }, { "..", true }, { "b", false }, { "Zed", true }, { "A", false },
            { "alpha", true }, { "c", false }, { "Tree.GLB", false }, { "x.glb", true },
            { "Main", true }, { "Makefile", false }, { "link", false },
        };
        ffs.tree["/data/alpha"] = { { ".", true }, { "..", true }, { "inner.gltf", false } };
        ffs.tree["/"] = { { "data", true } };
        cfg.input_label = "File name:";
        cfg.extensions  = gltf_ext;
        cfg.accept      = on_accept;
        cfg.data        = &a;
    }

    ~dialog_test() override
    {
        // Every listing the dialog opened was closed again.
        EXPECT_EQ(ffs.open, 0);
        // A test may end with the dialog still open and its lists filled, so they are released
        // here. After a close the lists are already empty.
        if (d.open) {
            darray_clearout(d.dirs);
            darray_clearout(d.files);
        }
    }

    // Passing NULL asks for the working directory. The record d is not reset here, so calling this
    // twice in a row reopens an open dialog.
    cerr open(const char *start = "/data")
    {
        cfg.start_path = start;
        return ui_debug_fs_open(&d, &cfg, &fake_ops);
    }

    void draw() { ui_debug_fs_draw(&d); }
    std::function<void()> drawer() { return [this] { draw(); }; }

    void frames(int n) { h.frames(n, drawer()); }

    // Looked up by the title in the dialog's own copy of the config, which open fills in, so it
    // works with the default title too. It needs a frame drawn after the open.
    ImGuiWindow *window() { return ui_window(d.config.title); }

    // Row 0 is "..", then the directories, then the other entries.
    ImVec2 row(int i)
    {
        // A row's height is one text line plus the vertical item spacing. With a font size of 13
        // and a spacing of 4, row 2 has its centre 2 * 17 + 6.5 = 40.5 below the first row's top.
        // Nothing here scrolls, so the row must be in view.
        ImGuiWindow *c = ui_window_containing("/fs_entries");
        float step = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
        return ImVec2(c->DC.CursorStartPos.x + 10,
                      c->DC.CursorStartPos.y + step * (float)i + ImGui::GetFontSize() / 2);
    }

    int dir_row(const char *name)
    {
        // The index in d.dirs moves down by one for the ".." row: in "/data" the sorted list is
        // alpha, Main, x.glb, Zed, so "x.glb" is row 3. A found name is therefore at least 1 and a
        // missing one is -1.
        for (size_t i = 0; i < darray_count(d.dirs); i++)
            if (!strcmp(d.dirs.elems[i].name, name))
                return 1 + (int)i;
        return -1;
    }

    int file_row(const char *name)
    {
        // Files come after ".." and all the directories. In "/data" that gives "Tree.GLB", index 5
        // behind four directories, row 1 + 4 + 5 = 10.
        for (size_t i = 0; i < darray_count(d.files); i++)
            if (!strcmp(d.files.elems[i].name, name))
                return 1 + (int)darray_count(d.dirs) + (int)i;
        return -1;
    }

    float button_y()
    {
        // CursorMaxPos is the lowest point the window's contents reached when last drawn. The
        // buttons form the last row, so half a frame height up from there is their middle.
        return window()->DC.CursorMaxPos.y - ImGui::GetFrameHeight() / 2;
    }

    ImVec2 cancel_button() { return ImVec2(window()->DC.CursorStartPos.x + 5, button_y()); }

    ImVec2 accept_button()
    {
        const ImGuiStyle &st = ImGui::GetStyle();
        // An ImGui button is as wide as its label plus the frame padding on both sides. Passing
        // Cancel's width and a few pixels more lands in the next button, whatever that button's
        // own label is.
        return ImVec2(window()->DC.CursorStartPos.x + ImGui::CalcTextSize("Cancel").x +
                      st.FramePadding.x * 2 + 8 + 5, button_y());
    }

    ImVec2 input_field()
    {
        const ImGuiStyle &st = ImGui::GetStyle();
        float fh = ImGui::GetFrameHeight();
        // The field sits one row above the buttons. With a frame height of 20 and a spacing of 4,
        // its middle is 20 + 4 + 10 = 34 above the bottom of the contents. The x position depends
        // on the label, so input_label must be set.
        return ImVec2(window()->DC.CursorStartPos.x + ImGui::CalcTextSize(cfg.input_label).x + 4 + 20,
                      window()->DC.CursorMaxPos.y - fh - st.ItemSpacing.y - fh / 2);
    }

    ImVec2 close_button()
    {
        ImGuiWindow *w = window();
        // ImGui puts the close button at the right end of the title bar, one frame padding in from
        // the edge and about a font size wide, so half a font size further in is its centre.
        return ImVec2(w->Pos.x + w->Size.x - ImGui::GetStyle().FramePadding.x - ImGui::GetFontSize() / 2,
                      w->Pos.y + w->TitleBarHeight() / 2);
    }

    void click(ImVec2 at) { h.click(drawer(), at); }
    void double_click(ImVec2 at) { h.double_click(drawer(), at); }

    // The far end of the name field: a click there puts the cursor after the text.
    ImVec2 input_field_end()
    {
        ImGuiWindow *w = window();
        return ImVec2(w->InnerRect.Max.x - 10, input_field().y);
    }

    // Focus the name field (cursor at the end) and type into it.
    void type(const char *text)
    {
        click(input_field_end());
        h.type(drawer(), text, input_field_end());
    }

    // Select the whole field's text, so typing replaces it.
    void select_all()
    {
        // The modifier has to be down while key() draws its frames for the field to see Ctrl+A,
        // and up again afterwards, or the characters typed next would count as shortcuts.
        ImGui::GetIO().KeyCtrl = true;
        key(ImGuiKey_A);
        ImGui::GetIO().KeyCtrl = false;
    }

    void key(ImGuiKey k) { h.key(drawer(), k, input_field()); }
};

} // namespace

// -- opening ------------------------------------------------------------------------

TEST_F(dialog_test, open_refuses_missing_arguments)
{
    ui_debug_fs_dialog before;
    // A byte pattern in place of zeros makes any write by a refused call show up in the comparison
    // below, even a write of zero.
    memset(&before, 0x5a, sizeof(before));
    memcpy(&d, &before, sizeof(d));

    struct ui_debug_fs_config no_accept = cfg;
    no_accept.accept = NULL;

    EXPECT_EQ(ui_debug_fs_open(NULL, &cfg, &fake_ops).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(ui_debug_fs_open(&d, NULL, &fake_ops).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(ui_debug_fs_open(&d, &no_accept, &fake_ops).err, CERR_INVALID_ARGUMENTS);
    EXPECT_EQ(memcmp(&d, &before, sizeof(d)), 0);
    // The pattern must go before the fixture is torn down: its destructor looks at d.open and
    // would try to release lists whose pointers are pattern bytes.
    memset(&d, 0, sizeof(d));
}

TEST_F(dialog_test, lists_directories_first_each_sorted)
{
    h.frame([this] { EXPECT_FALSE(cerr_failed(open())); });
    EXPECT_TRUE(d.open);
    EXPECT_TRUE(d.has_parent);
    // The dialog keeps the pointer it was given, not a copy of the table, so a table must live as
    // long as the dialog that uses it.
    EXPECT_EQ(d.ops, &fake_ops);
    EXPECT_STREQ(d.path, "/data");
    EXPECT_STREQ(d.config.title, "Filesystem");
    EXPECT_STREQ(d.config.accept_label, "Open");

    // No "." or "..": the dialog's own ".." row is the only way up. A link is
    // whatever the table says, here a file.
    EXPECT_EQ(names(d.dirs), (std::vector<std::string>{ "alpha", "Main", "x.glb", "Zed" }));
    EXPECT_EQ(names(d.files),
              (std::vector<std::string>{ "A", "b", "c", "link", "Makefile", "Tree.GLB" }));
    for (size_t i = 0; i < darray_count(d.dirs); i++)
        EXPECT_TRUE(d.dirs.elems[i].is_dir);
    for (size_t i = 0; i < darray_count(d.files); i++)
        EXPECT_FALSE(d.files.elems[i].is_dir);
}

TEST_F(dialog_test, start_paths)
{
    // A NULL start uses the fake working directory, and a NULL cwd leaves that as it was. Trailing
    // slashes are dropped except for the root itself. has_parent follows from the path and not
    // from the listing, so "/missing" has a parent although it cannot be read, and "rel" has none.
    struct {
        const char  *start;
        const char  *cwd;
        cerr_enum   err;
        const char  *path;
        bool        has_parent;
    } cases[] = {
        { "/data/", NULL, CERR_OK, "/data", true },
        { "/data///", NULL, CERR_OK, "/data", true },
        { "/", NULL, CERR_OK, "/", false },
        { NULL, "/data", CERR_OK, "/data", true },
        { NULL, "/data/alpha/", CERR_OK, "/data/alpha", true },
        { "/missing", NULL, CERR_NOT_FOUND, "/missing", true },
        { "rel", NULL, CERR_NOT_FOUND, "rel", false },
        { "", NULL, CERR_INVALID_ARGUMENTS, "", false },
    };
    for (auto &c : cases) {
        ui_debug_fs_dialog fresh = {};
        // Each case needs a record that looks closed. Without the reset, the second case onwards
        // would test reopening an open dialog.
        memcpy(&d, &fresh, sizeof(d));
        if (c.cwd)
            ffs.cwd = c.cwd;
        EXPECT_EQ(open(c.start).err, c.err) << (c.start ? c.start : c.cwd);
        EXPECT_TRUE(d.open);
        if (c.err != CERR_INVALID_ARGUMENTS) {
            EXPECT_STREQ(d.path, c.path);
        }
        EXPECT_EQ(d.has_parent, c.has_parent) << d.path;
        if (c.err != CERR_OK) {
            EXPECT_EQ(darray_count(d.dirs), 0u);
            EXPECT_EQ(darray_count(d.files), 0u);
        }
        // The next case overwrites d with zeros, which would lose the pointers to the lists'
        // storage, so they are released first.
        darray_clearout(d.dirs);
        darray_clearout(d.files);
    }

    // The working directory cannot be read: its error, nothing listed.
    ui_debug_fs_dialog fresh = {};
    memcpy(&d, &fresh, sizeof(d));
    ffs.cwd_fails = true;
    // The earlier cases filled this vector, so it is cleared to make the emptiness check below
    // speak for this open alone.
    ffs.listed.clear();
    EXPECT_EQ(open(NULL).err, CERR_ACCESS_DENIED);
    EXPECT_TRUE(d.open);
    EXPECT_TRUE(ffs.listed.empty());
}

// An over-long path is refused before anything is copied.
TEST_F(dialog_test, overlong_start_path_changes_nothing)
{
    snprintf(d.path, sizeof(d.path), "%s", "/kept");
    // With its terminator this string takes exactly FS_NAME_MAX bytes, and too_long needs one
    // more, so the two sit on either side of the limit.
    std::string longest(FS_NAME_MAX - 1, 'a');
    longest[0] = '/';
    std::string too_long(FS_NAME_MAX, 'a');
    too_long[0] = '/';

    EXPECT_EQ(open(too_long.c_str()).err, CERR_TOO_LARGE);
    EXPECT_STREQ(d.path, "/kept");
    EXPECT_TRUE(ffs.listed.empty());

    // One byte less fits (and is simply not found here).
    EXPECT_EQ(open(longest.c_str()).err, CERR_NOT_FOUND);
    EXPECT_EQ(strlen(d.path), FS_NAME_MAX - 1);
}

// A listing that fails part-way leaves no half-read, unsorted list behind.
TEST_F(dialog_test, failed_listing_leaves_empty_lists)
{
    // Entries 0 to 3 are read first, among them the file "b" and the directory "Zed", so there was
    // something for both lists before the read at index 4 failed.
    ffs.read_fails_at = 4;
    EXPECT_EQ(open().err, CERR_UNKNOWN);
    EXPECT_TRUE(d.open);
    EXPECT_STREQ(d.path, "/data");
    EXPECT_EQ(darray_count(d.dirs), 0u);
    EXPECT_EQ(darray_count(d.files), 0u);
    EXPECT_EQ(d.input[0], '\0');
    frames(2);      // draws an empty list
    EXPECT_TRUE(d.open);
}

TEST_F(dialog_test, out_of_memory_leaves_empty_lists)
{
    mem_fail_inject(3);
    cerr err = open();
    // Switched off right after the call, so that nothing later in the test runs with the failure
    // armed. The fixture's destructor still checks that a listing opened on this path was closed.
    mem_fail_inject(-1);
    EXPECT_EQ(err.err, CERR_NOMEM);
    EXPECT_EQ(darray_count(d.dirs), 0u);
    EXPECT_EQ(darray_count(d.files), 0u);
}

TEST_F(dialog_test, reopening_an_open_dialog_starts_afresh)
{
    ASSERT_FALSE(cerr_failed(open()));
    ASSERT_FALSE(cerr_failed(open("/data/alpha")));     // logs, then starts over
    // "/data" has four directories and "/data/alpha" none, so an empty list shows that the first
    // listing was dropped and not added to.
    EXPECT_EQ(names(d.dirs), std::vector<std::string>{});
    EXPECT_EQ(names(d.files), std::vector<std::string>{ "inner.gltf" });
}

// -- accept rules -------------------------------------------------------------------

bool filter_answer;
int filter_calls;
std::string filter_path;
bool filter_is_dir;

bool test_filter(const char *full_path, bool is_dir, void *)
{
    // Keeps the last call's arguments and gives the answer the test chose. The variables are
    // global and outlive a test, so each test sets the answer and zeroes the count before it
    // clicks.
    filter_calls++;
    filter_path = full_path;
    filter_is_dir = is_dir;
    return filter_answer;
}

TEST_F(dialog_test, accept_rules_by_click)
{
    struct {
        const char  *what;
        // A plain int, cast on use, so that a number outside the enum such as 7 can be tried as
        // well.
        int         mode;
        const char *const *ext;
        bool        use_filter;
        bool        filter_says;
        const char  *click;     // an entry's name, or ".."
        bool        can_accept;
    } cases[] = {
        { "file with ending, any case", 0, gltf_ext, false, false, "Tree.GLB", true },
        { "directory named like a file", 0, gltf_ext, false, false, "x.glb", false },
        { "up", 0, gltf_ext, false, false, "..", false },
        { "file without ending", 0, gltf_ext, false, false, "Makefile", false },
        { "any ending", 0, NULL, false, false, "Makefile", true },
        { "no ending accepted", 0, no_ext, false, false, "Tree.GLB", false },
        { "directory mode: directory", 1, gltf_ext, false, false, "alpha", true },
        { "directory mode: file", 1, gltf_ext, false, false, "Tree.GLB", false },
        { "unknown mode is file mode", 7, gltf_ext, false, false, "Tree.GLB", true },
        { "filter alone decides: yes", 0, gltf_ext, true, true, "x.glb", true },
        { "filter alone decides: no", 1, NULL, true, false, "alpha", false },
        { "filter never sees up", 0, NULL, true, true, "..", false },
    };

    for (auto &c : cases) {
        cfg.select_mode = (enum ui_debug_fs_select_mode)c.mode;
        cfg.extensions  = c.ext;
        cfg.filter      = c.use_filter ? test_filter : NULL;
        filter_answer   = c.filter_says;
        filter_calls    = 0;

        ASSERT_FALSE(cerr_failed(open()));
        // Two frames are drawn before the first click, because row() reads positions that exist
        // only once the window has been laid out.
        frames(2);
        // ".." is in neither list, so it is mapped to row 0 by name. For the others a directory is
        // looked for first: "x.glb" gives row 3, and "Makefile", not found there, row 9.
        int r = !strcmp(c.click, "..") ? 0 : dir_row(c.click) > 0 ? dir_row(c.click) : file_row(c.click);
        ASSERT_GE(r, 0) << c.what;
        click(row(r));
        EXPECT_STREQ(d.input, c.click) << c.what;
        EXPECT_EQ(d.can_accept, c.can_accept) << c.what;

        if (c.use_filter && strcmp(c.click, "..")) {
            EXPECT_GT(filter_calls, 0) << c.what;
            EXPECT_EQ(filter_path, std::string("/data/") + c.click) << c.what;
            EXPECT_EQ(filter_is_dir, dir_row(c.click) > 0) << c.what;
        } else if (c.use_filter) {
            EXPECT_EQ(filter_calls, 0) << c.what;
        }

        // Cancelling leaves the record closed for the next case, and shows that accept is not
        // called even when the choice was acceptable.
        click(cancel_button());
        EXPECT_FALSE(d.open) << c.what;
        EXPECT_EQ(a.calls, 0) << c.what;
    }
}

TEST_F(dialog_test, filter_never_sees_a_path_that_does_not_fit)
{
    // The directory's path has 1001 characters and fits, while the file's full path has 1001 + 1 +
    // 44 = 1046 and must not. The test holds its meaning only while FS_NAME_MAX is between 1002
    // and 1046.
    std::string deep = "/" + std::string(1000, 'd');
    ffs.tree[deep] = { { std::string(40, 'f') + ".glb", false } };
    cfg.filter    = test_filter;
    filter_answer = true;
    filter_calls  = 0;

    ASSERT_FALSE(cerr_failed(open(deep.c_str())));
    frames(2);
    click(row(1));
    EXPECT_EQ(d.input[0], 'f');
    // The filter would have said yes, so the refusal comes from the dialog itself, before the
    // filter is asked.
    EXPECT_FALSE(d.can_accept);
    EXPECT_EQ(filter_calls, 0);
    click(cancel_button());
}

TEST_F(dialog_test, typed_name_keeps_the_last_kind)
{
    ASSERT_FALSE(cerr_failed(open()));
    frames(2);

    // A click on a directory, then a file name typed: still a directory, so
    // refused in file mode until a file is clicked.
    click(row(dir_row("alpha")));
    EXPECT_TRUE(d.selected_is_dir);
    click(input_field_end());
    select_all();
    h.type(drawer(), "Tree.GLB", input_field_end());
    frames(1);
    EXPECT_STREQ(d.input, "Tree.GLB");
    EXPECT_TRUE(d.selected_is_dir);
    EXPECT_FALSE(d.can_accept);

    click(row(file_row("Tree.GLB")));
    EXPECT_FALSE(d.selected_is_dir);
    EXPECT_TRUE(d.can_accept);
    click(cancel_button());
}

// -- navigation and accepting ---------------------------------------------------------

TEST_F(dialog_test, double_clicks_walk_the_tree)
{
    cfg.select_mode = UI_DEBUG_FS_SELECT_DIR;
    ASSERT_FALSE(cerr_failed(open()));
    frames(2);

    // A single click on a directory enables accepting in directory mode.
    click(row(dir_row("alpha")));
    EXPECT_TRUE(d.can_accept);

    // A double click enters it instead, and clears the choice.
    double_click(row(dir_row("alpha")));
    EXPECT_STREQ(d.path, "/data/alpha");
    EXPECT_EQ(d.input[0], '\0');
    EXPECT_FALSE(d.can_accept);
    EXPECT_EQ(names(d.files), std::vector<std::string>{ "inner.gltf" });

    // ".." goes up, twice, to "/", where it is disabled.
    double_click(row(0));
    EXPECT_STREQ(d.path, "/data");
    double_click(row(0));
    EXPECT_STREQ(d.path, "/");
    EXPECT_FALSE(d.has_parent);
    double_click(row(0));
    EXPECT_STREQ(d.path, "/");
    EXPECT_EQ(d.input[0], '\0');

    // Entering a directory that cannot be listed shows it empty.
    ffs.tree["/data"].push_back({ "locked", true });
    // The dialog stands at "/", so entering "/data" lists it again and picks up "locked". That
    // name has no key of its own in the tree, so opening it returns CERR_NOT_FOUND.
    double_click(row(dir_row("data")));
    double_click(row(dir_row("locked")));
    EXPECT_STREQ(d.path, "/data/locked");
    EXPECT_EQ(darray_count(d.dirs) + darray_count(d.files), 0u);
    double_click(row(0));
    EXPECT_STREQ(d.path, "/data");
    click(cancel_button());
}

TEST_F(dialog_test, double_click_on_a_file_accepts)
{
    ffs.tree["/tmp"] = { { "a.glb", false }, { "notes.txt", false } };
    ASSERT_FALSE(cerr_failed(open("/tmp")));
    frames(2);

    // One that may not be accepted is only chosen.
    double_click(row(file_row("notes.txt")));
    EXPECT_TRUE(d.open);
    EXPECT_STREQ(d.input, "notes.txt");
    EXPECT_EQ(a.calls, 0);

    double_click(row(file_row("a.glb")));
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.path, "/tmp");
    EXPECT_EQ(a.name, "a.glb");
    EXPECT_FALSE(a.is_dir);
    EXPECT_EQ(a.data, &a);
    EXPECT_FALSE(d.open);
    // Accepting releases the lists as Cancel does, so the caller has no clean-up left to do after
    // its callback has run.
    EXPECT_EQ(darray_count(d.dirs) + darray_count(d.files), 0u);
    frames(2);
    EXPECT_FALSE(ui_window_active("Filesystem"));

    // The record opens again without complaint.
    ASSERT_FALSE(cerr_failed(open("/tmp")));
    EXPECT_EQ(d.input[0], '\0');
    EXPECT_EQ(names(d.files), (std::vector<std::string>{ "a.glb", "notes.txt" }));
    click(cancel_button());
}

TEST_F(dialog_test, accept_button_follows_the_rules)
{
    cfg.accept_label = "Load";
    ASSERT_FALSE(cerr_failed(open()));
    frames(2);

    // Disabled: a click does nothing.
    click(row(file_row("Makefile")));
    // accept_button() works from Cancel's width alone, so the changed label "Load" does not move
    // the point that is clicked.
    click(accept_button());
    EXPECT_EQ(a.calls, 0);
    EXPECT_TRUE(d.open);

    click(row(file_row("Tree.GLB")));
    click(accept_button());
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.name, "Tree.GLB");
    EXPECT_FALSE(d.open);
}

TEST_F(dialog_test, close_button_closes)
{
    ASSERT_FALSE(cerr_failed(open()));
    frames(2);
    click(close_button());
    EXPECT_FALSE(d.open);
    EXPECT_EQ(darray_count(d.dirs) + darray_count(d.files), 0u);
    EXPECT_EQ(a.calls, 0);
    ASSERT_FALSE(cerr_failed(open()));
    click(cancel_button());
}

// -- side panel -------------------------------------------------------------------------

std::vector<std::string> side_names;

void side_panel(const char *path, const char *name, bool is_dir, void *)
{
    // The name is NULL while nothing is chosen, and a std::string must not be built from NULL, so
    // a marker text stands in for it.
    side_names.push_back(std::string(path) + "|" + (name ? name : "(null)") + "|" +
                         (is_dir ? "dir" : "file"));
}

TEST_F(dialog_test, side_panel_sees_the_choice)
{
    cfg.side_panel = side_panel;
    side_names.clear();
    ASSERT_FALSE(cerr_failed(open()));
    frames(2);
    // The panel is called as the dialog is drawn, so the last element is the state in the latest
    // frame: no name yet, and the kind at its default of file.
    EXPECT_EQ(side_names.back(), "/data|(null)|file");

    // The entry list takes a bit over half the width, the panel the rest.
    ImGuiWindow *entries = ui_window_containing("/fs_entries");
    ImGuiWindow *side = ui_window_containing("/fs_side");
    ASSERT_NE(side, nullptr);
    EXPECT_GT(side->Pos.x, entries->Pos.x + entries->Size.x);

    click(row(file_row("b")));
    EXPECT_EQ(side_names.back(), "/data|b|file");
    click(cancel_button());
}

// -- completion -------------------------------------------------------------------------

TEST_F(dialog_test, tab_completes_the_longer_match)
{
    ASSERT_FALSE(cerr_failed(open()));
    frames(2);

    // "Ma": directory Main and file Makefile match; the longer wins.
    type("Ma");
    key(ImGuiKey_Tab);
    EXPECT_STREQ(d.input, "Makefile");
    EXPECT_FALSE(d.selected_is_dir);
    click(cancel_button());
}

TEST_F(dialog_test, tab_completion_cases)
{
    // Only the missing end of the match is added, so "tree" becomes "tree.GLB" and not "Tree.GLB".
    // The kind is taken from the matched entry, even when nothing is inserted: "mainx" ends up as
    // a directory because of "Main".
    struct {
        const char  *typed;
        const char  *result;
        bool        is_dir;
    } cases[] = {
        { "al", "alpha", true },
        { "ze", "zed", true },              // the case typed stays
        { "tree", "tree.GLB", false },
        { "mainx", "mainx", true },         // only "Main" matches, shorter: nothing inserted
    };
    for (auto &c : cases) {
        ASSERT_FALSE(cerr_failed(open()));
        frames(2);
        type(c.typed);
        key(ImGuiKey_Tab);
        EXPECT_STREQ(d.input, c.result) << c.typed;
        EXPECT_EQ(d.selected_is_dir, c.is_dir) << c.typed;
        click(cancel_button());
    }

    // An empty field matches everything and completes to a whole name.
    ASSERT_FALSE(cerr_failed(open()));
    frames(2);
    click(input_field());
    key(ImGuiKey_Tab);
    // Which entry wins is left open. The field just has to hold the full name of something in one
    // of the two lists.
    EXPECT_TRUE(dir_row(d.input) > 0 || file_row(d.input) > 0) << d.input;
    click(cancel_button());
}

// The match is made against the whole text, so its rest goes after the whole
// text even when the cursor stands inside it.
TEST_F(dialog_test, tab_completes_after_the_text_wherever_the_cursor)
{
    ASSERT_FALSE(cerr_failed(open()));
    frames(2);
    type("Make");
    key(ImGuiKey_LeftArrow);
    key(ImGuiKey_LeftArrow);
    // The cursor now stands between "Ma" and "ke". Inserting the rest at that point would give
    // "Mafileke".
    key(ImGuiKey_Tab);
    EXPECT_STREQ(d.input, "Makefile");
    click(cancel_button());
}

// -- a modal dialog ------------------------------------------------------------------------

TEST_F(dialog_test, modal_dialog_in_its_window)
{
    cfg.modal = true;
    cfg.title = "Select a GLB/glTF model";
    bool opened = false;
    // ImGui derives popup ids from the current window, so the dialog is opened and drawn inside
    // the same host window, and opened only on the first frame.
    auto host = [&] {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::Begin("inspector");
        if (!opened) {
            EXPECT_FALSE(cerr_failed(open()));
            opened = true;
        }
        ui_debug_fs_draw(&d);
        ImGui::End();
    };
    h.frames(3, host);
    EXPECT_TRUE(d.open);
    EXPECT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    ImGuiWindow *w = ui_window("Select a GLB/glTF model");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->Active);

    // The clicks drive the host and not drawer(), which would draw the dialog without the window
    // it was opened in.
    h.click(host, row(file_row("Tree.GLB")));
    h.click(host, accept_button());
    EXPECT_EQ(a.calls, 1);
    EXPECT_FALSE(d.open);
    h.frames(2, host);
    EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
}

TEST(ui_debug_fs, closed_or_missing_dialog_draws_nothing)
{
    ui_harness h;
    ui_debug_fs_dialog d = {};
    h.frame([&] {
        int windows = GImGui->Windows.Size;
        ui_debug_fs_draw(NULL);
        ui_debug_fs_draw(&d);
        EXPECT_EQ(GImGui->Windows.Size, windows);
    });
}

// The POSIX table is the default, and sorts as completion expects.
TEST(ui_debug_fs, posix_default)
{
    ui_harness h;
    std::string dir = std::string(getenv("HOME")) + "/list";
    // This has to succeed, so HOME must name a writable directory that does not already hold a
    // "list".
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const char *n : { "b.glb", "A.gltf", "c" })
        fclose(fopen((dir + "/" + n).c_str(), "w"));
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/zlink").c_str()), 0);

    ui_debug_fs_dialog d = {};
    struct ui_debug_fs_config cfg = {};
    cfg.accept     = on_accept;
    cfg.start_path = dir.c_str();
    h.frame([&] { EXPECT_FALSE(cerr_failed(ui_debug_fs_open(&d, &cfg, NULL))); });
    EXPECT_EQ(d.ops, &fs_ops_posix);
    EXPECT_EQ(names(d.dirs), std::vector<std::string>{ "sub" });
    // "zlink" points to a directory but is listed among the files, so this table does not follow
    // links when it decides the kind.
    EXPECT_EQ(names(d.files), (std::vector<std::string>{ "A.gltf", "b.glb", "c", "zlink" }));
    // There is no fixture here to do it and the dialog is never closed, so the test releases the
    // lists itself.
    darray_clearout(d.dirs);
    darray_clearout(d.files);
}

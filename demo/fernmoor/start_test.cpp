// The game as a player starts it, on files a player can swap or send it:
// a loading-screen picture that is no picture file still lets it reach its
// first frame, and SIGINT or SIGTERM end it as closing its window does.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/display-glfw.h"
#include "core/json.h"
#include "demo/fernmoor/app.h"

namespace fs = std::filesystem;

extern char **environ;

namespace {

// Frames drawn after the signal before the game is taken to ignore it;
// a window close ends it after the frame it came in.
const int frames_past_signal = 100;

struct run {
    int     signal;         // sent at the first frame; 0: none, the run ends there
    int     frames;         // drawn, the first included
    bool    ignored;        // still running frames_past_signal frames after it
};

void run_frame(struct vorn_context *, void *data)
{
    auto *r = (struct run *)data;
    if (!r->frames++) {
        if (r->signal)
            kill(getpid(), r->signal);
        else
            display_request_exit();
        return;
    }
    if (r->frames > frames_past_signal) {
        r->ignored = true;
        display_request_exit();
    }
}

// Start the game in the current directory; returns its exit status.
int start_game(struct run *r)
{
    // Sound goes to SDL's silent driver, whatever the machine's devices.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    struct fernmoor_hooks hooks = { .frame = run_frame, .data = r, .width = 320, .height = 180 };
    char name[] = "fernmoor_start_test";
    char *argv[] = { name, nullptr };
    return fernmoor_main(1, argv, environ, &hooks);
}

// Work in a directory of our own whose asset folder holds only what a
// test puts there: the rest of the level comes from the archive.
class start_test : public testing::Test {
protected:
    std::string old_cwd, assets;

    void SetUp() override
    {
        std::string dir = std::string(getenv("HOME")) + "/game";
        assets = dir + "/demo/fernmoor/asset/";
        fs::create_directories(assets);
        old_cwd = fs::current_path();
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }

    void TearDown() override
    {
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    }
};

} // namespace

// A FIFO in the picture's place (opening it would wait for a writer for
// good), a sparse file far past a picture's size, a directory: the game
// goes on without the picture and reaches its first frame.
TEST_F(start_test, first_frame_past_a_picture_that_is_no_file)
{
    const char *kinds[] = { "fifo", "sparse", "directory" };
    for (const char *kind : kinds) {
        SCOPED_TRACE(kind);
        std::string path = assets + "background.png";
        fs::remove_all(path);
        if (!strcmp(kind, "fifo")) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (!strcmp(kind, "sparse")) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, (off_t)64 << 30), 0);
            close(fd);
        } else {
            fs::create_directories(path);
        }

        struct run r = {};
        EXPECT_EQ(start_game(&r), 0);
        EXPECT_EQ(r.frames, 1);
    }
}

// Ctrl-C in the terminal, or a plain kill: the frame loop ends right after,
// the game tears down and exits 0, and the settings file it leaves is whole.
TEST_F(start_test, sigint_and_sigterm_end_the_game_as_a_window_close)
{
    const int signals[] = { SIGINT, SIGTERM };
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        struct run r = { .signal = sig };
        EXPECT_EQ(start_game(&r), 0);
        EXPECT_FALSE(r.ignored) << "still running " << frames_past_signal
                                << " frames after the signal";
        EXPECT_LE(r.frames, 3);

        std::ifstream in(std::string(getenv("HOME")) + "/.vorn.json");
        std::stringstream text;
        text << in.rdbuf();
        JsonNode *root = json_decode(text.str().c_str());
        ASSERT_NE(root, nullptr) << text.str();
        EXPECT_EQ(root->tag, JSON_OBJECT);
        json_delete(root);
    }
}

// The game as a player starts it, on files a player can swap or send it:
// a loading-screen picture that is no picture file still lets it reach its
// first frame, and SIGINT or SIGTERM end it as closing its window does. In
// a child process of its own: started without stderr or stdout, ended by a
// second SIGINT or SIGTERM while it is stuck writing its log, and refused on
// an OpenGL driver that lacks what it needs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <functional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/display-glfw.h"
#include "core/json.h"
#include "core/logger.h"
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

namespace {

// How long a child game may take to reach its first frame and end: loading
// the level takes most of a minute on a busy machine; a hang never ends.
const int child_time_limit = 300;

struct child_run {
    int     report_fd;      // gets 'F' at the first frame
    bool    flood;          // log a long line every frame
    int     frames;
};

// What a flood line takes at the least: the text and its newline.
const int flood_line_size = 1001;

void child_frame(struct vorn_context *, void *data)
{
    auto *c = (struct child_run *)data;
    if (!c->frames++) {
        // Printed as the game may print at any moment, flushed now: on a
        // standard stream that is the X connection it breaks the game.
        log_msg("first frame\n");
        fflush(stdout);
        log_warn("first frame\n");
        (void)!write(c->report_fd, "F", 1);
    }
    if (c->flood)
        log_warn("%s\n", std::string(flood_line_size - 1, 'x').c_str());
}

// Start the game in a child process that first runs `prepare`, with `args`
// on its command line; *report reads 'F' once it has shown its first frame.
pid_t fork_game(const std::function<void()> &prepare, std::vector<std::string> args, bool flood,
                int *report)
{
    int fds[2];
    if (pipe(fds))
        return -1;
    pid_t pid = fork();
    if (pid) {
        close(fds[1]);
        *report = fds[0];
        return pid;
    }

    close(fds[0]);
    prepare();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    static struct child_run run;
    run = { .report_fd = fds[1], .flood = flood, .frames = 0 };
    struct fernmoor_hooks hooks = { .frame = child_frame, .data = &run, .width = 320, .height = 180 };
    args.insert(args.begin(), "fernmoor_start_test");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    _exit(fernmoor_main((int)args.size(), argv.data(), environ, &hooks));
}

// Wait up to `seconds` for the child to end; false when it did not, and it
// is then killed.
bool wait_for(pid_t pid, double seconds, int *status)
{
    for (double waited = 0; waited < seconds; waited += 0.05) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// Whatever is left to read on a pipe whose writer is gone.
std::string read_rest(int fd)
{
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        text.append(buf, (size_t)n);
    close(fd);
    return text;
}

bool exited_zero(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// A driver below OpenGL 4.5, or one made to claim 4.5 without what drawing
// needs: the start is refused, exit 1, with a line that says what is
// missing, and the settings file is left as it was.
TEST_F(start_test, gl_driver_without_what_it_needs_is_refused_by_name)
{
    const struct {
        const char *version;        // MESA_GL_VERSION_OVERRIDE
        const char *glsl;           // MESA_GLSL_VERSION_OVERRIDE
        const char *extensions;     // MESA_EXTENSION_OVERRIDE
        const char *said;
    } cases[] = {
        { "3.3", "330", "", "OpenGL 4.5 (core profile) needed, the driver offers 3.3" },
        { "4.4", "440", "", "OpenGL 4.5 (core profile) needed, the driver offers 4.4" },
        { "4.5", "450", "-GL_ARB_clip_control", "lacks clip control (GL_ARB_clip_control)" },
        { "4.5", "450", "-GL_ARB_buffer_storage",
          "lacks buffer storage (GL_ARB_buffer_storage)" },
        { "4.5", "450", "-GL_EXT_texture_sRGB", "lacks sRGB textures (GL_EXT_texture_sRGB)" },
    };
    std::string home = getenv("HOME");
    std::string settings_path = home + "/.vorn.json";
    const std::string settings = "{\"window\": {\"x\": 10, \"y\": 20, \"width\": 640, "
                                 "\"height\": 360}}\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.extensions);
        std::ofstream(settings_path) << settings;
        std::string log_path = home + "/gl-start.log";
        int report = -1, status = 0;
        pid_t pid = fork_game([&] {
            setenv("MESA_GL_VERSION_OVERRIDE", c.version, 1);
            setenv("MESA_GLSL_VERSION_OVERRIDE", c.glsl, 1);
            setenv("MESA_EXTENSION_OVERRIDE", c.extensions, 1);
            int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }, { "-e", "1" }, false, &report);
        ASSERT_GT(pid, 0);
        bool ended = wait_for(pid, child_time_limit, &status);
        std::string frames = read_rest(report);
        std::ifstream log_file(log_path);
        std::stringstream log;
        log << log_file.rdbuf();

        EXPECT_TRUE(ended) << "still running after " << child_time_limit << " s";
        EXPECT_EQ(frames, "") << "a frame was drawn";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_NE(log.str().find(c.said), std::string::npos) << log.str();
        std::ifstream settings_file(settings_path);
        std::stringstream kept;
        kept << settings_file.rdbuf();
        EXPECT_EQ(kept.str(), settings);
    }
}

// Started from a shell with `2>&-` or `>&-`: the X connection must not
// take the stream's number, or log lines go into it and the game hangs
// before its first frame. It plays and ends with -e as any run.
TEST_F(start_test, started_without_stderr_or_stdout_it_plays_and_ends)
{
    for (int fd : { STDERR_FILENO, STDOUT_FILENO }) {
        SCOPED_TRACE(fd == STDERR_FILENO ? "stderr closed" : "stdout closed");
        int report = -1, status = 0;
        pid_t pid = fork_game([fd] { close(fd); }, { "-e", "1" }, false, &report);
        ASSERT_GT(pid, 0);
        bool ended = wait_for(pid, child_time_limit, &status);
        std::string said = read_rest(report);

        EXPECT_TRUE(ended) << "still running after " << child_time_limit << " s";
        EXPECT_EQ(said, "F") << "the first frame was not reached";
        EXPECT_TRUE(exited_zero(status)) << "status " << status;
    }
}

namespace {

// A game in a child process whose log goes into a pipe of ours.
struct logging_game {
    pid_t   pid = -1;
    int     logs = -1;          // the log pipe's reading end
    int     pipe_size = 0;
    int     report = -1;
    bool    first_frame = false;
};

// Start a game that floods its log into a small pipe.
bool logging_game_start(struct logging_game *g)
{
    int logs[2];
    if (pipe(logs))
        return false;
    g->pipe_size = fcntl(logs[0], F_SETPIPE_SZ, 4096);
    g->pid = fork_game([&] {
        dup2(logs[1], STDOUT_FILENO);
        dup2(logs[1], STDERR_FILENO);
        close(logs[0]);
        close(logs[1]);
    }, {}, true, &g->report);
    close(logs[1]);
    g->logs = logs[0];
    return g->pipe_size > 0 && g->pid > 0;
}

// Read the games' logs until each has shown its first frame, then leave
// the pipes to fill; false when one never got there.
bool logging_games_reach_first_frame(std::vector<logging_game> &games)
{
    char buf[4096];
    for (int waited = 0; waited < child_time_limit * 10; ) {
        std::vector<struct pollfd> fds;
        for (auto &g : games)
            if (!g.first_frame) {
                fds.push_back({ g.report, POLLIN, 0 });
                fds.push_back({ g.logs, POLLIN, 0 });
            }
        if (fds.empty())
            return true;
        if (poll(fds.data(), fds.size(), 100) == 0)
            waited++;
        for (size_t i = 0; i < fds.size(); i += 2) {
            if (fds[i + 1].revents)
                (void)!read(fds[i + 1].fd, buf, sizeof(buf));
            if (fds[i].revents)
                for (auto &g : games)
                    if (g.report == fds[i].fd)
                        g.first_frame = read(g.report, buf, 1) == 1;
        }
    }
    return false;
}

// Wait until the game is stuck: its main thread sits in a pipe write,
// where the kernel names what a thread waits in; elsewhere once the pipe
// has no room for the next flood line. A pipe that merely stops growing
// can be a slow frame on a busy machine: a first signal would then end
// the game as at any other time.
bool logging_game_gets_stuck(const struct logging_game &g)
{
    std::string wchan_path = "/proc/" + std::to_string(g.pid) + "/wchan";
    int still = 0;
    for (int waited = 0; still < 10 && waited < child_time_limit * 10; waited++) {
        usleep(100000);
        int queued = 0;
        if (ioctl(g.logs, FIONREAD, &queued))
            return false;
        std::ifstream wchan_file(wchan_path);
        std::string wchan;
        std::getline(wchan_file, wchan);
        bool stuck = !wchan.empty() && wchan != "0"
            ? wchan.find("pipe_write") != std::string::npos
            : g.pipe_size - queued < flood_line_size;
        still = stuck ? still + 1 : 0;
    }
    return still >= 10;
}

} // namespace

// Logging into a pipe nobody reads (F12's verbose log into `| less` left
// alone): the game blocks in a write, where its loop never sees the first
// SIGINT or SIGTERM. The next of either kind ends it at once, by that
// signal's default action: Ctrl-C, then `kill` when it did nothing. The
// four games load side by side.
TEST_F(start_test, second_signal_ends_a_game_stuck_writing_its_log)
{
    const struct {
        int     first, second;
    } pairs[] = {
        { SIGTERM, SIGTERM },
        { SIGINT, SIGINT },
        { SIGINT, SIGTERM },
        { SIGTERM, SIGINT },
    };
    std::vector<logging_game> games(std::size(pairs));
    for (auto &g : games)
        ASSERT_TRUE(logging_game_start(&g));

    bool all_first_frames = logging_games_reach_first_frame(games);
    for (size_t i = 0; i < games.size(); i++) {
        auto &g = games[i];
        SCOPED_TRACE(std::string(sigabbrev_np(pairs[i].first)) + " then " +
                     sigabbrev_np(pairs[i].second));
        int status = 0;
        if (!all_first_frames) {
            wait_for(g.pid, 0, &status);
            ADD_FAILURE() << "the first frame was not reached: " << g.first_frame;
        } else if (!logging_game_gets_stuck(g)) {
            wait_for(g.pid, 0, &status);
            ADD_FAILURE() << "the game never got stuck writing its log";
        } else {
            kill(g.pid, pairs[i].first);
            usleep(500000);
            // The log's reader stays open to the end: gone, the write would
            // fail and the game go on.
            pid_t gone = waitpid(g.pid, &status, WNOHANG);
            bool ended = gone == g.pid;
            EXPECT_FALSE(ended) << "ended by the first signal while stuck, status " << status;
            if (!ended) {
                kill(g.pid, pairs[i].second);
                ended = wait_for(g.pid, 30, &status);
                EXPECT_TRUE(ended) << "still running 30 s after the second signal";
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == pairs[i].second)
                    << "status " << status;
            }
        }
        close(g.logs);
        close(g.report);
    }
}

// Skeletons and animation clips on a bare model record (no GL): the joint
// table, the child-list check, clip creation and the channels a clip takes
// or refuses.
#include <gtest/gtest.h>

#include "core/linmath.h"
#include "core/model.h"

#include "test_capture.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// -- fixture ----------------------------------------------------------------

class skeleton_test : public ::testing::Test {
protected:
    struct model3d m = {};

    void SetUp() override
    {
        m.name = (char *)"bare";
        darray_init(m.animations);
    }

    void TearDown() override
    {
        model3d_skeleton_clearout(&m);
    }

    // A skeleton of n joints whose inverse bind matrices move by -j along X.
    void skin(unsigned int n)
    {
        std::vector<mat4x4> invmx(n);
        for (unsigned int j = 0; j < n; j++)
            mat4x4_translate(invmx[j], -(float)j, 0, 0);
        ASSERT_EQ(model3d_add_skinning(&m, n, invmx.data()), 0);
    }

    void children(unsigned int joint, std::initializer_list<int> list)
    {
        for (int c : list)
            *darray_add(m.joints[joint].children) = c;
    }
};

static void expect_mat_eq(mat4x4 const a, mat4x4 const b, float eps = 1e-5f)
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            EXPECT_NEAR(a[c][r], b[c][r], eps) << "[" << c << "][" << r << "]";
}

// -- skeleton ---------------------------------------------------------------

TEST_F(skeleton_test, skinning_copies_and_inverts)
{
    mat4x4 mats[2];
    mat4x4_translate(mats[0], 1, 2, 3);
    mat4x4_identity(mats[1]);
    mat4x4_scale_aniso(mats[1], mats[1], 2, 4, 0.5f);
    mats[1][3][1] = -1;

    ASSERT_EQ(model3d_add_skinning(&m, 2, mats), 0);
    mat4x4 inv1;
    mat4x4_invert(inv1, mats[1]);

    // The caller's array is its own: changing it afterwards changes nothing.
    mat4x4 m1;
    mat4x4_dup(m1, mats[1]);
    memset(mats, 0x7f, sizeof(mats));

    EXPECT_EQ(m.nr_joints, 2u);
    expect_mat_eq(m.joints[1].invmx, m1);
    expect_mat_eq(m.joints[1].bindmx, inv1);
    for (unsigned int j = 0; j < 2; j++) {
        EXPECT_EQ(darray_count(m.joints[j].children), 0u);
        EXPECT_EQ(m.joints[j].name, nullptr);
    }

    // A root pose nobody set is the identity, not a collapse to a point.
    mat4x4 id;
    mat4x4_identity(id);
    expect_mat_eq(m.root_pose, id);
}

TEST_F(skeleton_test, skinning_keeps_a_root_pose_set_before)
{
    mat4x4_translate(m.root_pose, 0, 5, 0);
    mat4x4 root;
    mat4x4_dup(root, m.root_pose);
    skin(1);
    expect_mat_eq(m.root_pose, root);
}

TEST_F(skeleton_test, skinning_refusals)
{
    static mat4x4 mats[JOINTS_MAX + 1];
    struct {
        const char      *what;
        unsigned int    nr;
        mat4x4          *invmx;
    } cases[] = {
        { "no joints", 0, mats },
        { "more than the shader holds", JOINTS_MAX + 1, mats },
        { "no matrices", 2, nullptr },
    };
    for (auto &c : cases) {
        std::string err = capture_stderr([&] { EXPECT_EQ(model3d_add_skinning(&m, c.nr, c.invmx), -1) << c.what; });
        EXPECT_NE(err.find("refusing a skeleton"), std::string::npos) << c.what;
        EXPECT_EQ(m.nr_joints, 0u) << c.what;
        EXPECT_EQ(m.joints, nullptr) << c.what;
    }

    // The largest skeleton the shader holds is taken; a second one is not.
    EXPECT_EQ(model3d_add_skinning(&m, JOINTS_MAX, mats), 0);
    struct model_joint *joints = m.joints;
    capture_stderr([&] { EXPECT_EQ(model3d_add_skinning(&m, 2, mats), -1); });
    EXPECT_EQ(m.joints, joints);
    EXPECT_EQ(m.nr_joints, (unsigned int)JOINTS_MAX);
}

TEST_F(skeleton_test, child_lists_checked)
{
    struct {
        const char                                      *what;
        std::vector<std::pair<unsigned int, std::vector<int>>> lists;
        bool                                            ok;
    } cases[] = {
        { "a tree from joint 0", { { 0, { 1, 2 } }, { 1, { 3 } } }, true },
        { "a root after its children", { { 3, { 0, 1, 2 } } }, true },
        { "two roots", { { 0, { 1 } }, { 2, { 3 } } }, true },
        { "no children at all", {}, true },
        { "child past the skeleton", { { 0, { 1, 4 } } }, false },
        { "negative child", { { 0, { -1 } } }, false },
        { "a joint with two parents", { { 0, { 1, 2 } }, { 2, { 1 } } }, false },
        { "a child twice in one list", { { 0, { 1, 1 } } }, false },
        { "its own child", { { 2, { 2 } } }, false },
        { "a cycle below a root", { { 0, { 1 } }, { 1, { 2 } }, { 2, { 3 } }, { 3, { 1 } } }, false },
        { "a cycle through every joint", { { 0, { 1 } }, { 1, { 2 } }, { 2, { 3 } }, { 3, { 0 } } }, false },
    };

    for (auto &c : cases) {
        skin(4);
        for (auto &[joint, list] : c.lists)
            for (int child : list)
                *darray_add(m.joints[joint].children) = child;
        cerr err = model3d_skeleton_check(&m);
        EXPECT_EQ(!cerr_failed(err), c.ok) << c.what;
        model3d_skeleton_clearout(&m);
    }
}

TEST_F(skeleton_test, check_without_skeleton)
{
    EXPECT_TRUE(cerr_failed(model3d_skeleton_check(&m)));
}

// -- clips ------------------------------------------------------------------

TEST_F(skeleton_test, clip_length_is_the_latest_last_key)
{
    skin(3);
    struct animation *an = animation_new(&m, "walk", 3);
    ASSERT_NE(an, nullptr);
    EXPECT_STREQ(an->name, "walk");
    EXPECT_EQ(an->model, &m);
    EXPECT_EQ(an->cur_channel, 0u);
    EXPECT_EQ(an->time_end, 0.0f);
    EXPECT_EQ(an->frame_cb, nullptr);
    EXPECT_EQ(an->segments, 0u);

    struct {
        std::vector<float>  times;
        unsigned int        path;
        size_t              stride;
    } channels[] = {
        { { 0, 1.5f }, CHAN_TRANSLATION, 12 },
        { { 0, 0.75f }, CHAN_ROTATION, 16 },
        { { 0.5f, 1, 2.0f }, CHAN_SCALE, 12 },
    };
    for (unsigned int i = 0; i < 3; i++) {
        auto &c = channels[i];
        std::vector<float> values(c.times.size() * c.stride / sizeof(float), (float)i);
        EXPECT_TRUE(animation_add_channel(an, c.times.size(), c.times.data(), values.data(),
                                          c.stride, i, c.path));
        // The clip keeps its own copies.
        std::fill(c.times.begin(), c.times.end(), 99.0f);
        std::fill(values.begin(), values.end(), 99.0f);
    }
    EXPECT_EQ(an->cur_channel, 3u);
    EXPECT_EQ(an->time_end, 2.0f);
    EXPECT_EQ(an->channels[1].time[1], 0.75f);
    EXPECT_EQ(an->channels[1].data[7], 1.0f);
    EXPECT_EQ(an->channels[2].nr, 3u);
    EXPECT_EQ(an->channels[2].stride, 12u);
    EXPECT_EQ(an->channels[2].target, 2u);
    EXPECT_EQ(an->channels[2].path, CHAN_SCALE);
    EXPECT_EQ(an->channels[2].interp, CHAN_LINEAR);

    // Every slot is taken: a fourth channel changes nothing.
    float t[] = { 5 }, v[3] = {};
    EXPECT_FALSE(animation_add_channel(an, 1, t, v, 12, 0, CHAN_TRANSLATION));
    EXPECT_EQ(an->cur_channel, 3u);
    EXPECT_EQ(an->time_end, 2.0f);
}

TEST_F(skeleton_test, clip_of_negative_times_keeps_length_zero)
{
    skin(1);
    struct animation *an = animation_new(&m, "back", 2);
    float t[] = { -2, -1 }, v[6] = {};
    EXPECT_TRUE(animation_add_channel(an, 2, t, v, 12, 0, CHAN_TRANSLATION));
    EXPECT_EQ(an->time_end, 0.0f);
}

TEST_F(skeleton_test, channels_refused)
{
    skin(2);
    struct animation *an = animation_new(&m, "clip", 8);
    float up[] = { 0, 1 }, down[] = { 1, 0 }, nan[] = { 0, NAN };
    float values[8] = {};
    struct {
        const char      *what;
        size_t          nr;
        float           *time;
        size_t          stride;
        unsigned int    target;
        unsigned int    path;
    } cases[] = {
        { "no keys", 0, up, 12, 0, CHAN_TRANSLATION },
        { "no key times", 2, nullptr, 12, 0, CHAN_TRANSLATION },
        { "joint past the skeleton", 2, up, 12, 2, CHAN_TRANSLATION },
        { "path that drives nothing", 2, up, 12, 0, CHAN_NONE },
        { "path outside the table", 2, up, 16, 0, 7 },
        { "translation stride of two floats", 2, up, 8, 0, CHAN_TRANSLATION },
        { "rotation stride of three floats", 2, up, 12, 0, CHAN_ROTATION },
        { "falling key times", 2, down, 12, 0, CHAN_SCALE },
        { "a key time that is not a number", 2, nan, 12, 0, CHAN_SCALE },
    };
    for (auto &c : cases) {
        capture_stderr([&] {
            EXPECT_FALSE(animation_add_channel(an, c.nr, c.time, values, c.stride, c.target, c.path))
                << c.what;
        });
        EXPECT_EQ(an->cur_channel, 0u) << c.what;
        EXPECT_EQ(an->time_end, 0.0f) << c.what;
    }

    // Two equal key times are still in order.
    float flat[] = { 1, 1 };
    EXPECT_TRUE(animation_add_channel(an, 2, flat, values, 16, 1, CHAN_ROTATION));
}

TEST_F(skeleton_test, cubic_channel_copies_tangents_with_values)
{
    skin(1);
    struct animation *an = animation_new(&m, "curve", 1);
    float t[] = { 0, 1 };
    float v[18];
    for (int i = 0; i < 18; i++)
        v[i] = (float)i;
    EXPECT_TRUE(animation_add_channel_interp(an, 2, t, v, 12, 0, CHAN_TRANSLATION,
                                             CHAN_CUBICSPLINE));
    EXPECT_EQ(an->channels[0].interp, CHAN_CUBICSPLINE);
    EXPECT_EQ(an->channels[0].data[17], 17.0f);
}

TEST_F(skeleton_test, surplus_slots_stay_empty)
{
    skin(1);
    struct animation *an = animation_new(&m, "short", 4);
    float t[] = { 0, 1 }, v[6] = {};
    EXPECT_TRUE(animation_add_channel(an, 2, t, v, 12, 0, CHAN_TRANSLATION));
    for (unsigned int i = 1; i < 4; i++) {
        EXPECT_EQ(an->channels[i].time, nullptr);
        EXPECT_EQ(an->channels[i].data, nullptr);
        EXPECT_EQ(an->channels[i].nr, 0u);
    }
    // Deleting frees the filled slot only (the sanitizer checks).
    animation_delete(an);
    EXPECT_EQ(darray_count(m.animations), 0u);
}

TEST_F(skeleton_test, clip_names)
{
    skin(1);
    animation_new(&m, "idle", 0);
    struct animation *unnamed = animation_new(&m, NULL, 0);
    ASSERT_NE(unnamed->name, nullptr);
    EXPECT_STREQ(unnamed->name, "animation1");
    animation_new(&m, "idle", 0);
    ASSERT_EQ(darray_count(m.animations), 3u);
    EXPECT_STREQ(m.animations.elems[2].name, "idle");
}

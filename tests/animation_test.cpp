// Skeletons, animation clips and their playback on a bare model record (no
// GL): the joint table, the child-list check, clip creation and the channels
// a clip takes or refuses; key sampling, the rest pose, the pose walk, the
// per-entity queue with its callbacks, speed and idle fallback; and the
// entity debug overlay's text messages.
#include <gtest/gtest.h>

#include "core/linmath.h"
#include "core/messagebus.h"
#include "core/model.h"
#include "core/scene.h"
#include "core/vorn.h"

#include "test_capture.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// -- fixture ----------------------------------------------------------------

class skeleton_test : public ::testing::Test {
protected:
    struct model3d m = {};

    void SetUp() override
    {
        m.name = (char *)"bare";
        // Must come before the first animation_new(), which appends its clip to this array.
        darray_init(m.animations);
    }

    void TearDown() override
    {
        // Brings the model back to having no skeleton, so skinning is accepted again;
        // child_lists_checked uses that between its cases. It also has to cope with a model that
        // was never skinned, since some tests end that way.
        model3d_skeleton_clearout(&m);
    }

    // A skeleton of n joints whose inverse bind matrices move by -j along X.
    void skin(unsigned int n)
    {
        // With inverse bind matrices of -j, joint j is bound at x = j: joint 0 sits at the origin
        // and joint 2 at x = 2. Tests that read joint 0 therefore start from x = 0 without any
        // correction.
        std::vector<mat4x4> invmx(n);
        for (unsigned int j = 0; j < n; j++)
            mat4x4_translate(invmx[j], -(float)j, 0, 0);
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller
        // carries on with m.joints still null.
        ASSERT_EQ(model3d_add_skinning(&m, n, invmx.data()), 0);
    }

    // Appends to the joint's list without checking anything, so tests can build broken hierarchies
    // on purpose. Call it after skin(), which creates the joints, and before an entity is made
    // from the model.
    void children(unsigned int joint, std::initializer_list<int> list)
    {
        for (int c : list)
            *darray_add(m.joints[joint].children) = c;
    }
};

// The want list needs at least three values, because the loop indexes it without looking at its
// size.
static void expect_vec3(vec3 const v, std::vector<float> want, float eps = 1e-5f)
{
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(v[i], want[i], eps) << "component " << i;
}

// The first index is the column, so a translation shows up as [3][0] to [3][2] in a failure
// message.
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
    // Scale and offset together make a matrix whose inverse differs clearly from itself: y maps to
    // 4y - 1, so the inverse has a y scale of 0.25 and a y offset of 0.25. A bindmx that was
    // merely copied from invmx would fail.
    mat4x4_scale_aniso(mats[1], mats[1], 2, 4, 0.5f);
    mats[1][3][1] = -1;

    ASSERT_EQ(model3d_add_skinning(&m, 2, mats), 0);
    mat4x4 inv1;
    mat4x4_invert(inv1, mats[1]);

    // The caller's array is its own: changing it afterwards changes nothing.
    mat4x4 m1;
    mat4x4_dup(m1, mats[1]);
    // Filling with 0x7f bytes turns each float into a huge finite number, about 3.4e38, so a joint
    // still pointing into this array cannot match the copies taken just before.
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
    // The fixture's zeroed root_pose counts as unset and is replaced by the identity. Any pose
    // meant to be kept has to be written before the skeleton is added, as here.
    mat4x4_translate(m.root_pose, 0, 5, 0);
    mat4x4 root;
    mat4x4_dup(root, m.root_pose);
    skin(1);
    expect_mat_eq(m.root_pose, root);
}

TEST_F(skeleton_test, skinning_refusals)
{
    // One matrix more than the limit, so the oversized case still passes an array as long as its
    // count claims. Static storage keeps it off the stack and zero-filled.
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
        // A refusal has to leave nr_joints at 0 and joints null. That lets the same model go
        // through the cases one after another and still accept the largest skeleton afterwards.
        std::string err = capture_stderr([&] { EXPECT_EQ(model3d_add_skinning(&m, c.nr, c.invmx), -1) << c.what; });
        EXPECT_NE(err.find("refusing a skeleton"), std::string::npos) << c.what;
        EXPECT_EQ(m.nr_joints, 0u) << c.what;
        EXPECT_EQ(m.joints, nullptr) << c.what;
    }

    // The largest skeleton the shader holds is taken; a second one is not.
    EXPECT_EQ(model3d_add_skinning(&m, JOINTS_MAX, mats), 0);
    // Keeping the old pointer shows that the refused second call neither replaced the joint array
    // nor changed its count.
    struct model_joint *joints = m.joints;
    capture_stderr([&] { EXPECT_EQ(model3d_add_skinning(&m, 2, mats), -1); });
    EXPECT_EQ(m.joints, joints);
    EXPECT_EQ(m.nr_joints, (unsigned int)JOINTS_MAX);
}

TEST_F(skeleton_test, child_lists_checked)
{
    // The skeleton has four joints, so valid children are 0 to 3 and 4 is the first one out of
    // range. In the cycle below a root, joint 1 has two parents, 0 and 3. In the cycle through
    // every joint each has exactly one parent, so counting parents alone does not reveal it; there
    // the sign is that no joint is a root.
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
        // A fresh skeleton is needed for each case, because child lists only grow through
        // darray_add and a model that still has joints refuses new ones. The clearout at the end
        // of the loop body makes the next call possible.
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

    // The last keys are at 1.5, 0.75 and 2.0. The clip's length is the largest of them, so the
    // second channel must not pull it down from 1.5 and the third raises it to 2.0.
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
        // The stride is in bytes, so the float count is keys x stride / 4. The rotation channel
        // gets 2 x 16 / 4 = 8 floats, all 1.0, which makes data[7] its very last value.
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
    // The key at 5 would push time_end from 2 to 5 if the length were updated before the check for
    // a free slot.
    EXPECT_FALSE(animation_add_channel(an, 1, t, v, 12, 0, CHAN_TRANSLATION));
    EXPECT_EQ(an->cur_channel, 3u);
    EXPECT_EQ(an->time_end, 2.0f);
}

TEST_F(skeleton_test, clip_of_negative_times_keeps_length_zero)
{
    skin(1);
    struct animation *an = animation_new(&m, "back", 2);
    // The length starts at 0 and is only raised by a later key, so a last key at -1 leaves it at 0
    // and no clip gets a negative length.
    float t[] = { -2, -1 }, v[6] = {};
    EXPECT_TRUE(animation_add_channel(an, 2, t, v, 12, 0, CHAN_TRANSLATION));
    EXPECT_EQ(an->time_end, 0.0f);
}

TEST_F(skeleton_test, channels_refused)
{
    skin(2);
    // Eight slots leave plenty of room, so none of the refusals below can come from a full clip.
    struct animation *an = animation_new(&m, "clip", 8);
    // Comparisons with NAN are false, so a check that only looks for a key smaller than the one
    // before it would let this array through. The order has to be tested so that an unordered pair
    // fails as well.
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
        // A refused channel must use up no slot and leave the length alone. All the cases share
        // one clip and rely on that.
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
    // A cubic key holds an in-tangent, a value and an out-tangent, so two translation keys take 2
    // x 3 x 3 = 18 floats. The stride stays 12, the size of a single vector; copying only keys x
    // stride bytes would bring over 6 floats, and data[17] would be missing.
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
    // Deleting also takes the clip off the model's list, so the clearout in TearDown does not meet
    // it again. The pointer an is dead from here on.
    EXPECT_EQ(darray_count(m.animations), 0u);
}

TEST_F(skeleton_test, clip_names)
{
    skin(1);
    animation_new(&m, "idle", 0);
    // A missing name is made from the clip's position in the model, so the second clip becomes
    // "animation1". Duplicate names are kept as they are; a lookup then finds the first one.
    struct animation *unnamed = animation_new(&m, NULL, 0);
    ASSERT_NE(unnamed->name, nullptr);
    EXPECT_STREQ(unnamed->name, "animation1");
    animation_new(&m, "idle", 0);
    ASSERT_EQ(darray_count(m.animations), 3u);
    EXPECT_STREQ(m.animations.elems[2].name, "idle");
}

// -- playback ---------------------------------------------------------------

// One channel of a test clip.
struct test_channel {
    unsigned int        target;
    unsigned int        path;
    std::vector<float>  times;
    std::vector<float>  values;     // 3 or 4 floats per key (x 3 for cubic keys)
    // Left out of most braces below, which makes it zero. The tests that expect linear sampling
    // depend on CHAN_LINEAR being the zero value.
    enum chan_interp    interp;
};

// A bare model and textured model, a scene on a bare engine context whose
// clock the test sets, and entities made through the entity class.
class playback_test : public skeleton_test {
protected:
    struct model3dtx                    txm = {};
    std::unique_ptr<struct vorn_context> vctx = std::make_unique<struct vorn_context>();
    std::unique_ptr<struct scene>       s = std::make_unique<struct scene>();
    std::vector<struct entity3d *>      entities;

    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp and TearDown, so the base versions have to
        // be called by hand.
        skeleton_test::SetUp();
        memset((void *)vctx.get(), 0, sizeof(*vctx));
        // Has to follow the memset, which would otherwise wipe whatever the message bus sets up in
        // the context.
        ASSERT_FALSE(cerr_failed(messagebus_init(vctx.get())));
        memset((void *)s.get(), 0, sizeof(*s));
        s->ctx = vctx.get();
        // Never the last reference: the entities only count on it.
        txm.model = &m;
        txm.ref.refclass = &ref_class_model3dtx;
        txm.ref.count = 1000;
        list_init(&txm.entities);
        at(100.0);
    }

    void TearDown() override
    {
        // Entities go first, while the bus, the textured model and the skeleton they refer to
        // still exist. A test's local callback record is already gone by now, so dropping an
        // entity must not run its queued end callbacks.
        for (auto *e : entities)
            ref_put(e);
        messagebus_done(vctx.get());
        skeleton_test::TearDown();
    }

    // Sets the engine clock, and time moves only through this call. The added 0.5 rounds to the
    // nearest nanosecond: 101.02 has a fraction slightly off 0.02 in binary, and plain truncation
    // could give 19999999 instead of 20000000.
    void at(double t)
    {
        vctx->ts.tv_sec  = (time_t)t;
        vctx->ts.tv_nsec = (long)((t - floor(t)) * 1e9 + 0.5);
    }

    // The number of channels passed in is also the number of slots, so the clip ends up full. The
    // vectors die when this returns, which works because the clip copies its keys. The stride is
    // that of one vector or quaternion, for cubic channels too.
    struct animation *clip(const char *name, std::vector<test_channel> channels)
    {
        struct animation *an = animation_new(&m, name, (unsigned int)channels.size());
        for (auto &c : channels) {
            size_t stride = c.path == CHAN_ROTATION ? 16 : 12;
            EXPECT_TRUE(animation_add_channel_interp(an, c.times.size(), c.times.data(),
                                                     c.values.data(), stride, c.target, c.path,
                                                     c.interp))
                << name;
        }
        return an;
    }

    // A one-joint skeleton and clips that move joint 0 along X from 0 to
    // 10 x the clip's length, one unit per second... times ten.
    void one_joint_clips(std::initializer_list<std::pair<const char *, float>> clips)
    {
        skin(1);
        // The slope is the same for every length, so x(e) reads back ten times the seconds played:
        // half a second into any of these clips gives 5.
        for (auto &[name, len] : clips)
            clip(name, { { 0, CHAN_TRANSLATION, { 0, len }, { 0, 0, 0, len * 10, 0, 0 } } });
    }

    // Joints take their rest pose when the entity is created, so the skeleton, child lists and
    // root pose must be set up before this call. TearDown drops the reference kept in the list; a
    // test that drops it itself has to empty the list.
    struct entity3d *entity()
    {
        struct entity3d *e = ref_new(entity3d, .txmodel = &txm);
        EXPECT_NE(e, nullptr);
        entities.push_back(e);
        return e;
    }

    // The current clip's name, or "" with nothing current.
    std::string current(struct entity3d *e)
    {
        struct queued_animation *qa = ani_current(e);
        return qa ? m.animations.elems[qa->animation].name : "";
    }

    // This is the joint's local translation, before any parent or root pose is applied.
    float x(struct entity3d *e, unsigned int joint = 0) { return e->joints[joint].translation[0]; }
};

TEST_F(playback_test, linear_keys_and_the_search_hint)
{
    skin(1);
    clip("slide", { { 0, CHAN_TRANSLATION, { 0, 1, 2 }, { 0, 0, 0, 10, 0, 0, 20, 0, 0 } } });
    struct entity3d *e = entity();
    struct channel *ch = &m.animations.elems[0].channels[0];

    struct {
        float   t;
        float   x;
        // The hint is the first key of the segment last used, and it carries over from case to
        // case, so their order matters. A time exactly on key 1 still belongs to the segment from
        // key 0. A time past the last key leaves the hint at 0, and the final case must go back
        // from hint 1 to find 0.25.
        int     hint;
    } cases[] = {
        { -0.5f, 0, 0 }, { 0, 0, 0 }, { 0.5f, 5, 0 }, { 1, 10, 0 }, { 1.5f, 15, 1 },
        { 2, 20, 1 }, { 3, 20, 0 },
        // Back before the hinted key (a restart without a hint reset).
        { 1.5f, 15, 1 }, { 0.25f, 2.5f, 0 },
    };
    for (auto &c : cases) {
        channel_transform(e, ch, c.t);
        EXPECT_NEAR(x(e), c.x, 1e-5f) << "t " << c.t;
        EXPECT_EQ(e->joints[0].key_hint[CHAN_TRANSLATION], c.hint) << "t " << c.t;
    }

    int prev, next;
    // A hint of 99 lies far beyond the three keys and must be ignored rather than used as an
    // index.
    channel_time_to_idx(ch, 1.0f, 99, &prev, &next);
    EXPECT_EQ(prev, 0);
    EXPECT_EQ(next, 1);
    // Past the last key the pair is the last key and key 0. That pair is not interpolated: the
    // case at time 3 above holds 20.
    channel_time_to_idx(ch, 5.0f, 1, &prev, &next);
    EXPECT_EQ(prev, 2);
    EXPECT_EQ(next, 0);
}

TEST_F(playback_test, step_cubic_single_key_and_rotation)
{
    skin(4);
    float s2 = sqrtf(0.5f);
    clip("mixed", {
        { 0, CHAN_TRANSLATION, { 0, 1, 2 }, { 0, 0, 0, 10, 0, 0, 20, 0, 0 }, CHAN_STEP },
        // Flat tangents ease in and out; tangents of the slope run straight.
        { 1, CHAN_TRANSLATION, { 0, 1 }, { 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 10, 0, 0, 0, 0, 0 }, CHAN_CUBICSPLINE },
        { 2, CHAN_TRANSLATION, { 0, 1 }, { 0, 0, 0, 0, 0, 0, 10, 0, 0,
                                           10, 0, 0, 10, 0, 0, 0, 0, 0 }, CHAN_CUBICSPLINE },
        { 3, CHAN_SCALE, { 4 }, { 2, 3, 4 } },
        { 3, CHAN_ROTATION, { 0, 1 }, { 0, 0, 0, 1, 0, s2, 0, s2 } },
    });
    struct entity3d *e = entity();
    struct animation *an = &m.animations.elems[0];

    struct {
        float   t;
        // With flat tangents the curve is 10 x (3t² - 2t³), so 0.25 gives 10 x (0.1875 - 0.03125)
        // = 1.5625. With tangents of 10 the terms add up to 10t, giving 2.5. A step channel
        // switches on the key itself, so time 1 already gives 10, although the key search pairs
        // that time with the segment before it.
        float   step, flat, straight;
    } cases[] = {
        { -1, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0.25f, 0, 1.5625f, 2.5f }, { 0.5f, 0, 5, 5 },
        { 1, 10, 10, 10 }, { 1.5f, 10, 10, 10 }, { 2, 20, 10, 10 }, { 3, 20, 10, 10 },
    };
    for (auto &c : cases) {
        channels_transform(e, an, c.t);
        EXPECT_NEAR(x(e, 0), c.step, 1e-5f) << "t " << c.t;
        EXPECT_NEAR(x(e, 1), c.flat, 1e-5f) << "t " << c.t;
        EXPECT_NEAR(x(e, 2), c.straight, 1e-5f) << "t " << c.t;
        // One key: every time gives it.
        EXPECT_EQ(std::vector<float>(e->joints[3].scale, e->joints[3].scale + 3),
                  (std::vector<float>{ 2, 3, 4 })) << "t " << c.t;
    }

    // Half-way between no turn and a quarter turn about Y is an eighth turn.
    channels_transform(e, an, 0.5f);
    // A quaternion stores half the angle, so a turn of 45 degrees has sin and cos of 22.5 degrees,
    // about 0.383 and 0.924. Plain averaging of the two keys would give 0.354 and 0.854, which is
    // not of unit length.
    float *q = e->joints[3].rotation;
    EXPECT_NEAR(q[1], sinf((float)M_PI / 8), 1e-5f);
    EXPECT_NEAR(q[3], cosf((float)M_PI / 8), 1e-5f);
}

TEST_F(playback_test, joints_start_from_the_rest_pose)
{
    // Joint 0 at (0, 1, 0), joint 1 one unit above it; a clip turns only
    // joint 0 a quarter turn about Z.
    mat4x4 inv[2];
    mat4x4_translate(inv[0], 0, -1, 0);
    mat4x4_translate(inv[1], 0, -2, 0);
    ASSERT_EQ(model3d_add_skinning(&m, 2, inv), 0);
    children(0, { 1 });
    mat4x4_translate(m.root_pose, 5, 0, 0);
    float s2 = sqrtf(0.5f);
    clip("bend", { { 0, CHAN_ROTATION, { 0, 1 }, { 0, 0, 0, 1, 0, 0, s2, s2 } } });

    struct entity3d *e = entity();
    mat4x4 id;
    mat4x4_identity(id);
    for (unsigned int j = 0; j < 2; j++)
        expect_mat_eq(e->joint_transforms[j], id);
    expect_vec3(e->joints[1].translation, { 0, 1, 0 });
    expect_vec3(e->joints[1].scale, { 1, 1, 1 });
    EXPECT_NEAR(e->joints[1].rotation[3], 1.0f, 1e-6f);
    // A root joint's rest pose is relative to the model's root pose: bound at (0, 1, 0) under a
    // root shifted by 5, it needs a local x of -5. Joint 1 is relative to joint 0 instead, so the
    // shift does not appear in it.
    expect_vec3(e->joints[0].translation, { -5, 1, 0 });

    // Played: the undriven child keeps its place relative to the turned parent.
    vec3 origin = {};
    // The joint positions checked below assume that the entity itself adds no offset.
    entity3d_position(e, origin);
    entity3d_update(e, NULL);
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "bend", true, false));
    at(101.0);
    animated_update(e, s.get());
    expect_vec3(e->joints[1].translation, { 0, 1, 0 });
    // The quarter turn about Z carries the child's local (0, 1, 0) to (-1, 0, 0). Added to the
    // parent's place at (0, 1, 0), that gives (-1, 1, 0).
    expect_vec3(e->joints[1].pos, { -1, 1, 0 });
    expect_vec3(e->joints[0].pos, { 0, 1, 0 });
}

TEST_F(playback_test, every_root_is_walked_and_bad_lists_end)
{
    // Joint 1 is the root; joint 2 lists a child out of range and joint 0
    // twice, and joint 3 is on a cycle of its own making with nobody above.
    skin(5);
    // The only root has a higher index than its child 0, so starting the walk at joint 0 would
    // miss the parent. Joints 3 and 4 are each other's parent, so neither counts as a root.
    children(1, { 0, 2 });
    children(2, { 7, 0, -3 });
    children(3, { 4 });
    children(4, { 3 });
    clip("still", { { 1, CHAN_TRANSLATION, { 0 }, { 0, 3, 0 } } });
    struct entity3d *e = entity();

    at(100.5);
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "still", true, true));
    animated_update(e, s.get());
    // Joint 0 hangs below joint 1 and moves with it.
    EXPECT_NEAR(e->joints[1].global[3][1], 3.0f, 1e-5f);
    // Joint 0 is listed under both joint 1 and joint 2. Joint 2 has no offset in y, so the
    // expected 3 holds whichever parent is applied last.
    EXPECT_NEAR(e->joints[0].global[3][1], 3.0f, 1e-5f);
    EXPECT_NEAR(e->joint_transforms[0][3][1], 3.0f, 1e-5f);
}

// Callback recorder.
struct calls {
    std::vector<std::string>    log;
    std::vector<double>         phases;
    // The end callback is handed only the scene and its private pointer, so a callback that pushes
    // needs the entity from here.
    struct entity3d             *e = nullptr;
    struct scene                *s = nullptr;
    const char                  *push = nullptr;    // clip the callback pushes
    bool                        clear = false;
    bool                        repeat = false;
};

static void end_cb(struct scene *s, void *priv)
{
    auto *c = (struct calls *)priv;
    c->log.push_back("end");
    if (c->push)
        animation_push_by_name(c->e, s, c->push, c->clear, c->repeat);
}

// Frame callbacks get no private pointer and find their recorder here. It points at a local of the
// running test, so each test that installs one must set it before updating.
static struct calls *frame_calls;

static void entry_frame_cb(struct queued_animation *qa, struct entity3d *e, struct scene *s,
                           double phase)
{
    frame_calls->log.push_back("entry");
    frame_calls->phases.push_back(phase);
    // The counter has to be raised before the push: pushing can grow and move the queue, or clear
    // it, after which qa may no longer point at a live entry.
    qa->counter++;
    if (frame_calls->push)
        animation_push_by_name(e, s, frame_calls->push, frame_calls->clear, frame_calls->repeat);
}

static void clip_frame_cb(struct queued_animation *qa, struct entity3d *e, struct scene *,
                          double phase)
{
    frame_calls->log.push_back("clip");
    frame_calls->phases.push_back(phase);
    // The entry handed over is the queue's own, even after a push moved it.
    EXPECT_EQ(qa, ani_current(e));
    qa->counter++;
}

TEST_F(playback_test, idle_fallback_starts_late)
{
    one_joint_clips({ { "walk", 1 }, { "idle", 2 } });
    m.animations.elems[1].frame_cb = clip_frame_cb;
    struct calls c;
    frame_calls = &c;
    struct entity3d *e = entity();

    animated_update(e, s.get());
    EXPECT_EQ(current(e), "idle");
    struct queued_animation *qa = ani_current(e);
    EXPECT_TRUE(qa->repeat);
    EXPECT_TRUE(e->ani_cleared);
    // The start is put off by less than one clip length, here 2 seconds. A start at 101, for
    // example, would give a first phase of (100 - 101) / 2 = -0.5.
    EXPECT_GE(e->ani_time, 100.0);
    EXPECT_LT(e->ani_time, 102.0);
    // Until it starts, the pose holds the first keys and the phase is negative.
    ASSERT_EQ(c.phases.size(), 1u);
    EXPECT_LE(c.phases[0], 0.0);
    EXPECT_EQ(x(e), 0.0f);
}

TEST_F(playback_test, no_idle_clip_leaves_the_rest_pose)
{
    mat4x4 inv;
    mat4x4_translate(inv, 0, -1, 0);
    ASSERT_EQ(model3d_add_skinning(&m, 1, &inv), 0);
    clip("walk", { { 0, CHAN_TRANSLATION, { 0, 1 }, { 0, 0, 0, 9, 0, 0 } } });
    struct entity3d *e = entity();

    // Several updates show that the missing idle clip is tolerated on each frame, with nothing
    // queued and no current entry, instead of only on the first.
    for (int i = 0; i < 3; i++) {
        at(100.0 + i);
        animated_update(e, s.get());
        EXPECT_EQ(e->ani_idx, -1);
        EXPECT_EQ(darray_count(e->aniq), 0u);
    }
    expect_vec3(e->joints[0].translation, { 0, 1, 0 });
}

TEST_F(playback_test, repeating_entry_restarts_at_the_frame_it_ended)
{
    one_joint_clips({ { "walk", 1 } });
    struct entity3d *e = entity();
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "walk", true, true));
    ani_current(e)->counter = 5;

    // The clip ended 0.02 seconds ago. This frame still shows the last key, and the restart counts
    // from now rather than from 101.0, so 101.12 gives x = 1.0 and not 1.2. Unlike a clearing push
    // that does not repeat, a repeating entry has no held frame.
    at(101.02);
    animated_update(e, s.get());
    EXPECT_FLOAT_EQ(x(e), 10.0f);
    EXPECT_DOUBLE_EQ(e->ani_time, vorn_get_current_time(vctx.get()));
    EXPECT_EQ(ani_current(e)->counter, 0u);

    at(101.12);
    animated_update(e, s.get());
    EXPECT_NEAR(x(e), 1.0f, 1e-3f);
    EXPECT_EQ(current(e), "walk");
}

TEST_F(playback_test, queue_plays_in_turn_and_wraps)
{
    one_joint_clips({ { "a", 1 }, { "b", 1 }, { "c", 1 } });
    struct entity3d *e = entity();
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "a", true, false));
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "b", false, false));
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "c", false, false));
    // Without the clear flag, a push of an unknown clip fails and leaves the queue as it was.
    EXPECT_FALSE(animation_push_by_name(e, s.get(), "d", false, false));
    EXPECT_EQ(darray_count(e->aniq), 3u);

    // The clearing push holds "a"'s end pose one update longer; then each
    // clip plays its second and ends, and the queue wraps to "a".
    std::vector<std::string> seen;
    // At 101 "a" has ended but only the pending clear is used up. At 102 "b" starts, at 103 "c",
    // and at 104 the queue is back at "a".
    for (int i = 1; i <= 6; i++) {
        at(100.0 + i);
        animated_update(e, s.get());
        seen.push_back(current(e));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{ "a", "b", "c", "a", "b", "c" }));
}

TEST_F(playback_test, clearing_push_without_callback_replays_after_a_held_frame)
{
    one_joint_clips({ { "jump", 1 } });
    struct entity3d *e = entity();
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "jump", true, false));

    at(101.0);
    animated_update(e, s.get());    // ends; the pending clear is used up
    EXPECT_FALSE(e->ani_cleared);
    EXPECT_DOUBLE_EQ(e->ani_time, 100.0);
    at(101.1);
    animated_update(e, s.get());    // still past its end: wraps and starts over
    // The pose is sampled before the wrap, so this frame still shows the end at 10 although the
    // new start time is already 101.1. Half a second later x is 5.
    EXPECT_FLOAT_EQ(x(e), 10.0f);
    EXPECT_DOUBLE_EQ(e->ani_time, 101.1);
    at(101.6);
    animated_update(e, s.get());
    EXPECT_NEAR(x(e), 5.0f, 1e-3f);
}

TEST_F(playback_test, end_callback_that_pushes_with_clear)
{
    one_joint_clips({ { "jump", 1 }, { "fall", 3 } });
    struct entity3d *e = entity();
    struct calls c;
    c.e = e;
    c.push = "fall";
    c.clear = true;
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "jump", true, false));
    animation_set_end_callback(e, end_cb, &c);

    at(101.0);
    // The callback replaces the queue in the middle of this update. The ending must then use up
    // the new push's clear flag and stay on "fall", which starts at 101, instead of moving on in
    // the queue.
    animated_update(e, s.get());
    EXPECT_EQ(c.log, (std::vector<std::string>{ "end" }));
    EXPECT_EQ(current(e), "fall");
    EXPECT_FALSE(e->ani_cleared);
    EXPECT_DOUBLE_EQ(e->ani_time, 101.0);

    at(102.0);
    animated_update(e, s.get());
    EXPECT_EQ(current(e), "fall");
    EXPECT_NEAR(x(e), 10.0f, 1e-3f);
    EXPECT_EQ(c.log.size(), 1u);
}

TEST_F(playback_test, clearing_push_ends_the_current_entry_once)
{
    one_joint_clips({ { "run", 1 }, { "stop", 1 }, { "hop", 1 } });
    struct entity3d *e = entity();
    struct calls c;
    c.e = e;
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "run", true, true));
    animation_set_end_callback(e, end_cb, &c);

    // A clearing push of a missing clip still ends "run", and empties the queue.
    EXPECT_FALSE(animation_push_by_name(e, s.get(), "swim", true, false));
    EXPECT_EQ(c.log.size(), 1u);
    EXPECT_EQ(e->ani_idx, -1);
    EXPECT_EQ(darray_count(e->aniq), 0u);

    // The end callback of the entry a clearing push replaces may queue more;
    // the push still leaves its own entry alone.
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "stop", true, false));
    c.push = "hop";
    animation_set_end_callback(e, end_cb, &c);
    // Replacing "stop" runs its end callback, which queues "hop" from inside this push. Only "run"
    // may remain afterwards, so that entry must be dropped or the queue emptied after the
    // callback.
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "run", true, false));
    EXPECT_EQ(c.log.size(), 2u);
    EXPECT_EQ(darray_count(e->aniq), 1u);
    EXPECT_EQ(current(e), "run");
    EXPECT_TRUE(e->ani_cleared);

    // Deleting the entity does not call the callbacks still queued.
    c.push = nullptr;
    animation_set_end_callback(e, end_cb, &c);
    ref_put(e);
    // The reference is already gone, so the pointer has to leave the list or TearDown would drop
    // it a second time.
    entities.clear();
    EXPECT_EQ(c.log.size(), 2u);
}

TEST_F(playback_test, callbacks_land_on_the_last_entry)
{
    one_joint_clips({ { "a", 1 }, { "b", 1 } });
    struct entity3d *e = entity();
    struct calls c;

    // With an empty queue there is no entry to attach to, so these calls do nothing and create
    // none. Set callbacks after the push they belong to.
    animation_set_end_callback(e, end_cb, &c);
    animation_set_frame_callback(e, entry_frame_cb);
    EXPECT_EQ(darray_count(e->aniq), 0u);

    ASSERT_TRUE(animation_push_by_name(e, s.get(), "a", true, false));
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "b", false, false));
    animation_set_end_callback(e, end_cb, &c);
    animation_set_frame_callback(e, entry_frame_cb);
    EXPECT_EQ(e->aniq.elems[0].end_cb, nullptr);
    EXPECT_EQ(e->aniq.elems[0].frame_cb, nullptr);
    EXPECT_EQ(e->aniq.elems[1].end_cb, end_cb);
    EXPECT_EQ(e->aniq.elems[1].end_priv, &c);
    EXPECT_EQ(e->aniq.elems[1].frame_cb, entry_frame_cb);
    EXPECT_EQ(e->aniq.elems[1].speed, 1.0f);
}

TEST_F(playback_test, frame_callbacks_in_order_with_the_phase)
{
    one_joint_clips({ { "walk", 2 } });
    m.animations.elems[0].frame_cb = clip_frame_cb;
    struct calls c;
    frame_calls = &c;
    struct entity3d *e = entity();
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "walk", true, true));
    animation_set_frame_callback(e, entry_frame_cb);

    at(100.5);
    animated_update(e, s.get());
    EXPECT_EQ(c.log, (std::vector<std::string>{ "entry", "clip" }));
    // Half a second into a clip of 2 seconds is 0.25, the same for both callbacks. Each of them
    // raises the counter once, hence 2.
    EXPECT_EQ(c.phases, (std::vector<double>{ 0.25, 0.25 }));
    EXPECT_EQ(ani_current(e)->counter, 2u);
}

TEST_F(playback_test, frame_callback_pushing_leaves_no_dangling_entry)
{
    one_joint_clips({ { "walk", 1 }, { "wave", 1 }, { "jump", 4 } });
    m.animations.elems[0].frame_cb = clip_frame_cb;
    struct calls c;
    frame_calls = &c;
    struct entity3d *e = entity();
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "walk", true, false));
    animation_set_frame_callback(e, entry_frame_cb);

    // Each push grows the queue, which moves it: the clip's callback is
    // handed the entry where it is now (checked inside, and by ASan).
    c.push = "wave";
    for (int i = 1; i <= 3; i++) {
        at(100.0 + 0.2 * i);
        animated_update(e, s.get());
    }
    // One "walk" entry plus three pushed "wave" entries. "walk" stays current through all three
    // updates, and two callbacks per update bring its counter to 6.
    EXPECT_EQ(darray_count(e->aniq), 4u);
    EXPECT_EQ(occurrences(testing::PrintToString(c.log), "clip"), 3u);
    EXPECT_EQ(ani_current(e)->counter, 6u);

    // A clearing push from the entry's callback starts the new clip; the old
    // clip's callback is skipped and the new one is not ended at once.
    c.log.clear();
    c.push = "jump";
    c.clear = true;
    // "walk" is past its end here as well, so after the callback's push the update must not apply
    // that old ending to "jump".
    at(101.5);
    animated_update(e, s.get());
    EXPECT_EQ(c.log, (std::vector<std::string>{ "entry" }));
    EXPECT_EQ(current(e), "jump");
    EXPECT_DOUBLE_EQ(e->ani_time, 101.5);

    // Pushed again at the frame it ends, the clip starts over and is not
    // ended on the old entry's time.
    c.log.clear();
    c.push = "jump";
    // The callback belonged to the replaced entry, and the new one starts without any, so it has
    // to be attached again.
    animation_set_frame_callback(e, entry_frame_cb);
    // Exactly four seconds after "jump" started at 101.5, its full length. The clear flag must
    // survive this update, which shows that no ending was processed for the newly pushed entry.
    at(105.5);
    animated_update(e, s.get());
    EXPECT_EQ(c.log, (std::vector<std::string>{ "entry" }));
    EXPECT_EQ(current(e), "jump");
    EXPECT_DOUBLE_EQ(e->ani_time, 105.5);
    EXPECT_TRUE(e->ani_cleared);
    EXPECT_EQ(ani_current(e)->frame_cb, nullptr);
}

TEST_F(playback_test, speed_changes)
{
    one_joint_clips({ { "walk", 1 } });
    struct entity3d *e = entity();
    animation_set_speed(e, s.get(), 2);     // nothing current: nothing happens
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "walk", true, true));

    // Twice as fast: the whole time since the start counts double.
    at(100.4);
    // The start time stays at 100, so the new speed applies to time already played: 0.4 x 2 = 0.8
    // of the clip, or x = 8.
    animation_set_speed(e, s.get(), 2);
    animated_update(e, s.get());
    EXPECT_NEAR(x(e), 8.0f, 1e-3f);

    // Three times: past the end, so it starts over at once.
    ani_current(e)->counter = 3;
    // 0.4 x 3 = 1.2 is past the one-second clip, and the restart happens inside this call, without
    // waiting for an update.
    animation_set_speed(e, s.get(), 3);
    EXPECT_DOUBLE_EQ(e->ani_time, 100.4);
    EXPECT_EQ(ani_current(e)->counter, 0u);

    // Stopped: the clip stays at its start and never ends.
    animation_set_speed(e, s.get(), 0);
    for (int i = 1; i <= 3; i++) {
        ani_current(e)->counter = 7;
        at(100.4 + i * 5);
        animated_update(e, s.get());
        EXPECT_EQ(x(e), 0.0f);
        // The 7 written above is back at 0 after each update while the start time stays put, so a
        // clip held at its start clears its counter without restarting.
        EXPECT_EQ(ani_current(e)->counter, 0u);
        EXPECT_DOUBLE_EQ(e->ani_time, 100.4);
    }
}

TEST_F(playback_test, clip_without_length_has_phase_zero)
{
    skin(1);
    clip("blink", { { 0, CHAN_TRANSLATION, { 0 }, { 4, 0, 0 } } });
    m.animations.elems[0].frame_cb = clip_frame_cb;
    struct calls c;
    frame_calls = &c;
    struct entity3d *e = entity();
    ASSERT_TRUE(animation_push_by_name(e, s.get(), "blink", true, true));

    for (int i = 1; i <= 3; i++) {
        at(100.0 + i);
        animated_update(e, s.get());
        EXPECT_DOUBLE_EQ(e->ani_time, 100.0 + i);   // ended and restarted
    }
    // With a length of 0 the phase cannot be found by dividing by the length; it is reported as 0
    // instead.
    EXPECT_EQ(c.phases, (std::vector<double>{ 0, 0, 0 }));
    EXPECT_EQ(x(e), 4.0f);
}

TEST_F(playback_test, clips_by_name)
{
    one_joint_clips({ { "walk", 1 }, { "Idle", 1 }, { "walk", 2 } });
    // With two clips of the same name the lower index wins. Lookup is case-sensitive, and a null
    // name is simply not found.
    EXPECT_EQ(animation_by_name(&m, "walk"), 0);
    EXPECT_EQ(animation_by_name(&m, "idle"), -1);
    EXPECT_EQ(animation_by_name(&m, "Idle"), 1);
    EXPECT_EQ(animation_by_name(&m, nullptr), -1);
}

TEST_F(playback_test, default_update_plays_animated_entities)
{
    one_joint_clips({ { "idle", 1 } });
    struct entity3d *e = entity();
    entity3d_update(e, s.get());
    EXPECT_EQ(current(e), "idle");
}

// -- debug overlay ----------------------------------------------------------

static int record_text(struct vorn_context *, struct message *m, void *data)
{
    auto *out = (std::vector<std::pair<struct message_debug_draw, std::string>> *)data;
    out->push_back({ m->debug, m->debug.text ? m->debug.text : "" });
    // The receiver owns the text and frees it, so the string is copied out first. The text pointer
    // in the stored message is dead afterwards; tests must read the string beside it.
    mem_free(m->debug.text);
    return 0;
}

TEST_F(playback_test, overlay_text_at_the_box_centre)
{
    std::vector<std::pair<struct message_debug_draw, std::string>> texts;
    ASSERT_FALSE(cerr_failed(subscribe(vctx.get(), MT_DEBUG_DRAW, record_text, &texts)));
    // The box runs from 0 to 2 on each axis, so its centre is (1, 1, 1). Added to the position (1,
    // 2.5, -3), that gives the text's place at (2, 3.5, -2).
    m.aabb[1][0] = m.aabb[1][1] = m.aabb[1][2] = 2;
    struct entity3d *e = entity();
    e->name = strdup("lantern");
    vec3 pos = { 1, 2.5f, -3 };
    entity3d_position(e, pos);

    entity3d_update(e, s.get());
    EXPECT_TRUE(texts.empty());

    vctx->ropts.overlay_draws = true;
    entity3d_update(e, s.get());
    // The angle is set in radians but printed in degrees, so a quarter of pi shows as 45.00 in the
    // second text.
    entity3d_rotate(e, 0, (float)M_PI / 4, 0);
    e->cur_lod = 2;
    entity3d_update(e, s.get());

    // A custom update gets no overlay.
    e->update = [](struct entity3d *, void *) { return 0; };
    entity3d_update(e, s.get());

    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].second, "lantern\npos: 1.00,2.50,-3.00\nrx: 0.00 ry: 0.00 rz: 0.00\n"
                               "scale: 1.00\nLOD 0");
    EXPECT_EQ(texts[1].second, "lantern\npos: 1.00,2.50,-3.00\nrx: 0.00 ry: 45.00 rz: 0.00\n"
                               "scale: 1.00\nLOD 2");
    auto &d = texts[0].first;
    EXPECT_EQ(d.shape, DEBUG_DRAW_TEXT);
    expect_vec3(d.p0, { 2, 3.5f, -2 });
    expect_vec3(d.p1, { 0, 0, 0 });
    EXPECT_EQ(std::vector<float>(d.color, d.color + 4), (std::vector<float>{ 1, 1, 0, 1 }));
    EXPECT_EQ(d.thickness, 0.0f);
}

// Lanterns Below: the music and its volume keys.
#include "demo/fernmoor/music.h"

#include "core/logger.h"
#include "core/messagebus.h"
#include "core/settings.h"
#include "core/sound.h"

#include <cmath>

struct sound *fernmoor_music_start(struct sound_context *sctx, struct settings *settings,
                                   const char *name)
{
    if (!sctx)
        return NULL;

    // A minute of music decodes on a worker while the level loads; it
    // starts playing (at its stored gain) once decoded.
    cres(struct sound *) res = ref_new_checked(sound, .name = name, .sctx = sctx,
                                               .background = true);
    if (cerr_failed(res.err)) {
        log_cerr(res.err, "can't load the music '%s'\n", name);
        return NULL;
    }

    struct sound *music = res.val;
    // Absent means 0: the music starts silent until the player raises it.
    double volume = settings ? settings_get_num(settings, NULL, "music_volume") : 0.0;
    // A volume that makes no finite gain, or one so large that the keys
    // could never move it, is refused like any other bad value.
    float gain = (float)volume;
    if (!std::isfinite(gain) || (float)((double)gain - FERNMOOR_MUSIC_STEP) == gain) {
        log_warn("music_volume %g cannot be a gain: the music starts silent\n", volume);
        gain = 0.0f;
    }
    // A negative gain would play the music phase-inverted, not quieter.
    sound_set_gain(music, gain > 0.0f ? gain : 0.0f);
    sound_set_looping(music, true);
    sound_play(music);
    return music;
}

bool fernmoor_music_input(struct sound *music, struct settings *settings,
                          const struct message_input *mi)
{
    if (!music || (!mi->volume_up && !mi->volume_down))
        return false;

    double gain = sound_get_gain(music);
    gain += mi->volume_up ? FERNMOOR_MUSIC_STEP : -FERNMOOR_MUSIC_STEP;
    // Below silence is silence: a negative gain is heard, phase-inverted.
    if (gain < 0.0)
        gain = 0.0;
    if ((float)gain == sound_get_gain(music))
        return false;
    sound_set_gain(music, (float)gain);
    if (settings)
        settings_set_num(settings, NULL, "music_volume", (float)gain);
    return true;
}

// Lanterns Below: the music. One looping piece plays from start-up to
// teardown; its volume is the settings' "music_volume" (0, silent, until
// the player raises it), F3 raises and F2 lowers it by 0.05 down to 0, and
// each change is stored at once.
#pragma once

struct message_input;
struct settings;
struct sound;
struct sound_context;

// The piece, packed into the game's archive (tools/assets/music.py).
#define FERNMOOR_MUSIC "music.ogg"
// How far one F3 or F2 press moves the volume.
#define FERNMOOR_MUSIC_STEP 0.05

// Make the sound of asset `name`, give it the stored volume (silence for one
// that is no usable gain: not finite as a float, or beyond what a key press
// can move), loop it and
// start it; NULL when there is no sound context or the sound cannot be
// made. Without a sound device the sound keeps its settings and is silent.
struct sound *fernmoor_music_start(struct sound_context *sctx, struct settings *settings,
                                   const char *name);
// Apply one input message's volume keys to the music (F3 wins over F2) and
// store a changed volume; true when the volume changed. A NULL music or
// settings store is allowed.
bool fernmoor_music_input(struct sound *music, struct settings *settings,
                          const struct message_input *mi);

#!/usr/bin/env python3
# The game's music: a calm loop for floating islands at dusk. Slow pad
# chords in D dorian drift into one another, a few soft bell notes float
# over them and a faint wind moves underneath; sox adds a large hall.
#   tools/assets/music.py OUT_DIR
# Writes OUT_DIR/music.ogg (Ogg Vorbis, mono, 48000 Hz, 64 s): the rate most
# sound devices run at, so the loop point is not blurred by resampling.
#
# The loop is seamless by construction: every note is laid onto a circular
# timeline (a note that runs past the end continues at the start), the wind
# is filtered twice round the circle so its filter has settled, and the
# reverb runs over two copies of the loop, of which the second, whose tail
# already carries the first's, is kept. The lossy coder cannot see round
# the loop: it codes each end as if silence lay beyond it, and the jump to
# that silence leaves a click at the seam. So the loop is cut where its wave
# crosses zero gently, where that jump is least, and the coded file is decoded
# again and refused when the step across its seam is larger than all but a
# thousandth of the steps inside it. Plain Python and sox, no other tools;
# every random choice comes from a fixed seed, so the same script writes
# the same file.
import array
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave

# Repeatable: dither and the Ogg stream's serial number from a fixed seed.
SOX = ["sox", "-R"]
RATE = 48000
BAR = 8.0                   # seconds per chord
CHORDS = [                  # MIDI notes, low to high
    [38, 50, 57, 60, 64],   # Dm9
    [34, 46, 53, 57, 62],   # Bbmaj7
    [41, 48, 57, 60, 64],   # Fmaj7
    [36, 48, 55, 62, 64],   # Cadd9
    [38, 50, 57, 62, 65],   # Dm
    [43, 50, 55, 59, 64],   # G6 (the dorian colour)
    [34, 46, 53, 58, 62],   # Bb
    [33, 45, 52, 57, 61],   # A (leads back to D)
]
LENGTH = BAR * len(CHORDS)  # 64 s
N = int(LENGTH * RATE)
BELLS = [62, 64, 65, 67, 69, 72, 74, 76]    # D dorian, over the pads


def hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


def add_wrapped(buf, start, samples):
    """Add samples to the circular buffer from a start time in seconds."""
    i = int(start * RATE) % N
    for s in samples:
        buf[i] += s
        i += 1
        if i == N:
            i = 0


def pad_note(freq, length, level):
    """A soft pad voice: sine with a touch of its octave and fifth, a slow
    rise and fall, and a gentle vibrato so it breathes."""
    out = []
    rise = 3.0
    n = int(length * RATE)
    phase = 0.0
    for k in range(n):
        t = k / RATE
        env = min(1.0, t / rise) * min(1.0, (length - t) / rise)
        env = env * env * (3.0 - 2.0 * env)        # smooth step
        f = freq * (1.0 + 0.002 * math.sin(2.0 * math.pi * 0.23 * t))
        phase += 2.0 * math.pi * f / RATE
        s = math.sin(phase) + 0.18 * math.sin(2.0 * phase) + 0.07 * math.sin(3.0 * phase)
        out.append(level * env * s)
    return out


def bell_note(freq, level):
    """A soft bell: a few inharmonic partials that die away over seconds."""
    length = 4.5
    partials = [(1.0, 1.0, 1.2), (2.01, 0.35, 0.8), (3.02, 0.12, 0.5), (4.16, 0.05, 0.35)]
    out = []
    for k in range(int(length * RATE)):
        t = k / RATE
        attack = min(1.0, t / 0.015)
        s = 0.0
        for ratio, amp, decay in partials:
            s += amp * math.exp(-t / decay) * math.sin(2.0 * math.pi * freq * ratio * t)
        out.append(level * attack * s)
    return out


def wind(rng):
    """Low, slowly swelling noise; periodic over the loop."""
    noise = [rng.uniform(-1.0, 1.0) for _ in range(N)]
    # Two one-pole low-passes in series, run twice round the circle so the
    # filters have settled when the kept second round starts.
    a = math.exp(-2.0 * math.pi * 300.0 / RATE)
    y1 = y2 = 0.0
    out = [0.0] * N
    for rnd in range(2):
        for k in range(N):
            y1 = (1.0 - a) * noise[k] + a * y1
            y2 = (1.0 - a) * y1 + a * y2
            if rnd:
                out[k] = y2
    peak = max(abs(v) for v in out) or 1.0
    for k in range(N):
        # Two swells over the loop, whole cycles, so the ends meet.
        swell = 0.55 + 0.45 * math.sin(2.0 * math.pi * 2.0 * k / N) ** 2
        out[k] = 0.05 * swell * out[k] / peak
    return out


def compose():
    rng = random.Random(1729)
    buf = wind(rng)
    for bar, chord in enumerate(CHORDS):
        # Each chord swells in before its bar and fades into the next one.
        start = bar * BAR - 2.0
        for i, note in enumerate(chord):
            level = 0.16 if i == 0 else 0.09
            add_wrapped(buf, start, pad_note(hz(note), BAR + 4.0, level))
        # Two or three bell notes per chord, from the chord's own colour.
        for _ in range(rng.choice((2, 2, 3))):
            when = bar * BAR + rng.uniform(0.5, BAR - 1.0)
            add_wrapped(buf, when, bell_note(hz(rng.choice(BELLS)), rng.uniform(0.05, 0.09)))
    return buf


def write_wav(path, samples):
    peak = max(abs(v) for v in samples) or 1.0
    scale = 0.7 / peak
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(round(v * scale * 32767))) for v in samples))


def read_wav(path):
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
    return struct.unpack("<%dh" % (len(frames) // 2), frames)


def seam_cut(path):
    """The sample to start the loop at: of the upward zero crossings in its
    first second that are about as loud in the 5 ms before as in the 5 ms
    after (so neither end of the file sounds cut off), the one with the
    smallest step, where the coder's jump to silence beyond each end is
    least."""
    x = read_wav(path)
    few = RATE // 200

    def loudness(start):
        return math.sqrt(sum(x[k % N] ** 2 for k in range(start, start + few)) / few)

    crossings = [k for k in range(1, RATE) if x[k - 1] < 0 <= x[k] and
                 0.8 * loudness(k) <= loudness(k - few) <= 1.25 * loudness(k)]
    if not crossings:
        return 0
    return min(crossings, key=lambda k: x[k] - x[k - 1])


def check_seam(path):
    """Decode the coded loop and compare the step from its last sample to
    its first with the steps inside it."""
    raw = subprocess.run([*SOX, path, "-t", "f32", "-e", "float", "-"], check=True,
                         stdout=subprocess.PIPE).stdout
    x = array.array("f")
    x.frombytes(raw)
    steps = sorted(abs(x[k + 1] - x[k]) for k in range(len(x) - 1))
    limit = steps[int(0.999 * (len(steps) - 1))]
    seam = abs(x[0] - x[-1])
    print("%s: %d samples, seam step %.4f, 99.9th percentile step %.4f" %
          (path, len(x), seam, limit))
    if len(x) != N or seam > limit:
        sys.exit("%s: the loop does not join: seam step %.4f over %.4f" % (path, seam, limit))


def main():
    if len(sys.argv) != 2:
        print("usage: %s OUT_DIR" % sys.argv[0], file=sys.stderr)
        sys.exit(2)
    out = os.path.join(sys.argv[1], "music.ogg")
    with tempfile.TemporaryDirectory() as tmp:
        dry = os.path.join(tmp, "dry.wav")
        twice = os.path.join(tmp, "twice.wav")
        wet = os.path.join(tmp, "wet.wav")
        head = os.path.join(tmp, "head.wav")
        tail = os.path.join(tmp, "tail.wav")
        turned = os.path.join(tmp, "turned.wav")
        write_wav(dry, compose())
        subprocess.run([*SOX, dry, dry, twice], check=True)
        # The second copy, reverberated with the first one's tail in it:
        # exactly N samples, ending where the loop's start picks up.
        subprocess.run([*SOX, twice, wet, "reverb", "60", "50", "100", "100", "20", "-2",
                        "trim", "%ds" % N, "%ds" % N, "gain", "-n", "-3"], check=True)
        # Turned round the circle to start at the cut.
        cut = seam_cut(wet)
        if cut:
            subprocess.run([*SOX, wet, tail, "trim", "%ds" % cut], check=True)
            subprocess.run([*SOX, wet, head, "trim", "0s", "%ds" % cut], check=True)
            subprocess.run([*SOX, tail, head, turned], check=True)
        else:
            turned = wet
        subprocess.run([*SOX, turned, "-C", "2", out], check=True)
    check_seam(out)


if __name__ == "__main__":
    main()

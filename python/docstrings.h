// SPDX-License-Identifier: ISC
// The module's help texts: help(soundkit) reads as its manual page.
#ifndef SOUNDKIT_PYTHON_DOCSTRINGS_H
#define SOUNDKIT_PYTHON_DOCSTRINGS_H

namespace doc {

// Constants of text for Python's help(), with no code that acts on them. They are raw string
// literals, so line breaks and indentation reach the reader as typed, and a closing parenthesis
// directly followed by a double quote would end a text early. The pointers are const, which gives
// each including source file its own copy and avoids a clash at link time. pydoc takes the first
// line of this module text as the synopsis beside the module's name, so it must stay one line with
// a blank line after it.
constexpr const char *kModule = R"(the kit's dynamics processor and delay line on numpy arrays

SYNOPSIS
    import soundfile, soundkit
    x, rate = soundfile.read("in.wav")          # float64, shape (frames, channels)
    settings = soundkit.Settings(compressor_db=-20, limiter_db=-1)
    y = soundkit.levelride(x, rate, settings)   # what levelride writes, sample for sample

    dyn = soundkit.Dynamics(settings, rate, x.shape[1])
    for block in blocks:                        # any block sizes: the same result
        out, gain_db = dyn.process(block, gain=True)
    tail = dyn.flush()                          # the look-ahead's last `latency` frames

OVERVIEW
    The same processing as the programs levelride and lagstream, block by
    block on numpy arrays, through the kit's allocation-free cores.

    Layout. A block is an array of shape (frames, channels) - the layout
    soundfile, librosa (with .T) and most readers give - or a 1-D array for
    mono. Its rows are the kit's interleaved stream: a C-contiguous float64
    array goes to the processor without a copy. Any other shape, and a
    channel count other than the processor's, is refused with a ValueError
    that names both shapes; an array of shape (channels, frames) is never
    guessed at. Samples are float32 or float64 (other dtypes: TypeError),
    nominally in -1.0 ... +1.0; the result has the input's dtype and shape.

    State. A Dynamics or Delay holds one stream: blocks of any size, one
    after another, give exactly the samples of one call on the whole array.
    flush() gives back the look-ahead's tail and starts a new stream;
    reset() starts a new stream without it. One object serves one thread at
    a time (a second thread calling while the first is inside gets a
    RuntimeError); make one per thread. The processing releases the GIL, so
    objects in several threads run at once.

    Settings. The keys of the keyed parameters file (soundkit-params(5)):
    milliseconds, dBFS and ratios, the same on every sample rate, with the
    file's defaults; Settings.load reads a file of either form. Settings
    are checked as the programs check a parameters file: a refusal is a
    ValueError with the program's own text after "Invalid parameters: ".

    Gain. process(x, gain=True) also returns the processor's smoothed gain
    g after each frame, in dB (20*log10(g); 0 for no reduction), as an
    array of shape (frames,): the gain-reduction curve of levelride --plot.
    The make-up gain (makeup_db) comes on top of it. The samples are those
    of a plain process; asking for the gain costs about as much again.

    Loudness. measure(x, rate) gives the integrated loudness, loudness
    range, true peak and sample peak; levelride(..., target_lufs=-16) or
    preset="podcast" brings the result to a loudness target under a
    true-peak ceiling with one static gain, as levelride --target-lufs.

    Results. levelride(x, rate, settings) and lagstream(x, rate) are the
    programs' outputs on the same samples: read the programs' output file
    as float64 and compare, bit for bit (float32 results are the doubles
    rounded to nearest, as libsndfile writes a float file).

SEE ALSO
    levelride(1), lagstream(1), soundkit-params(5), docs/python.md)";

// The defaults in this table are plain text, so a default changed in the code that applies it has
// to be changed here by hand. The columns line up by spaces, which the raw literal keeps.
constexpr const char *kSettings = R"(The dynamics processor's settings: the keys of the keyed parameters file.

    Settings(**keys) -> Settings
    Settings.load(path) -> Settings
    Settings.from_fifteen(values) -> Settings

Keys, units and defaults (soundkit-params(5)):
    lookahead_ms      ms        5       the look-ahead delay (whole frames)
    gain_interval     samples   1       the gain computed on one sample in this many
    attack_ms         ms        1       attack time constant
    release_ms        ms        120     release time constant
    rms_ms            ms        50      RMS averaging time constant
    gate_db           dBFS      -70     noise-gate threshold
    expander_db       dBFS      -55     expander threshold
    compressor_db     dBFS      -18     compressor threshold
    limiter_db        dBFS      -2      limiter threshold
    gate_ratio        ratio     0.25
    expander_ratio    ratio     0.5
    compressor_ratio  ratio     2
    limiter_ratio     ratio     10
    makeup_db         dB        0       make-up gain
    hysteresis        factor    0       of the attack/release choice

Each key is a read-only attribute (Settings.keys names them in order);
replace(**keys) gives a copy with some changed. Settings are immutable.
The keys of the stages after the processor (Settings.stage_keys):
ceiling_dbtp and ceiling_release_ms (levelride's true-peak ceiling),
target_lufs and max_limiting_db (its loudness target), are taken and
written too, and read None where not given; levelride() acts on them as
the program does.

A fifteen-number file (form "fifteen") holds the processor's own units for
one stream; it runs on any stream as it is, like the programs run it, and
its keyed form needs that stream: to_keyed(sample_rate, channels).)";

// The look-ahead check has to wait because the limit counts interleaved samples. 1400000 ms at
// 48000 frames per second is 67200000 frames: within 2^27 (134217728) samples in mono, but
// 134400000 samples, and so refused, in stereo.
constexpr const char *kSettingsInit = R"(Settings(**keys): the given keys, the others at their defaults.

An unknown key, a value that is not a finite number, and a value the
programs refuse (a negative time, a gain_interval that is not a whole
number of at least 1, a ratio of 0, a make-up gain beyond any double) raise
ValueError with the programs' text, e.g.
    ValueError: Invalid parameters: attack_ms = -1 is negative: a time is 0 or more
The look-ahead limit depends on the stream and is checked when the settings
meet one (Dynamics, fifteen()).)";

// The form is told by the '=' alone, not by the file's name. A note holding '=' after the
// fifteenth number, text that form would otherwise ignore, therefore makes the file read as keyed.
constexpr const char *kSettingsLoad = R"(Settings.load(path) -> Settings: reads a parameters file of either form.

A file whose first MiB holds '=' is keyed (keys left out take their
defaults), any other holds fifteen numbers. A file that cannot be opened
raises OSError; one that cannot be read, or whose settings are refused,
ValueError naming the file and the cause as the programs do, e.g.
    ValueError: Could not read parameters file: p.txt: 14 values, 15 needed)";

// No stream is asked for, since the numbers are taken as they stand. What they mean still depends
// on it: D = 480 is 240 frames in stereo and 480 in mono. The level unit is half a dB count: a GF
// of 3 is a factor of 10^(3/10), about 2, or 6 dB.
constexpr const char *kSettingsFromFifteen = R"(Settings.from_fifteen(values) -> Settings: the fifteen raw numbers.

values: D SRR AT RT TAV NT ET CT LT NR ER CR LR GF hyst, in the processor's
own units (samples of the interleaved stream, weights per sample, level
units of 10*log10 amplitude), checked as a fifteen-number file is.)";

// The stream turns samples back into milliseconds: D = 480 is 5 ms at 48000 frames per second in
// stereo and 10 ms in mono. D = 481 in stereo is 240.5 frames, which no keyed look-ahead gives, as
// that is in whole frames; such a value gets the comment line.
constexpr const char *kSettingsToKeyed = R"(to_keyed(sample_rate=None, channels=None) -> str: the text of a keyed file.

One `key = value` line per key, each value with the fewest digits that read
back exactly: Settings.load of that file gives equal settings, and the
programs read the same values from it. Settings of the fifteen-number form
need the stream they are meant for; a value that no keyed setting gives
exactly gets a comment line and the nearest setting.)";

// The default look-ahead of 5 ms at 48000 frames per second is 240 frames, so D is 480 for two
// channels. The order is the one from_fifteen takes.
constexpr const char *kSettingsFifteen = R"(fifteen(sample_rate, channels) -> tuple: the fifteen parameters for a stream.

(D, SRR, AT, RT, TAV, NT, ET, CT, LT, NR, ER, CR, LR, GF, hyst) as the
programs convert the keyed settings for a stream of sample_rate frames per
second and `channels` interleaved channels (levelride --show-params prints
the same line), checked for that stream: a look-ahead beyond the limit of
2^27 samples raises ValueError.)";

// Settings are immutable, so a refused value leaves the original as it was.
constexpr const char *kSettingsReplace =
    R"(replace(**keys) -> Settings: a copy with the given keys changed, checked as Settings(**keys).)";

constexpr const char *kSettingsToDict = R"(to_dict() -> dict: every key and its value, in order.)";

// The double quote after the opening parenthesis belongs to the text. The form matters when
// settings meet a stream: keyed ones are converted for its rate and channels, fifteen numbers run
// unchanged on any.
constexpr const char *kSettingsForm =
    R"("keyed", or "fifteen" for settings read from a fifteen-number file.)";

// With the default thresholds, the linear region lies between the expander's -55 dBFS and the
// compressor's -18: a level of -30 is in it, -60 falls to the expander and -10 to the compressor.
constexpr const char *kDynamics = R"(The look-ahead dynamic range controller on one stream.

    Dynamics(settings, sample_rate, channels)

Peak and RMS detectors on the undelayed signal, a static curve of five
regions (limiter, compressor, linear, expander, noise gate), attack/release
smoothing, and the gain applied with the make-up gain to the signal delayed
by the look-ahead: the processor of levelride(1), with its state kept from
block to block.)";

// Making the line here means that a look-ahead too large for memory fails before any block is
// processed. At the limit of 2^27 doubles it takes 1 GiB; 5 ms of stereo at 48000 frames per
// second takes 480 doubles.
constexpr const char *kDynamicsInit = R"(Dynamics(settings, sample_rate, channels)

settings: a Settings; sample_rate: frames per second; channels: the
channel count of every block. The settings are converted and checked for
this stream (ValueError with the programs' text); the look-ahead line is
made now (MemoryError when it does not fit).)";

// A new stream starts with the line's silence: with a latency of 240 frames, the first input frame
// comes out as row 240 of the output, counted from 0 across blocks. A smoothed gain of 0.5 is
// given as about -6.02 dB.
constexpr const char *kDynamicsProcess = R"(process(x, *, gain=False) -> y, or (y, gain_db)

x: float32 or float64, shape (frames, channels), or (frames,) for mono.
y: the processed block, of x's shape and dtype: the input delayed by the
look-ahead and shaped by the gain. The stream goes on from the last call.
gain=True also returns gain_db, float64 of shape (frames,): the smoothed
gain after each frame, in dB (make-up gain not included).
A C-contiguous float64 x is read in place, without a copy.)";

// An incomplete frame arises when D is no multiple of the channel count: 481 samples in stereo are
// 240 frames and one sample, and one sample of silence completes the 241st.
constexpr const char *kDynamicsFlush = R"(flush(*, gain=False) -> y, or (y, gain_db)

The end of the stream: the last `latency` frames, still in the look-ahead
line, come out as the programs drain it (silence fed through the
processor; a frame the drain leaves incomplete is completed with silence).
The dtype is that of the last block. The processor then starts a new
stream, as after reset().)";

// The frames still in the look-ahead line are lost; flush() is the call that returns them first.
constexpr const char *kDynamicsReset =
    R"(reset(): starts a new stream: detectors, gain and look-ahead line as at creation.)";

// Dropping this many frames from the start of the whole output, tail included, lines it up with
// the input. 1 ms at 44100 frames per second is 44.1, so 44 frames.
constexpr const char *kDynamicsLatency = R"(The look-ahead in frames: flush() returns this many.

Output frame n is input frame n - latency, shaped by the gain. For keyed
settings it is round(lookahead_ms * sample_rate / 1000).)";

// The floor matters for fifteen-number settings, whose D may have a fraction: 480.7 gives 480.
constexpr const char *kDynamicsLatencySamples =
    R"(The look-ahead in samples of the interleaved stream: floor(D).)";

constexpr const char *kDynamicsFifteen =
    R"(The fifteen parameters it runs on, as Settings.fifteen(sample_rate, channels).)";

// The delay is given in frames, not milliseconds, so no sample rate is needed.
constexpr const char *kDelay = R"(The delay line on one stream.

    Delay(delay_frames, channels)

Every channel delayed by delay_frames whole frames, silence before the
first sample: the line of lagstream(1), with its state kept from block to
block.)";

// The limit counts all channels together: at most 67108864 frames in stereo and 22369621 with six
// channels.
constexpr const char *kDelayInit = R"(Delay(delay_frames, channels)

delay_frames: whole frames, 0 or more (at most 2^27 samples in all);
channels: the channel count of every block.)";

// A block may be shorter than the delay. With a delay of 3 frames, the mono blocks 1 2 and 3 4
// come out as 0 0 and 0 1.
constexpr const char *kDelayProcess = R"(process(x) -> y

x: float32 or float64, shape (frames, channels), or (frames,) for mono;
y: as many frames, of x's shape and dtype, the stream delayed.)";

// In that example flush() gives 2 3 4.
constexpr const char *kDelayFlush =
    R"(flush() -> y: the last delay_frames frames still in the line; then a new stream starts.)";

// Unlike flush(), this discards the frames still in the line.
constexpr const char *kDelayReset = R"(reset(): starts a new stream: a line of silence.)";

// One second at 48000 frames per second with a 5 ms look-ahead gives 48240 frames, before any
// latency of the ceiling. The target is taken from the argument first, then the settings' key,
// then the preset: an argument of -16 wins over a key of -18 with any preset. With a target, the
// gain curve alone does not account for the output's level, because the static gain and the
// limiter come after it.
constexpr const char *kLevelride = R"(levelride(x, sample_rate, settings, *, gain=False, target_lufs=None,
          preset=None, strict=False, ceiling_dbtp=None) -> y, or (y, gain_db)

The whole array through a new Dynamics and its drain: frames + latency
frames, the samples the program levelride writes for a file of these
samples and a parameters file of these settings (settings.to_keyed()).

A loudness target (levelride --target-lufs, --preset): target_lufs in
-70 ... 0 LUFS, or a preset ("broadcast", "podcast", "streaming", "speech";
soundkit.PRESETS lists them with their ceilings), or the settings'
target_lufs key (over a preset's target); the target_lufs argument goes over
both. The dynamics' output is measured, then one static gain and the
true-peak ceiling after it (ceiling_dbtp, else the preset's, else -1 dBTP)
bring it to the target, limiting its peaks by at most the settings'
max_limiting_db (6 dB): as the program, the gain is found in trials through
the limiter, each measured after it, and the result is the program's bit
for bit. It never rides the gain. A stream that cannot reach the target
(more limiting needed than allowed, no integrated loudness) gives a
UserWarning saying what it reached, or with strict=True a ValueError.

The true-peak ceiling (levelride --ceiling-dbtp; the settings' ceiling_dbtp
and ceiling_release_ms keys, the argument over the key): a look-ahead
limiter on the 16x oversampled peak after the processor, -30 ... 0 dBTP; its
latency comes on top of the look-ahead, as in the program's output; a
target always has it. The gain curve is the processor's, before the
static gain and the limiter.)";

// Channel order matters with six channels: an LFE anywhere but fourth would be counted, and the
// fourth channel left out in its place. The ceiling's limiter works on a 16x oversampled peak and
// this on a 4x one, so the two figures for one signal can differ slightly.
constexpr const char *kMeasure = R"(measure(x, sample_rate) -> Loudness

The loudness of x by ITU-R BS.1770-4 / EBU R128 (libebur128): integrated
loudness with its two gates, loudness range, true peak (4x oversampled) and
sample peak, as levelride --report gives them. x as for process(); channels
weighted as BS.1770 does for the first five (with six, the fourth is the
LFE and left out).)";

constexpr const char *kLoudness = R"(A stream's loudness figures (from soundkit.measure).)";
// None is not a number, so a caller has to test for it before doing arithmetic.
constexpr const char *kLoudnessIntegrated = R"(Integrated loudness, LUFS; None when the stream has none (see status).)";
// EBU R128 takes the range from 3 s blocks and the integrated figure from 400 ms ones, so a sound
// of one second can have the latter without the former.
constexpr const char *kLoudnessRange = R"(Loudness range, LU; None when no range block passes the gates.)";
// It can lie above the sample peak, since the waveform may rise higher between two samples.
constexpr const char *kLoudnessTruePeak = R"(True peak over the channels, dBTP (-inf for silence).)";
// An |x| of 0.5 is about -6.02 dBFS; silence is the logarithm of 0, hence -inf.
constexpr const char *kLoudnessSamplePeak = R"(Largest |x| over the channels, dBFS (-inf for silence).)";
// One 400 ms block is 19200 frames at 48000 frames per second.
constexpr const char *kLoudnessStatus =
    R"("measured", or why there is no integrated loudness ("silent", "shorter than one 400 ms block", ...).)";

// int() cuts the fraction off: 44100 gives 2205 frames, and 11025 gives 551 from 551.25. The
// result is longer than x by that many frames.
constexpr const char *kLagstream = R"(lagstream(x, sample_rate) -> y

Every channel delayed by 50 ms (int(sample_rate * 0.05) frames) with the
tail: the samples the program lagstream writes for a file of these samples.)";

// This speaks of the static curve alone; the 16-bit PCM conversion has its SSE2 path chosen
// separately, when it is compiled.
constexpr const char *kKernel =
    R"(kernel() -> str: the static curve's kernel in use: "avx2", "sse2" or "scalar".)";

}  // namespace doc

#endif  // SOUNDKIT_PYTHON_DOCSTRINGS_H

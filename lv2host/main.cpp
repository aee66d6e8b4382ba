// SPDX-License-Identifier: ISC
// lv2host: runs one LV2 plugin over an audio file block by block, as a host
// does, for the plugin tests and the plugin benchmark.
//
//   lv2host [options] URI IN OUT     processes IN into OUT (IN's format)
//   lv2host --ports URI              lists the ports as the bundle says
//   lv2host --about URI              name, maker, project and presets
//   lv2host --bench SECONDS URI IN   times run() over IN, held in memory
//                                    (IN "silence": 30 s of digital silence at
//                                    48 kHz, as many channels as the plugin has)
//
// The output is the input's length: the plugin's latency (read from its
// latency port after the first block) is dropped from the head and made up
// with silence fed at the end, as a host compensates it.
#include <getopt.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "host.h"
#include "keyed.h"

namespace {

// Turns the command line into one Options value, loads the plugin for the input's sample rate,
// then lists it, times it or streams a file through it. Settings reach the plugin in a fixed
// order: the preset after loading, activation next, then the queued control changes, which both
// the stream and the benchmark draw through apply_changes(). process_file() cuts its blocks at
// those changes and keeps separate counts of frames fed, still to drop and written, which is how
// latency is compensated. Errors found on the way end the process through fail(), so the code
// after a check can rely on it.
const char kUsage[] =
    "usage: lv2host [options] URI IN OUT\n"
    "       lv2host [options] --ports URI\n"
    "       lv2host [options] --about URI\n"
    "       lv2host [options] --bench SECONDS URI IN\n"
    "  --bundle DIR          load the bundle in DIR besides the installed ones\n"
    "  --block FRAMES        frames per run() (default 512)\n"
    "  --preset PRESET_URI   the preset's control values from the start (before --set)\n"
    "  --key FILE            feed FILE (the input's rate) to the side-chain inputs,\n"
    "                        padded with silence or cut to the input's length\n"
    "  --set SYMBOL=VALUE    a control input's value from the start\n"
    "  --at FRAME:SYMBOL=VALUE  the same from FRAME on (the block is cut there)\n"
    "  --no-compensate       keep the latency in the output\n"
    "  --count-allocations   count heap calls made inside run()\n"
    "  --report              print latency, its changes, the gain-reduction and level\n"
    "                        meters' readings and the allocation count on standard output\n";

// The benchmark's digital silence.
const std::string kSilence = "silence";
// Used both for the length of the silent buffer in bench() and as the plugin's rate in main(), so
// the two cannot disagree.
constexpr int kSilenceRate = 48000;
constexpr int kSilenceSeconds = 30;

// One control value due at a frame of the input, counted in frames fed to the plugin and not in
// frames written.
struct Change {
    long long frame;
    std::string symbol;
    float value;
};

// Everything the command line decides. The one field filled in later is setup.rate, which main()
// takes from the input file or from the silence constants.
struct Options {
    HostSetup setup;
    std::vector<Change> changes;  // frame 0 for --set; in frame order
    bool compensate = true;
    bool count_allocations = false;
    bool report = false;
    bool ports = false;
    bool about = false;
    std::string preset;
    std::string key_path;
    // Above 0 this selects the benchmark; 0 or less means no benchmark, and the command line then
    // needs an output file too.
    double bench_seconds = 0.0;
    std::string in_path, out_path;
};

// Ends the process with status 1. Because it never returns, callers use a handle or a parsed
// number right after their check without another branch.
[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "lv2host: %s\n", what.c_str());
    std::exit(1);
}

// A number given to an option: a plain decimal, read as the programs read
// theirs ("0x10", "inf" and "2s" are refused, not read as far as they go).
double number_of(const std::string &where, const std::string &text) {
    double v = 0.0;
    if (read_decimal(text.c_str(), &v) != DECIMAL_OK) {
        fail(where + ": '" + text + "' is not a number");
    }
    return v;
}

// The same, a whole number from 0 to 2^53.
long long whole_number_of(const std::string &where, const std::string &text) {
    const double v = number_of(where, text);
    // Above 2^53 a double can no longer hold every whole number, so a frame count could silently
    // become its neighbour. Exponents pass as long as the value is whole: "1e3" gives 1000, while
    // "1.5" is refused.
    if (!(v >= 0.0 && v <= 9007199254740992.0) || v != std::floor(v)) {
        fail(where + ": '" + text + "' is not a whole number");
    }
    return static_cast<long long>(v);
}

// Splits at the first ':' (only when timed) and then at the first '='. With timed set,
// "100:gain=2" gives frame 100, symbol "gain" and value 2; without it, "gain=2" gives the same
// change at frame 0. Whether the symbol exists is found out only when apply_changes() uses it.
Change parse_change(const std::string &text, bool timed) {
    Change c{0, "", 0.0f};
    std::string rest = text;
    if (timed) {
        const auto colon = rest.find(':');
        if (colon == std::string::npos) fail("--at " + text + ": expected FRAME:SYMBOL=VALUE");
        c.frame = whole_number_of("--at " + text, rest.substr(0, colon));
        rest = rest.substr(colon + 1);
    }
    const auto eq = rest.find('=');
    if (eq == std::string::npos) fail(text + ": expected SYMBOL=VALUE");
    c.symbol = rest.substr(0, eq);
    // Any float strtof reads, non-finite ones too: the tests feed the plugin
    // values a host might send.
    c.value = std::strtof(rest.substr(eq + 1).c_str(), nullptr);
    return c;
}

Options parse_options(int argc, char **argv) {
    // The codes start at 1000 to stay clear of the characters getopt_long() returns, 'h' for help
    // and '?' for an error.
    enum { kBundle = 1000, kBlock, kSet, kAt, kNoCompensate, kCount, kReport, kPorts, kBench, kAbout, kPreset, kKey };
    const option longs[] = {{"bundle", required_argument, nullptr, kBundle},
                            {"block", required_argument, nullptr, kBlock},
                            {"set", required_argument, nullptr, kSet},
                            {"at", required_argument, nullptr, kAt},
                            {"no-compensate", no_argument, nullptr, kNoCompensate},
                            {"count-allocations", no_argument, nullptr, kCount},
                            {"report", no_argument, nullptr, kReport},
                            {"ports", no_argument, nullptr, kPorts},
                            {"bench", required_argument, nullptr, kBench},
                            {"about", no_argument, nullptr, kAbout},
                            {"preset", required_argument, nullptr, kPreset},
                            {"key", required_argument, nullptr, kKey},
                            {"help", no_argument, nullptr, 'h'},
                            {nullptr, 0, nullptr, 0}};
    Options o;
    for (int opt; (opt = getopt_long(argc, argv, "h", longs, nullptr)) != -1;) {
        switch (opt) {
            case kBundle: o.setup.bundle = optarg; break;
            case kBlock:
                // The cap of 2^30 is applied while the number is still a long long, so the cast to
                // int cannot overflow. A block of 0 gets through here and is refused below,
                // together with a wrong argument count.
                o.setup.max_block =
                    static_cast<int>(std::min(whole_number_of("--block", optarg), 1LL << 30));
                break;
            case kSet: o.changes.push_back(parse_change(optarg, false)); break;
            case kAt: o.changes.push_back(parse_change(optarg, true)); break;
            case kNoCompensate: o.compensate = false; break;
            case kCount: o.count_allocations = true; break;
            case kReport: o.report = true; break;
            case kPorts: o.ports = true; break;
            case kBench: o.bench_seconds = number_of("--bench", optarg); break;
            case kAbout: o.about = true; break;
            case kPreset: o.preset = optarg; break;
            case kKey: o.key_path = optarg; break;
            case 'h': std::fputs(kUsage, stdout); std::exit(0);
            default: std::fputs(kUsage, stderr); std::exit(1);
        }
    }
    // Listing needs the URI alone, the benchmark one file more and processing two. The count must
    // match exactly, so a surplus argument is refused as a missing one is, and the argv reads
    // below stay in range.
    const int files = o.ports || o.about ? 0 : o.bench_seconds > 0 ? 1 : 2;
    if (argc - optind != 1 + files || o.setup.max_block < 1) {
        std::fputs(kUsage, stderr);
        std::exit(1);
    }
    o.setup.uri = argv[optind];
    if (files >= 1) o.in_path = argv[optind + 1];
    if (files >= 2) o.out_path = argv[optind + 2];
    // apply_changes() walks the list once from front to back, so it must be in frame order. The
    // sort is stable so that changes due at the same frame keep their command-line order: of two
    // --set for one symbol, the later is applied last.
    std::stable_sort(o.changes.begin(), o.changes.end(),
                     [](const Change &a, const Change &b) { return a.frame < b.frame; });
    if (o.count_allocations && !alloc_count_available())
        fail("--count-allocations is not available in this build");
    return o;
}

// The whole input as one planar buffer per channel.
struct Planar {
    // As libsndfile filled it in from the file. For the length use the channels' size, since
    // info.frames is not corrected after a short read.
    SF_INFO info{};
    std::vector<std::vector<float>> channels;
};

// Reads everything in one call and then splits it by channel. The buffers are sized by the frames
// actually read, so a file shorter than its header says gives shorter channels and no made-up
// tail.
Planar read_planar(const std::string &path) {
    Planar audio;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &audio.info);
    if (f == nullptr) fail(path + ": " + sf_strerror(nullptr));
    const int ch = audio.info.channels;
    std::vector<float> interleaved(static_cast<std::size_t>(audio.info.frames) * ch);
    const sf_count_t got = sf_readf_float(f, interleaved.data(), audio.info.frames);
    sf_close(f);
    audio.channels.assign(ch, std::vector<float>(static_cast<std::size_t>(got)));
    // Sample c of frame i sits at i * ch + c: in a stereo file, the right channel of frame 3 is
    // element 7.
    for (sf_count_t i = 0; i < got; ++i)
        for (int c = 0; c < ch; ++c) audio.channels[c][i] = interleaved[i * ch + c];
    return audio;
}

// Per-block buffers for every audio port.
struct Blocks {
    std::vector<std::vector<float>> in, out;
    std::vector<const float *> in_ptr;
    std::vector<float *> out_ptr;
    // The pointer lists hold the addresses of the buffers made just above, so these must not be
    // resized afterwards, and a copy of a Blocks would still point into the one it was copied
    // from.
    Blocks(int inputs, int outputs, int frames)
        : in(inputs, std::vector<float>(frames)), out(outputs, std::vector<float>(frames)) {
        for (auto &b : in) in_ptr.push_back(b.data());
        for (auto &b : out) out_ptr.push_back(b.data());
    }
};

// Inputs must match the file exactly, while the plugin may have more outputs than the file has
// channels; process_file() then writes only the first ones.
void check_channels(const HostPlugin &plugin, int file_channels, const std::string &path) {
    if (host_audio_inputs(plugin) != file_channels || host_audio_outputs(plugin) < file_channels)
        fail(path + ": " + std::to_string(file_channels) + " channels, the plugin has " +
             std::to_string(host_audio_inputs(plugin)) + " main inputs");
}

// Applies the changes due at or before `frame` and moves *next past them, so successive calls with
// rising frames apply each change once. On return, *next is at the first change still to come,
// which process_file() uses to size its block.
void apply_changes(HostPlugin &plugin, const std::vector<Change> &changes, std::size_t *next,
                   long long frame) {
    for (; *next < changes.size() && changes[*next].frame <= frame; ++*next) {
        if (!host_set_control(plugin, changes[*next].symbol, changes[*next].value))
            fail(changes[*next].symbol + ": no such control input");
    }
}

// Readings gathered after each block. The level maxima start at minus infinity so that the first
// real reading replaces them, and they stay there when the input is empty and no block is run.
struct StreamReport {
    float latency = 0;
    std::string latency_changes;  // "FRAME:VALUE ..." after the first block
    float max_gain_reduction = 0;
    float last_gain_reduction = 0;  // the meter after the last block
    float max_input_level = -HUGE_VALF;   // the level meters' highest readings
    float max_output_level = -HUGE_VALF;
    float last_input_level = -HUGE_VALF;  // after the last block
    float last_output_level = -HUGE_VALF;
    float max_true_peak = -HUGE_VALF;     // the true-peak meter's highest reading
};

// Feeds the whole file and then silence for the latency; writes the frames
// after the latency (all of them without compensation).
StreamReport process_file(HostPlugin &plugin, const Options &o) {
    const Planar audio = read_planar(o.in_path);
    const int ch = audio.info.channels;
    check_channels(plugin, ch, o.in_path);
    // Copying the input's info gives the output the same format, rate and channel count.
    SF_INFO out_info = audio.info;
    SNDFILE *out = sf_open(o.out_path.c_str(), SFM_WRITE, &out_info);
    if (out == nullptr) fail(o.out_path + ": " + sf_strerror(nullptr));
    // Without clipping, libsndfile may wrap a sample beyond full scale to the opposite sign when
    // it converts floats to an integer format.
    sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    const long long frames = static_cast<long long>(audio.channels.empty() ? 0 : audio.channels[0].size());
    Blocks b(ch, host_audio_outputs(plugin), o.setup.max_block);
    // The key, cut at the input's end; silence after its own end and after
    // the input's (while the latency is fed).
    Planar key;
    std::vector<std::vector<float>> key_block;
    std::vector<const float *> key_ptr;
    if (!o.key_path.empty()) {
        if (host_side_chains(plugin) == 0) fail(o.key_path + ": the plugin has no side-chain input");
        key = read_planar(o.key_path);
        if (key.info.samplerate != audio.info.samplerate)
            fail(o.key_path + ": the key's rate is not the input's");
        // The buffers are allocated once and refilled for each block, so the pointers collected
        // from them stay valid for the whole run.
        key_block.assign(static_cast<std::size_t>(key.info.channels),
                         std::vector<float>(static_cast<std::size_t>(o.setup.max_block)));
        for (const auto &channel : key_block) key_ptr.push_back(channel.data());
    }
    std::vector<float> interleaved(static_cast<std::size_t>(o.setup.max_block) * ch);
    StreamReport report;
    std::size_t next_change = 0;
    float current_latency = 0;
    // `fed` counts frames given to the plugin and `written` those sent to the file. A to_drop of
    // -1 means that the latency has not been read yet.
    long long fed = 0, to_drop = -1, written = 0;
    // Runs until the output is as long as the input, however much has been fed. With 1000 frames,
    // blocks of 512 and a latency of 100, the blocks yield 412, 512 and 76 frames; 1536 are fed,
    // the last 536 of them silence. An empty input runs no block at all.
    while (written < frames) {
        apply_changes(plugin, o.changes, &next_change, fed);
        long long n = o.setup.max_block;
        // Cuts the block so that the next change falls on a block start. With blocks of 512 and a
        // change at 700, the first block has 512 frames, the second 188, and the change is applied
        // before the third. n is at least 1, because apply_changes() has just used up everything
        // due at `fed` or earlier.
        if (next_change < o.changes.size() && o.changes[next_change].frame - fed < n)
            n = o.changes[next_change].frame - fed;
        for (int c = 0; c < ch; ++c)
            for (long long i = 0; i < n; ++i)
                b.in[c][i] = fed + i < frames ? audio.channels[c][fed + i] : 0.0f;
        if (!key_block.empty()) {
            // The smaller of the two lengths, so the key ends with the input even when its file is
            // longer. It is indexed by `fed` just as the input is, which keeps the two aligned
            // whatever the latency.
            const long long key_frames = std::min<long long>(
                frames, static_cast<long long>(key.channels[0].size()));
            for (std::size_t c = 0; c < key_block.size(); ++c)
                for (long long i = 0; i < n; ++i)
                    key_block[c][static_cast<std::size_t>(i)] =
                        fed + i < key_frames ? key.channels[c][static_cast<std::size_t>(fed + i)] : 0.0f;
            // Set anew before each run, with the same n, because the block length varies.
            host_set_side_chain(plugin, key_ptr.data(), key.info.channels, static_cast<int>(n));
        }
        host_run(plugin, b.in_ptr.data(), b.out_ptr.data(), static_cast<int>(n),
                 o.count_allocations);
        const float latency = host_latency(plugin);
        // The first block's latency alone fixes how much is dropped. Later changes are only
        // recorded, so the output's alignment does not shift in the middle of the file.
        if (to_drop < 0) {
            report.latency = current_latency = latency;
            to_drop = o.compensate ? std::lround(latency) : 0;
        } else if (latency != current_latency) {
            // `fed` has not moved on yet, so the frame noted is the start of the block after which
            // the new value was seen. A change to 240 seen after the second block of 512 is noted
            // as "512:240 ".
            report.latency_changes += std::to_string(fed) + ":" + std::to_string(std::lround(latency)) + " ";
            current_latency = latency;
        }
        report.last_gain_reduction = host_output_control(plugin, "gain_reduction_db", 0.0f);
        // std::fmax passes over a NaN, so one bad reading does not wipe out the maximum, though it
        // does show in the last reading.
        report.max_gain_reduction = std::fmax(report.max_gain_reduction, report.last_gain_reduction);
        report.last_input_level = host_output_control(plugin, "input_level_db", -HUGE_VALF);
        report.last_output_level = host_output_control(plugin, "output_level_db", -HUGE_VALF);
        report.max_input_level = std::fmax(report.max_input_level, report.last_input_level);
        report.max_output_level = std::fmax(report.max_output_level, report.last_output_level);
        report.max_true_peak = std::fmax(report.max_true_peak,
                                         host_output_control(plugin, "true_peak_db", -HUGE_VALF));
        // The part of this block that is still latency. A latency can span several blocks: 1200
        // frames in blocks of 512 drop 512, 512 and 176, and the third block is the first to write
        // anything, its remaining 336 frames.
        const long long first = to_drop < n ? to_drop : n;
        to_drop -= first;
        long long take = n - first;
        // Trims the last block so that the output does not outgrow the input.
        if (take > frames - written) take = frames - written;
        for (long long i = 0; i < take; ++i)
            for (int c = 0; c < ch; ++c) interleaved[i * ch + c] = b.out[c][first + i];
        if (take > 0 && sf_writef_float(out, interleaved.data(), take) != take)
            fail(o.out_path + ": " + sf_strerror(out));
        written += take;
        fed += n;
    }
    // Closing may still have data and the header to write, so a failure here counts as a failed
    // output.
    if (sf_close(out) != 0) fail(o.out_path + ": cannot close");
    return report;
}

// ns per frame of run() over the file held in memory, block after block,
// looping over it until `seconds` of wall time have passed (after one
// untimed pass to warm caches and branch predictors).
double bench(HostPlugin &plugin, const Options &o) {
    Planar audio;
    if (o.in_path == kSilence) {
        audio.info.channels = host_audio_inputs(plugin);
        audio.channels.assign(audio.info.channels,
                              std::vector<float>(static_cast<std::size_t>(kSilenceSeconds * kSilenceRate)));
    } else {
        audio = read_planar(o.in_path);
    }
    const int ch = audio.info.channels;
    check_channels(plugin, ch, o.in_path);
    const long long frames = static_cast<long long>(audio.channels[0].size());
    const int block = o.setup.max_block;
    Blocks b(ch, host_audio_outputs(plugin), block);
    // These point straight into the audio in memory, so no copying into block buffers is timed; of
    // `b`, only the output side is used.
    std::vector<const float *> in(ch);
    auto pass = [&] {
        // Whole blocks only: a tail shorter than a block is left out, so each run() has the same
        // length.
        for (long long at = 0; at + block <= frames; at += block) {
            for (int c = 0; c < ch; ++c) in[c] = audio.channels[c].data() + at;
            host_run(plugin, in.data(), b.out_ptr.data(), block, false);
        }
    };
    pass();
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    long long timed = 0;
    double elapsed = 0;
    // Time is checked between whole passes, so at least one is timed and the total can run past
    // the seconds asked for.
    do {
        pass();
        // Counts the frames pass() really runs, without the tail: 1440000 frames in blocks of 512
        // make 2812 blocks, or 1439744 frames.
        timed += frames / block * block;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < o.bench_seconds);
    return elapsed * 1e9 / static_cast<double>(timed);
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse_options(argc, argv);
    // The rate has to be known before host_load(), since an LV2 plugin is instantiated for one
    // sample rate. The file is opened here only for its header; the samples are read later.
    if (o.in_path == kSilence && o.bench_seconds > 0) {
        o.setup.rate = kSilenceRate;
    } else if (!o.in_path.empty()) {
        SF_INFO info{};
        SNDFILE *f = sf_open(o.in_path.c_str(), SFM_READ, &info);
        if (f == nullptr) fail(o.in_path + ": " + sf_strerror(nullptr));
        sf_close(f);
        o.setup.rate = info.samplerate;
    }
    HostPluginPtr plugin;
    try {
        plugin = host_load(o.setup);
    } catch (const std::exception &e) {
        fail(e.what());
    }
    if (o.ports) {
        for (const std::string &line : host_describe_ports(*plugin)) std::printf("%s\n", line.c_str());
        return 0;
    }
    if (o.about) {
        for (const std::string &line : host_describe_plugin(*plugin)) std::printf("%s\n", line.c_str());
        return 0;
    }
    // Applied before any queued change, so a --set for the same control comes after the preset's
    // value and replaces it.
    if (!o.preset.empty()) {
        try {
            host_apply_preset(*plugin, o.preset);
        } catch (const std::exception &e) {
            fail(e.what());
        }
    }
    // LV2 requires activate() before the first run(), and both paths below run the plugin.
    host_activate(*plugin);
    if (o.bench_seconds > 0) {
        std::size_t next = 0;
        // Applies what is due at frame 0, that is --set and --at 0. bench() applies no changes
        // itself, so the controls stay constant while it measures.
        apply_changes(*plugin, o.changes, &next, 0);
        std::printf("ns_per_frame=%.3f\n", bench(*plugin, o));
        return 0;
    }
    const StreamReport r = process_file(*plugin, o);
    if (o.report) {
        // The latency read after the first block, rounded the same way as the number of frames
        // dropped.
        std::printf("latency=%ld\n", std::lround(r.latency));
        std::printf("latency_changes=%s\n", r.latency_changes.c_str());
        std::printf("max_gain_reduction_db=%.6f\n", r.max_gain_reduction);
        std::printf("last_gain_reduction_db=%.6f\n", r.last_gain_reduction);
        std::printf("max_input_level_db=%.6f\n", r.max_input_level);
        std::printf("max_output_level_db=%.6f\n", r.max_output_level);
        std::printf("last_input_level_db=%.6f\n", r.last_input_level);
        std::printf("last_output_level_db=%.6f\n", r.last_output_level);
        std::printf("max_true_peak_db=%.6f\n", r.max_true_peak);
        std::printf("fp_environment_changes=%lld\n", host_fp_environment_changes(*plugin));
        if (o.count_allocations) std::printf("allocations=%lld\n", alloc_count_calls());
    }
    return 0;
}

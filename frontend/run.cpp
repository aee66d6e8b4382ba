// SPDX-License-Identifier: ISC
// One file's run: open, check, process, finish; its progress line and report.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <soundkit/delay.h>

#include "block_stats.h"
#include "frontend.h"
#include "frontend_internal.h"
#include "params.h"
#include "stream_loudness.h"
#include "truepeak.h"

namespace frontend {

namespace {

std::atomic<bool> g_background_io{true};  // set_background_io
thread_local int t_background_io = -1;   // set_thread_background_io

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// libsndfile's name of a major format ("WAV (Microsoft)") and its extension.
void major_format(int format, std::string *name, std::string *extension) {
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0) {
        if (name != nullptr) *name = info.name != nullptr ? info.name : "";
        if (extension != nullptr) *extension = info.extension != nullptr ? info.extension : "";
    }
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The container an extension names, as libsndfile's own extension for it
// ("" for one it does not name).
std::string container_of_extension(const std::string &extension) {
    static const struct { const char *alias, *extension; } kAliases[] = {
        {"aif", "aiff"}, {"aifc", "aiff"}, {"snd", "au"}, {"ogg", "oga"}, {"opus", "oga"},
        {"wave", "wav"}, {"bwf", "wav"}, {"mp3", "mp3"},
    };
    for (const auto &a : kAliases) {
        if (extension == a.alias) return a.extension;
    }
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (info.extension != nullptr && extension == info.extension) return extension;
    }
    return "";
}

// "out.flac" for a WAV input: written anyway (the output takes the input's
// format), but said, as a player goes by the name.
void check_extension(const std::string &output, int format, RunResult *result) {
    const std::size_t slash = output.rfind('/');
    const std::size_t dot = output.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return;
    const std::string named = container_of_extension(lower(output.substr(dot + 1)));
    std::string name, extension;
    major_format(format, &name, &extension);
    if (named.empty() || named == container_of_extension(extension)) return;
    result->warnings.push_back(output + ": warning: the file holds " + name +
                               " data (the input's format) despite its name");
}

// Integer encodings saturate at full scale; float ones keep any value.
bool clips(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
            return false;
        default:
            return true;
    }
}

// Encodings whose samples are integers: decoded, every one is finite, so
// the input has no non-finite samples to count.
bool integer_samples(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return true;
        default:
            return false;
    }
}

// The formats that go to a pipe whole: WAV with the lengths of a stream of
// unknown length and FLAC with the stream info of one (both written by the
// kit, as libsndfile writes them only where it can seek back to the
// header), and those libsndfile writes to a pipe (found by trying each).
constexpr const char *kPipeFormats =
    "WAV and WAVEX (PCM, float, u-law and A-law; with the lengths of a stream), FLAC (with the "
    "stream info of a stream), AU, IRCAM, PAF, PVF, AVR, MPC2K, Ogg, MPEG and headerless RAW";

// Whether the format is one of those: the others are refused before the
// output is created, as libsndfile writes their header before it fails.
bool goes_to_a_stream(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_FLAC:
        case SF_FORMAT_AU:
        case SF_FORMAT_IRCAM:
        case SF_FORMAT_PAF:
        case SF_FORMAT_PVF:
        case SF_FORMAT_AVR:
        case SF_FORMAT_MPC2K:
        case SF_FORMAT_OGG:
        case SF_FORMAT_MPEG:
        case SF_FORMAT_RAW:
            return true;
        default:
            return false;
    }
}

std::string pipe_refusal(int format) {
    std::string name;
    major_format(format, &name, nullptr);
    return name + " cannot be written to a pipe or a terminal (its header is written last, "
                  "which needs a file); formats that can: " + kPipeFormats;
}

bool seekable(int fd) { return lseek(fd, 0, SEEK_CUR) >= 0; }

// The input's length in frames as its header gives it, or -1 where it does
// not: a stream that cannot seek, or a header that leaves the length open
// (libsndfile then says SF_COUNT_MAX: a FLAC stream's info with total
// samples 0, as a FLAC stream written to a pipe has).
long long announced_frames(const SF_INFO &info) {
    return info.seekable && info.frames > 0 && info.frames != SF_COUNT_MAX ? info.frames : -1;
}

// A file's name in a message: "-" is said in words.
std::string shown(const std::string &name, const char *stream) {
    return name == "-" ? stream : name;
}

// The progress line: redrawn on standard error at most every
// kProgressEvery seconds, once the run has taken kProgressAfter seconds and
// looks like taking more than kProgressWorth in all.
constexpr double kProgressAfter = 0.5;
constexpr double kProgressWorth = 3.0;
constexpr double kProgressEvery = 0.25;
constexpr int kProgressCheckBlocks = 64;  // blocks between looks at the clock

struct Watch {
    Watch(Run *r, bool c, bool m, bool p, long long total)
        : run(r), clipping(c), measure(m), progress(p), total_samples(total) {}
    Run *run;
    bool clipping;
    bool finite_input = false;  // integer samples: no non-finite one to count
    bool measure;
    bool progress;
    long long total_samples;  // -1: unknown (a pipe)
    int blocks = 0;
    double last_drawn = 0.0;
    bool drawn = false;
    StreamLevels in = {}, out = {};  // the peaks and sums only with measure
    loudness::StreamLoudness loudness_in, own_loudness_out;  // with the request's flags
    loudness::StreamLoudness *loudness_out = &own_loudness_out;
    // The written run: the output's loudness and true peak are those of the
    // file, so a block that saturates the integer encoding is measured as
    // saturated (at full scale), as its peak and RMS are.
    bool measure_saturated = false;
    std::vector<double> saturated;
};

// Starts the meters the request asks for; false (the result filled) when
// one cannot be set up.
bool start_meters(Watch *w, const RunRequest &request, const SF_INFO &info) {
    if (request.loudness_out_meter != nullptr) w->loudness_out = request.loudness_out_meter;
    if ((request.loudness_in != 0 &&
         !w->loudness_in.start(info.samplerate, info.channels, request.loudness_in)) ||
        (request.loudness_out != 0 &&
         !w->loudness_out->start(info.samplerate, info.channels, request.loudness_out))) {
        w->run->result.status = Status::no_memory;
        w->run->result.file = request.input;
        w->run->result.cause = "no memory for the loudness meters";
        return false;
    }
    TPLimiter ceiling;  // its latency only: no memory
    if (request.loudness_out != 0 && request.loudness_out_ceiling_lead &&
        truepeak_init(&ceiling, info.samplerate, info.channels, TRUEPEAK_MAX_CEILING_DBTP,
                      TRUEPEAK_DEFAULT_RELEASE_MS) == TRUEPEAK_OK) {
        const double silence[64] = {0.0};
        for (int f = truepeak_latency(&ceiling); f > 0; --f) w->loudness_out->add(silence, info.channels);
    }
    return true;
}

// What a pass's watch saw, into the run's result: its counts, its levels
// (when asked for) and its loudness; one more pass made.
void take_figures(const Watch &w, bool measure, RunResult *r) {
    r->nonfinite += w.in.nonfinite;
    if (measure) {
        r->peak_in = w.in.peak;
        r->peak_out = w.out.peak;
        r->sum_squares_in = w.in.sum_squares;
        r->sum_squares_out = w.out.sum_squares;
        r->nonfinite_out = w.out.nonfinite;
    }
    r->has_loudness_in = w.loudness_in.figures(&r->loudness_in);
    r->has_loudness_out = w.loudness_out->figures(&r->loudness_out);
    ++r->passes;
}

void draw_progress(Watch *w, double now) {
    const double elapsed = now - w->run->started;
    const long long done = w->run->result.samples_in;
    if (elapsed < kProgressAfter || now - w->last_drawn < kProgressEvery) return;
    char line[160];
    if (w->total_samples > 0) {
        const double fraction = static_cast<double>(done) / static_cast<double>(w->total_samples);
        if (!w->drawn && (fraction <= 0.0 || elapsed / fraction < kProgressWorth)) return;
        const double left = fraction > 0.0 ? elapsed / fraction - elapsed : 0.0;
        std::snprintf(line, sizeof line, "%s: %s %3.0f%%  %d:%02d elapsed  %d:%02d left",
                      program_name(), w->run->result.input.c_str(), 100.0 * fraction,
                      static_cast<int>(elapsed) / 60, static_cast<int>(elapsed) % 60,
                      static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    } else {
        if (!w->drawn && elapsed < kProgressWorth) return;
        std::snprintf(line, sizeof line, "%s: %s %lld frames  %d:%02d elapsed", program_name(),
                      w->run->result.input.c_str(), done / w->run->result.channels,
                      static_cast<int>(elapsed) / 60, static_cast<int>(elapsed) % 60);
    }
    // Within one line of the terminal: a line that wraps cannot be redrawn.
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        std::strlen(line) >= size.ws_col) {
        line[size.ws_col - 1] = '\0';
    }
    std::fprintf(stderr, "\r%s\033[K", line);
    std::fflush(stderr);
    w->drawn = true;
    w->last_drawn = now;
}

// Every block's counts (and with measure its levels), in one vector pass
// over each of its input and output: this runs on the processing thread,
// beside the stage.
void watch_block(void *context, const double *in, int in_length, const double *out,
                 int out_length) {
    auto *w = static_cast<Watch *>(context);
    RunResult &r = w->run->result;
    const long long clipped_before = r.clipped;
    r.samples_in += in_length;
    r.samples_out += out_length;
    if (w->measure) {
        measure_levels(in, in_length, &w->in, out, out_length, &w->out,
                       w->clipping ? &r.clipped : nullptr);
    } else if (w->clipping && w->finite_input) {
        r.clipped += count_beyond_full_scale(out, out_length);
    } else if (w->clipping) {
        count_block(in, in_length, out, out_length, &w->in.nonfinite, &r.clipped);
    } else if (!w->finite_input) {
        w->in.nonfinite += count_nonfinite(in, in_length);
    }
    w->loudness_in.add(in, in_length);
    if (w->measure_saturated && r.clipped > clipped_before) {
        w->saturated.assign(out, out + out_length);
        for (double &v : w->saturated) v = v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
        w->loudness_out->add(w->saturated.data(), out_length);
    } else {
        w->loudness_out->add(out, out_length);
    }
    const BlockObserver &observer = w->run->request->observer;
    if (observer.observe != nullptr) observer.observe(observer.context, in, in_length, out, out_length);
    if (w->progress && ++w->blocks % kProgressCheckBlocks == 0) draw_progress(w, now_seconds());
}

// The samples the stage takes in one call for a stream in blocks of
// block_samples (0: a block): the ceiling's chain takes a block at a time
// (its buffer is a block's).
int stage_span(const RunRequest &request, int block_samples) {
    if (request.stage.span == nullptr || request.ceiling.on) return 0;
    return request.stage.span(request.stage.state, block_samples);
}

// libsndfile keeps the text of the last failed open in one place for the
// whole process, and a successful open clears it: with runs in several
// threads, one run's failure would be reported with another's words (or
// "No Error."). Every open and the reading of its text go under this lock,
// so that each failure's text is its own. A FIFO is opened without it, as
// its open waits for a writer and would hold up every other run.
std::mutex g_sndfile_open;

// libsndfile's text for an allocation of its own that failed: the run is
// then short of memory, whatever file it was opening.
bool sndfile_out_of_memory(const std::string &text) { return text == "Internal malloc () failed."; }

bool is_fifo(const std::string &name) {
    struct stat st;
    return name != "-" && stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool fail(Run *run, Status status, const std::string &file, const std::string &cause) {
    run->result.status = status;
    run->result.file = file;
    run->result.cause = cause;
    return false;
}

// Everything opened by run_begin, closed without checks.
void abandon(Run *run) {
    if (run->stage_prepared && run->request->stage.finish != nullptr) {
        run->request->stage.finish(run->request->stage.state, &run->result);
    }
    run->stage_prepared = false;
    chain_end(run);
    audio_pair_close(&run->pair);
    output_discard(&run->output);
}

// libsndfile's text for the last failed open, or the system's when the
// system refused the file.
std::string input_cause(const std::string &name) {
    if (name == "-") return standard_input_was_closed() ? std::strerror(EBADF) : sf_strerror(nullptr);
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    const bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    return directory ? std::strerror(EISDIR) : sf_strerror(nullptr);
}

}  // namespace

bool run_begin(const RunRequest &request, Run *run) {
    run->request = &request;
    run->started = now_seconds();
    RunResult &r = run->result;
    r.input = request.input;
    r.output = request.output;
    // Standard output carries the audio: no message line may go there.
    if (request.output == "-") set_stdout_is_output(true);

    AudioStatus opened;
    std::string cause;
    {
        std::unique_lock<std::mutex> lock(g_sndfile_open, std::defer_lock);
        if (!is_fifo(request.input)) lock.lock();
        opened = audio_pair_open_input(&run->pair, request.input.c_str());
        if (opened == AUDIO_INPUT_UNOPENED) cause = input_cause(request.input);
    }
    switch (opened) {
        case AUDIO_OK:
            break;
        case AUDIO_INVALID_ENCODING:
            return fail(run, Status::invalid_encoding, request.input,
                        "libsndfile reads this format but cannot write it");
        case AUDIO_NO_MEMORY:
            return fail(run, Status::no_memory, request.input, std::strerror(ENOMEM));
        default:
            if (sndfile_out_of_memory(cause)) {
                return fail(run, Status::no_memory, shown(request.input, "standard input"),
                            std::strerror(ENOMEM));
            }
            return fail(run, Status::input_unopened, shown(request.input, "standard input"), cause);
    }
    run->input_info = run->pair.sfinfo;
    r.rate = run->pair.sfinfo.samplerate;
    r.channels = run->pair.sfinfo.channels;

    // Creating the output replaces it: writing over an input would lose it.
    if (request.output != "-") {
        std::vector<std::string> inputs = request.other_inputs;
        if (request.input != "-") inputs.insert(inputs.begin(), request.input);
        for (const std::string &input : inputs) {
            if (same_file(request.output, input)) {
                abandon(run);
                return fail(run, Status::same_file, request.output, "is also the input " + input);
            }
        }
        if (refuse_output_over(request.output, false, nullptr, &r)) {
            abandon(run);
            return false;
        }
    }

    if (request.stage.prepare != nullptr) {
        run->stage_prepared = true;
        if (!request.stage.prepare(request.stage.state, run->pair.sfinfo, &r, &run->drain_samples,
                                   &run->silence)) {
            abandon(run);
            return false;
        }
    }
    if (!chain_begin(run)) {
        abandon(run);
        return false;
    }
    check_extension(request.output, run->pair.sfinfo.format, &r);

    int error = 0;
    if (!output_open(request.output, &run->output, &error)) {
        abandon(run);
        return fail(run, Status::output_unopened, shown(request.output, "standard output"),
                    std::strerror(error));
    }
    const bool stream = !seekable(run->output.fd);
    if (stream && !goes_to_a_stream(run->pair.sfinfo.format)) {
        abandon(run);
        return fail(run, Status::output_unopened, shown(request.output, "standard output"),
                    pipe_refusal(run->pair.sfinfo.format));
    }
    const bool background = t_background_io < 0 ? g_background_io.load() : t_background_io != 0;
    run->pair.caller_thread_only = background ? 0 : 1;
    AudioStatus created;
    std::string reason;
    bool system_error = false;
    {
        std::unique_lock<std::mutex> lock(g_sndfile_open, std::defer_lock);
        if (!stream) lock.lock();
        // WAV and FLAC, which libsndfile writes only where it can seek back
        // to the header, go to a stream with the lengths (WAV) or stream
        // info (FLAC) of a stream of unknown length.
        const int container = run->pair.sfinfo.format & SF_FORMAT_TYPEMASK;
        if (stream && (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX)) {
            created = audio_pair_create_wav_stream(&run->pair, run->output.fd);
        } else if (stream && container == SF_FORMAT_FLAC) {
            created = audio_pair_create_flac_stream(&run->pair, run->output.fd);
        } else if (container == SF_FORMAT_OGG && run->output.temp.empty()) {
            // Ogg written straight through (a pipe, standard output in
            // place), where its pages cannot be rewritten afterwards: they
            // get their serial number on the way out.
            created = audio_pair_create_ogg_stream(&run->pair, run->output.fd);
        } else {
            created = audio_pair_create_output(&run->pair, run->output.fd);
        }
        if (created == AUDIO_WRITE_FAILED) {
            reason = std::strerror(run->pair.write_errno != 0 ? run->pair.write_errno : EIO);
            system_error = true;
        } else if (created != AUDIO_OK) {
            reason = sf_strerror(nullptr);
            system_error = sf_error(nullptr) == SF_ERR_SYSTEM;
        }
    }
    if (created != AUDIO_OK) {
        abandon(run);
        if (created == AUDIO_NO_MEMORY || sndfile_out_of_memory(reason)) {
            return fail(run, Status::no_memory, shown(request.output, "standard output"),
                        std::strerror(ENOMEM));
        }
        if (system_error) {
            // The header's write failed (/dev/full, a closed standard
            // output): a write failure, in the system's words.
            const std::string prefix = "System error : ";  // libsndfile's words
            if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
            if (!reason.empty() && reason.back() == '.') reason.pop_back();
            return fail(run, Status::write_failed, shown(request.output, "standard output"), reason);
        }
        if (stream) {
            return fail(run, Status::output_unopened, shown(request.output, "standard output"),
                        pipe_refusal(run->pair.sfinfo.format));
        }
        // The temporary file exists and is empty: libsndfile refused the
        // format itself, before a byte of an existing output was touched.
        return fail(run, Status::invalid_encoding, request.output, reason);
    }
    return true;
}

bool run_stream(Run *run) {
    const RunRequest &request = *run->request;
    const SF_INFO &info = run->input_info;
    Watch watch{run, clips(info.format), request.measure, request.progress && isatty(STDERR_FILENO),
                announced_frames(info) > 0 ? announced_frames(info) * info.channels : -1};
    watch.measure_saturated = watch.clipping;
    watch.finite_input = integer_samples(info.format);
    if (!start_meters(&watch, request, info)) return false;
    AudioStream stream{};
    stream.state = run->chain.get();
    stream.process = chain_process;
    stream.max_block_samples = kBlockSamples;
    stream.max_span_samples = stage_span(request, audio_block_samples(info.channels, kBlockSamples));
    stream.drain_samples = run->drain_samples;
    stream.silence = run->silence;
    stream.observe = watch_block;
    stream.observer = &watch;
    int module_error = 0;
    const AudioStatus status = audio_pair_stream(&run->pair, &stream, &module_error);
    if (watch.drawn) std::fprintf(stderr, "\r\033[K");
    RunResult &r = run->result;
    take_figures(watch, request.measure, &r);
    switch (status) {
        case AUDIO_OK: {
            // The whole input was read: as long as its header says? The
            // output holds what was read, and the result says how it ended.
            const long long frames_read = r.samples_in / info.channels;
            const std::string input = shown(r.input, "standard input");
            const HeaderLength header = header_length(r.input, info);
            long long announced = announced_frames(info);
            if (header.declared_frames > announced) announced = header.declared_frames;
            using End = RunResult::InputEnd;
            if (run->pair.read_error != SF_ERR_NO_ERROR) {
                r.input_end = End::decoder_error;
                r.input_end_cause = "the decoder stopped after " + std::to_string(frames_read) +
                                    " frames: " + sf_error_number(run->pair.read_error);
            } else if (header.placeholder) {
                r.input_end = End::short_of_header;
                r.input_end_cause = "its header's length is a writer's placeholder (a file still "
                                    "being written, or never finalised); " +
                                    std::to_string(frames_read) + " frames read";
            } else if (frames_read < announced) {
                r.input_end = End::short_of_header;
                r.input_end_cause = std::to_string(frames_read) + " frames read of the " +
                                    std::to_string(announced) +
                                    " its header announces (a file cut short, or still being "
                                    "written)";
            }
            if (r.input_end != End::whole) r.warnings.push_back(input + ": warning: " + r.input_end_cause);
            return true;
        }
        case AUDIO_MODULE_FAILED:
            run->result.why = return_error_code(module_error);
            return fail(run, Status::module_failed, request.input, return_error_code(module_error));
        default:
            return fail(run, Status::write_failed, shown(request.output, "standard output"),
                        std::strerror(run->pair.write_errno != 0 ? run->pair.write_errno : EIO));
    }
}

RunResult run_end(Run *run) {
    RunResult &r = run->result;
    const SF_INFO info = run->input_info;
    if (run->stage_prepared && run->request->stage.finish != nullptr) {
        run->request->stage.finish(run->request->stage.state, &r);
    }
    run->stage_prepared = false;
    chain_end(run);
    if (r.status == Status::ok) {
        const long long pending = run->pair.out_fill % (info.channels > 0 ? info.channels : 1);
        if (audio_pair_finish(&run->pair, run->silence) != AUDIO_OK) {
            const int e = run->pair.write_errno != 0 ? run->pair.write_errno : EIO;
            fail(run, Status::write_failed, shown(r.output, "standard output"), std::strerror(e));
        } else if (audio_clear_peak_time(run->output.fd, info.format) != 0 ||
                   (!run->output.temp.empty() &&
                    audio_settle_ogg_serial(run->output.fd, info.format) != 0)) {
            fail(run, Status::write_failed, shown(r.output, "standard output"), std::strerror(errno));
        } else if (pending != 0) {
            r.samples_out += info.channels - pending;  // the frame completed with silence
        }
    }
    // Every file of the run is written whole before any of them is put in
    // place: the side outputs, then the output's close, then the side
    // outputs' renames and the output's own last. A check before that may
    // still discard them all (a trial the caller runs again, or a refusal).
    const SideOutputs &side = run->request->side_outputs;
    if (r.status == Status::ok && run->request->before_commit &&
        !run->request->before_commit(&r) && r.status == Status::ok) {
        r.discarded = true;  // (a refusal set a failure: the output goes below)
        output_discard(&run->output);
        if (side.discard != nullptr) side.discard(side.context);
    }
    const bool go_on = r.status == Status::ok && !r.discarded;
    if (go_on && side.write != nullptr) side.write(side.context, &r);
    if (go_on && r.status == Status::ok && run->output.fd >= 0 && run->output.fd != STDOUT_FILENO) {
        const int fd = run->output.fd;
        run->output.fd = -1;
        if (close(fd) != 0) {
            fail(run, Status::write_failed, shown(r.output, "standard output"), std::strerror(errno));
        }
    }
    if (go_on && r.status == Status::ok && side.commit != nullptr) side.commit(side.context, &r);
    if (go_on && r.status == Status::ok) {
        int error = 0;
        run->output.ends_run = true;
        if (!output_commit(&run->output, &error)) {
            fail(run, Status::write_failed, shown(r.output, "standard output"), std::strerror(error));
        }
    }
    if (r.status != Status::ok) {
        abandon(run);
        if (side.discard != nullptr) side.discard(side.context);
    }
    r.seconds = now_seconds() - run->started;

    if (r.status == Status::ok && !r.discarded) {
        if (r.clipped > 0) {
            r.warnings.push_back(r.output + ": warning: " + std::to_string(r.clipped) +
                                 (r.clipped == 1 ? " sample" : " samples") +
                                 " clipped at full scale");
        }
        // A NaN or an infinity reaches the detectors of a dynamics run and
        // can hold its gain down for the rest of the stream: said always,
        // as the clipping is.
        if (r.nonfinite > 0) {
            r.warnings.push_back(shown(r.input, "standard input") + ": warning: " +
                                 std::to_string(r.nonfinite) +
                                 (r.nonfinite == 1 ? " input sample is not a finite number"
                                                  : " input samples are not finite numbers") +
                                 " (NaN or infinity)");
        }
    }
    return r;
}

bool read_input_info(const std::string &input, SF_INFO *info, RunResult *result) {
    *info = SF_INFO{};
    result->input = input;
    SNDFILE *file;
    std::string cause;
    {
        std::unique_lock<std::mutex> lock(g_sndfile_open, std::defer_lock);
        if (!is_fifo(input)) lock.lock();
        file = sf_open(input.c_str(), SFM_READ, info);
        if (file == nullptr) cause = input_cause(input);
    }
    if (file == nullptr) {
        result->status = Status::input_unopened;
        result->file = shown(input, "standard input");
        result->cause = cause;
        return false;
    }
    sf_close(file);
    result->rate = info->samplerate;
    result->channels = info->channels;
    return true;
}

namespace {

bool nonempty_regular_file(const std::string &path) {
    struct stat st;
    return path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool opens_as_audio(const std::string &path) {
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return false;
    sf_close(file);
    return true;
}

}  // namespace

bool explain_audio_as_params(const std::string &params_path, const char *order,
                             RunResult *result) {
    if (result->status != Status::params_unreadable && result->status != Status::params_invalid) {
        return false;
    }
    if (!nonempty_regular_file(params_path) || !opens_as_audio(params_path)) return false;
    result->file = params_path;
    result->cause = std::string("looks like an audio file; the order is ") + order;
    return true;
}

bool looks_like_params(const std::string &path) {
    if (!nonempty_regular_file(path)) return false;
    LevelrideParams p = {};
    ParamsReport report = {};
    return params_load(path.c_str(), 44100, 2, &p, &report) == PARAMS_OK;
}

bool refuse_output_over(const std::string &output, bool audio_too, const char *order,
                        RunResult *result) {
    const char *kind = nullptr;
    if (looks_like_params(output)) {
        kind = "a parameters file";
    } else if (audio_too && nonempty_regular_file(output) && opens_as_audio(output)) {
        kind = "an audio file";
    } else {
        return false;
    }
    result->status = Status::output_unopened;
    result->file = output;
    result->cause = std::string("looks like ") + kind + ": not written over";
    if (order != nullptr) result->cause += std::string("; the order is ") + order;
    return true;
}

void set_background_io(bool on) { g_background_io = on; }

void set_thread_background_io(int on) { t_background_io = on; }

RunResult run_file(const RunRequest &request) {
    Run run;
    try {
        if (run_begin(request, &run)) run_stream(&run);
        return run_end(&run);
    } catch (const std::bad_alloc &) {
        // Out of memory on the way (a string, a vector): nothing of the run
        // is left behind, and the caller gets the failure as a result.
        restore_memory_reserve();
        abandon(&run);
        if (request.side_outputs.discard != nullptr) request.side_outputs.discard(request.side_outputs.context);
        run.result.status = Status::no_memory;
        run.result.file = request.input;
        run.result.cause = std::strerror(ENOMEM);
        return run.result;
    }
}

RunResult run_analysis(const RunRequest &request) {
    Run run;
    run.request = &request;
    run.started = now_seconds();
    RunResult &r = run.result;
    r.input = request.input;
    r.output = request.output;
    if (request.input == "-") {
        fail(&run, Status::input_unopened, "standard input",
             "an analysis pass needs an input it can read again");
        return r;
    }
    switch (audio_pair_open_input(&run.pair, request.input.c_str())) {
        case AUDIO_OK:
            break;
        case AUDIO_INVALID_ENCODING:
            fail(&run, Status::invalid_encoding, request.input,
                 "libsndfile reads this format but cannot write it");
            return r;
        case AUDIO_NO_MEMORY:
            fail(&run, Status::no_memory, request.input, std::strerror(ENOMEM));
            return r;
        default:
            fail(&run, Status::input_unopened, request.input, input_cause(request.input));
            return r;
    }
    run.input_info = run.pair.sfinfo;
    r.rate = run.pair.sfinfo.samplerate;
    r.channels = run.pair.sfinfo.channels;
    if (request.stage.prepare != nullptr) {
        run.stage_prepared = true;
        if (!request.stage.prepare(request.stage.state, run.pair.sfinfo, &r, &run.drain_samples,
                                   &run.silence)) {
            abandon(&run);
            return r;
        }
    }
    if (!chain_begin(&run)) {
        abandon(&run);
        return r;
    }
    const SF_INFO &info = run.input_info;
    Watch watch{&run, clips(info.format), request.measure, false, -1};
    if (!start_meters(&watch, request, info)) {
        abandon(&run);
        return r;
    }
    void *chain = run.chain.get();
    const int channels = info.channels;
    const int block_samples = audio_block_samples(channels, kBlockSamples);
    // Spans as run_stream has them: views end where the batches do, so the
    // blocks the watch sees are the same.
    const int span = stage_span(request, block_samples);
    const int most = span > block_samples ? span : block_samples;
    std::vector<double> out(static_cast<size_t>(most));
    int module_error = 0;
    bool ok = true;
    for (;;) {
        const double *in = nullptr;
        const int length = audio_read_view(&run.pair, most, &in);
        if (length == 0) break;
        const int produced = chain_process(chain, in, length, out.data(), &module_error);
        if (produced < 0) {
            ok = false;
            break;
        }
        audio_observe_blocks(watch_block, &watch, in, length, out.data(), produced, block_samples);
    }
    if (ok) {
        std::vector<double> silence(static_cast<size_t>(block_samples), run.silence);
        for (long long left = run.drain_samples; left > 0;) {
            const int length = left < block_samples ? static_cast<int>(left) : block_samples;
            const int produced =
                chain_process(chain, silence.data(), length, out.data(), &module_error);
            if (produced < 0) {
                ok = false;
                break;
            }
            watch_block(&watch, nullptr, 0, out.data(), produced);
            left -= length;
        }
    }
    take_figures(watch, request.measure, &r);
    if (!ok) {
        r.why = return_error_code(module_error);
        fail(&run, Status::module_failed, request.input, r.why);
    }
    if (run.stage_prepared && request.stage.finish != nullptr) {
        request.stage.finish(request.stage.state, &r);
    }
    run.stage_prepared = false;
    chain_end(&run);
    audio_pair_close(&run.pair);
    r.seconds = now_seconds() - run.started;
    return r;
}

std::string fixed_text(const RunResult &r) {
    switch (r.status) {
        case Status::ok:
        case Status::listing_failed:
        case Status::target_missed:
            return "";
        case Status::input_unopened:
            return "Error: Could not open input file";
        case Status::invalid_encoding:
            return "Invalid encoding";
        case Status::same_file:
            return "Error: Input and output are the same file";
        case Status::params_unopened:
            return "Error: Could not open parameters file";
        case Status::params_unreadable:
            return "Error: Could not read parameters file";
        case Status::params_invalid:
            return "Error: Invalid parameters: " + r.why;
        case Status::output_unopened:
            return "Error: Could not open output file";
        case Status::write_failed:
            return "Error: Could not write output file";
        case Status::no_memory:
            return "Error: Not enough memory";
        case Status::module_failed:
            return "Error: " + r.why;
    }
    return "";
}

namespace {

std::string dbfs(double amplitude) {
    if (!(amplitude > 0.0)) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dBFS", 20.0 * std::log10(amplitude));
    return text;
}

double rms(double sum_squares, long long samples) {
    return samples > 0 ? std::sqrt(sum_squares / static_cast<double>(samples)) : 0.0;
}

std::string decibels(double value, const char *unit) {
    char text[48];
    if (std::isinf(value) && value < 0) {
        std::snprintf(text, sizeof text, "-inf %s", unit);
    } else {
        std::snprintf(text, sizeof text, "%.2f %s", value, unit);
    }
    return text;
}

// A stream's integrated loudness, or why it has none.
std::string lufs_text(bool has, const LoudnessFigures &f) {
    if (!has) return "not measured";
    if (f.status != LOUDNESS_MEASURED) return std::string("none (") + loudness_status_text(f.status) + ")";
    return decibels(f.integrated_lufs, "LUFS");
}

std::string range_text(bool has, const LoudnessFigures &f) {
    return has && f.has_range ? decibels(f.range_lu, "LU") : "none";
}

std::string true_peak_text(bool has, const LoudnessFigures &f) {
    return has && f.has_true_peak ? decibels(loudness_db(f.true_peak), "dBTP") : "none";
}

}  // namespace

void print_report(const RunResult &r) {
    const int channels = r.channels > 0 ? r.channels : 1;
    const double rate = r.rate > 0 ? r.rate : 1;
    std::fprintf(stderr, "%s: report: %s -> %s\n", program_name(), r.input.c_str(), r.output.c_str());
    std::fprintf(stderr, "  %d Hz, %d channel%s; %lld frames in, %lld out; %.3f s\n", r.rate,
                 r.channels, r.channels == 1 ? "" : "s", r.samples_in / channels,
                 r.samples_out / channels, r.seconds);
    std::fprintf(stderr, "  peak in %s, out %s\n", dbfs(r.peak_in).c_str(), dbfs(r.peak_out).c_str());
    std::fprintf(stderr, "  RMS  in %s, out %s\n",
                 dbfs(rms(r.sum_squares_in, r.samples_in - r.nonfinite)).c_str(),
                 dbfs(rms(r.sum_squares_out, r.samples_out - r.nonfinite_out)).c_str());
    if (r.has_gain) {
        const auto reduction_at = [&](double gain, long long at) {
            const long long frame = at / channels;
            // A gain of 0 (a gate closed on digital silence) is no number of
            // dB: said in words, not as "inf dB".
            if (gain > 0.0) {
                const double db = -20.0 * std::log10(gain);
                std::fprintf(stderr, "%.2f dB", db > 0.0 ? db : 0.0);
            } else {
                std::fprintf(stderr, "complete (a gain of 0)");
            }
            std::fprintf(stderr, " at %.3f s (frame %lld)", static_cast<double>(frame) / rate, frame);
        };
        if (r.above_gate) {
            std::fprintf(stderr, "  largest gain reduction ");
            reduction_at(r.min_gain, r.min_gain_at);
            std::fprintf(stderr, "\n");
        } else {
            std::fprintf(stderr, "  largest gain reduction none: the signal never rose above the "
                                 "gate threshold\n");
        }
        if (r.below_gate) {
            std::fprintf(stderr, "  noise gate (signal below its threshold): largest gain reduction ");
            reduction_at(r.gate_min_gain, r.gate_min_gain_at);
            std::fprintf(stderr, "\n");
        }
        long long total = 0;
        for (const long long n : r.gain_computations) total += n;
        static const char *const kRegions[] = {"no level (NaN)", "limiter", "compressor",
                                               "linear", "expander", "noise gate"};
        std::fprintf(stderr, "  gain computations (%lld):", total);
        for (int i = 1; i <= 6; ++i) {
            const int region = i % 6;  // the NaN count last
            if (region == 0 && r.gain_computations[0] == 0) continue;
            const double share = total > 0 ? 100.0 * r.gain_computations[region] / total : 0.0;
            std::fprintf(stderr, "%s %s %.1f %%", i == 1 ? "" : ",", kRegions[region], share);
        }
        std::fprintf(stderr, "\n");
    }
    if (r.has_loudness_in || r.has_loudness_out) {
        std::fprintf(stderr, "  loudness in %s, out %s\n",
                     lufs_text(r.has_loudness_in, r.loudness_in).c_str(),
                     lufs_text(r.has_loudness_out, r.loudness_out).c_str());
        std::fprintf(stderr, "  loudness range in %s, out %s\n",
                     range_text(r.has_loudness_in, r.loudness_in).c_str(),
                     range_text(r.has_loudness_out, r.loudness_out).c_str());
        std::fprintf(stderr, "  true peak in %s, out %s\n",
                     true_peak_text(r.has_loudness_in, r.loudness_in).c_str(),
                     true_peak_text(r.has_loudness_out, r.loudness_out).c_str());
    }
    if (r.has_target) {
        std::fprintf(stderr, "  target %s: static gain %+.2f dB, %s (%d passes)\n",
                     decibels(r.target_lufs, "LUFS").c_str(), r.target_gain_db,
                     r.target_met ? "met" : "not met", r.passes);
    }
    if (r.has_ceiling) {
        std::fprintf(stderr, "  ceiling %s: largest reduction %.2f dB, latency %d frames",
                     decibels(r.ceiling_dbtp, "dBTP").c_str(), r.ceiling_reduction_db + 0.0,
                     r.ceiling_latency_frames);
        if (r.has_ceiling_peak) {
            const double peak = loudness_db(r.ceiling_peak);
            if (std::isfinite(peak)) {
                std::fprintf(stderr, ", output true peak %.2f dBTP (16x)", peak + 0.0);
            } else {
                std::fprintf(stderr, ", output true peak -inf dBTP (16x)");
            }
        }
        std::fprintf(stderr, "\n");
    }
    std::fprintf(stderr, "  clipped samples %lld, non-finite input samples %lld\n", r.clipped,
                 r.nonfinite);
}

bool check_listing(RunResult *result) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    result->status = Status::listing_failed;
    result->file = "standard output";
    result->cause = std::strerror(errno != 0 ? errno : EIO);
    return false;
}

int report_result(const CommandLine &command_line, const RunResult &result) {
    for (const std::string &warning : result.warnings) say("", warning);
    if (result.status != Status::ok) {
        const std::string text = fixed_text(result);
        if (!text.empty()) fixed_line(text);
        if (!result.cause.empty()) say(result.file, result.cause);
        return 1;
    }
    if (command_line.report) print_report(result);
    return 0;
}

}  // namespace frontend

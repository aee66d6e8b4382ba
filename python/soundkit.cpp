// SPDX-License-Identifier: ISC
// The Python module soundkit: the dynamics processor and the delay line on
// numpy arrays of shape (frames, channels), with the programs' settings,
// checks and whole-array runs. Every block goes through the allocation-free
// cores (dynamics_process, delay_process), written straight into the
// array that is returned, with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <soundkit/delay.h>
#include <soundkit/dynamics.h>

#include "keyed.h"
#include "loudness.h"
#include "params.h"
#include "target.h"
#include "truepeak.h"

namespace py = pybind11;

namespace {

// The programs' own constants: lagstream's lag, and the limit of a line.
constexpr double kLagSeconds = 0.05;
constexpr long long kMaxLineSamples = 1LL << 27;
// The cores take an int length: longer arrays go through in pieces of at
// most this many samples (cut to whole frames).
constexpr long long kPieceSamples = 1LL << 24;
// With the gain: samples a call takes, whose gains are buffered.
constexpr long long kGainPieceSamples = 1LL << 16;

const char *const kFifteenNames[15] = {"D",  "SRR", "AT", "RT", "TAV", "NT", "ET", "CT",
                                       "LT", "NR",  "ER", "CR", "LR",  "GF", "hyst"};

[[noreturn]] void invalid(const ParamsReport &report) {
    throw py::value_error(std::string("Invalid parameters: ") + report.why);
}

std::string shape_text(const py::array &x) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < x.ndim(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(x.shape(i));
    }
    if (x.ndim() == 1) s += ",";
    return s + ")";
}

// ---------------------------------------------------------------- Settings

struct Settings {
    bool keyed = true;
    KeyedParams values = {};     // keyed: every key
    LevelrideParams fifteen = {}; // fifteen numbers: as given

    // The fifteen parameters for a stream, checked as the programs check them.
    LevelrideParams for_stream(int rate, int channels) const {
        if (rate < 1 || channels < 1) {
            throw py::value_error("a stream needs a sample rate and a channel count of at least "
                                  "1, not " + std::to_string(rate) + " Hz with " +
                                  std::to_string(channels) + " channels");
        }
        ParamsReport report = {};
        if (!keyed) {
            if (params_check_fifteen(&fifteen, rate, channels, &report) != PARAMS_OK) {
                invalid(report);
            }
            return fifteen;
        }
        LevelrideParams p = {};
        if (params_check_keyed(&values, rate, channels, &p, &report) != PARAMS_OK) invalid(report);
        return p;
    }
};

// A key's value from Python: a real number (not a bool, not a string).
double key_value(const std::string &key, const py::handle &value) {
    if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::float_>(value) ||
                                              py::isinstance<py::int_>(value) ||
                                              py::hasattr(value, "__float__"))) {
        throw py::type_error(key + " takes a number, not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    }
    return value.cast<double>();
}

// Sets keys given by name through the keyed file's own parser, so that an
// unknown key or a value that is not a finite number gets the file's message.
void set_keys(const py::kwargs &keys, KeyedParams *values) {
    std::string text;
    for (const auto &item : keys) {
        const std::string key = py::str(item.first);
        if (key == "stereo_link" && py::isinstance<py::str>(item.second)) {
            // The one key whose value is a word (linked or dual).
            text += key + " = " + std::string(py::str(item.second)) + "\n";
            continue;
        }
        const double v = key_value(key, item.second);
        text += key + " = " + std::string(py::str(py::float_(v))) + "\n";
    }
    char error[512];
    if (keyed_parse(text.data(), text.size(), values, nullptr, error, sizeof error) != 0) {
        // "line 2, attack_ms: ..." names a line of a file; here there is none.
        std::string message = error;
        if (message.rfind("line ", 0) == 0) {
            const std::size_t end = message.find_first_of(",:");
            if (end != std::string::npos) message = message.substr(end + 2);
        }
        throw py::value_error(message);
    }
    ParamsReport report = {};
    if (params_check_keyed(values, 0, 0, nullptr, &report) != PARAMS_OK) invalid(report);
}

// Each channel its own processor is the programs' way (levelride splits the
// channels); the module's processors follow one linked detector, so a dual
// setting is refused instead of being run linked.
void refuse_dual(const KeyedParams &values) {
    if (values.stereo_link == STEREO_DUAL) {
        throw py::value_error("Invalid parameters: stereo_link = dual is not taken by the module: "
                              "process each channel as a mono array instead");
    }
}

Settings make_settings(const py::kwargs &keys) {
    Settings s;
    keyed_defaults(&s.values);
    set_keys(keys, &s.values);
    refuse_dual(s.values);
    return s;
}

Settings load_settings(const std::string &path) {
    ParamsSettings loaded = {};
    ParamsReport report = {};
    switch (params_load_settings(path.c_str(), &loaded, &report)) {
        case PARAMS_OK:
            break;
        case PARAMS_UNOPENED: {
            // "path: No such file or directory": an OSError, as open() gives.
            py::object error = py::module_::import("builtins").attr("OSError");
            PyErr_SetString(error.ptr(), report.detail);
            throw py::error_already_set();
        }
        case PARAMS_UNREADABLE:
            throw py::value_error(std::string("Could not read parameters file: ") + report.detail);
        default:
            throw py::value_error(std::string("Invalid parameters: ") + report.why + " (" +
                                  report.detail + ")");
    }
    Settings s;
    s.keyed = loaded.keyed != 0;
    s.values = loaded.settings;
    s.fifteen = loaded.fifteen;
    if (s.keyed) refuse_dual(s.values);
    return s;
}

Settings settings_from_fifteen(const std::vector<double> &v) {
    if (v.size() != 15) {
        throw py::value_error(std::to_string(v.size()) + " values, 15 needed");
    }
    if (!(v[1] >= 1.0 && v[1] <= 2147483647.0 && v[1] == std::floor(v[1]))) {
        throw py::value_error("Invalid parameters: SRR must be a whole number of at least 1");
    }
    Settings s;
    s.keyed = false;
    LevelrideParams &p = s.fifteen;
    p = {v[0], static_cast<int>(v[1]), v[2], v[3], v[4], v[5], v[6], v[7],
         v[8], v[9], v[10], v[11], v[12], v[13], v[14]};
    for (double x : v) {
        if (!std::isfinite(x)) throw py::value_error("the fifteen values must be finite numbers");
    }
    ParamsReport report = {};
    if (params_check_fifteen(&p, 0, 0, &report) != PARAMS_OK) invalid(report);
    return s;
}

py::tuple fifteen_tuple(const LevelrideParams &p) {
    return py::make_tuple(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr,
                          p.lr, p.gf, p.h);
}

std::string to_keyed(const Settings &s, py::object rate, py::object channels) {
    char text[2048];
    if (s.keyed) {
        params_format_keyed(&s.values, text, sizeof text);
        return text;
    }
    if (rate.is_none() || channels.is_none()) {
        throw py::value_error(
            "these settings are fifteen numbers in the units of one stream; their keyed form "
            "needs that stream: to_keyed(sample_rate, channels)");
    }
    const int r = rate.cast<int>();
    const int c = channels.cast<int>();
    s.for_stream(r, c);  // checked for that stream
    KeyedParams keyed = {};
    const unsigned inexact = keyed_from_params(&s.fifteen, r, c, &keyed);
    std::string out;
    LevelrideParams nearest = {};
    keyed_convert(&keyed, r, c, &nearest);
    const double wanted[15] = {s.fifteen.d,  static_cast<double>(s.fifteen.srr), s.fifteen.at,
                               s.fifteen.rt, s.fifteen.tav, s.fifteen.nt, s.fifteen.et,
                               s.fifteen.ct, s.fifteen.lt, s.fifteen.nr, s.fifteen.er,
                               s.fifteen.cr, s.fifteen.lr, s.fifteen.gf, s.fifteen.h};
    const double got[15] = {nearest.d,  static_cast<double>(nearest.srr), nearest.at, nearest.rt,
                            nearest.tav, nearest.nt, nearest.et, nearest.ct, nearest.lt,
                            nearest.nr, nearest.er, nearest.cr, nearest.lr, nearest.gf,
                            nearest.h};
    // Whole numbers as integers ("481", not "481.0"), others as Python writes them.
    auto shown = [](double v) {
        if (v == std::floor(v) && std::fabs(v) < 1e17) return std::to_string(static_cast<long long>(v));
        return std::string(py::str(py::float_(v)));
    };
    for (int key = 0; key < KEY_COUNT; ++key) {
        if (inexact & (1u << key)) {
            const std::string name = kFifteenNames[key];
            out += "# no keyed setting gives " + name + " = " + shown(wanted[key]) +
                   " exactly; the nearest gives " + name + " = " + shown(got[key]) + "\n";
        }
    }
    params_format_keyed(&keyed, text, sizeof text);
    return out + text;
}

std::string settings_repr(const Settings &s) {
    std::string out = "soundkit.Settings(";
    if (!s.keyed) {
        const py::tuple t = fifteen_tuple(s.fifteen);
        return "soundkit.Settings.from_fifteen(" + std::string(py::repr(t)) + ")";
    }
    for (int key = 0; key < KEY_COUNT; ++key) {
        if (key > 0) out += ", ";
        out += std::string(keyed_keys[key].name) + "=" +
               std::string(py::repr(py::float_(s.values.value[key])));
    }
    for (int key = 0; key < STAGE_KEY_COUNT; ++key) {
        if (s.values.stage_given & (1u << key)) {
            out += ", " + std::string(keyed_stage_keys[key].name) + "=" +
                   std::string(py::repr(py::float_(s.values.stage[key])));
        }
    }
    return out + ")";
}

// ------------------------------------------------------------- the arrays

// A block from Python as the interleaved stream: its frames, its dtype and
// a pointer to C-contiguous doubles (the array's own memory for C-contiguous
// float64, else a converted copy that `copy` holds).
struct Block {
    py::array array;
    bool is_float32 = false;
    bool mono_1d = false;
    long long frames = 0;
    const double *samples = nullptr;
    py::object copy;  // the converted copy, when there is one
};

Block take_block(const py::handle &x_in, int channels, const char *what) {
    Block b;
    if (!py::isinstance<py::array>(x_in)) {
        throw py::type_error(std::string(what) + " takes a numpy array of float32 or float64");
    }
    b.array = py::reinterpret_borrow<py::array>(x_in);
    const py::dtype dt = b.array.dtype();
    if (dt.is(py::dtype::of<float>())) {
        b.is_float32 = true;
    } else if (!dt.is(py::dtype::of<double>())) {
        throw py::type_error(std::string(what) + " takes float32 or float64 samples, not " +
                             std::string(py::str(static_cast<const py::handle &>(dt))) +
                             " (convert integer samples to floats in -1 ... 1 first)");
    }
    const std::string expected = "(frames, " + std::to_string(channels) + ")";
    if (b.array.ndim() == 1) {
        if (channels != 1) {
            throw py::value_error(std::string(what) + ": an array of shape " +
                                  shape_text(b.array) + " is mono; this one has " +
                                  std::to_string(channels) + " channels: shape " + expected);
        }
        b.mono_1d = true;
    } else if (b.array.ndim() != 2) {
        throw py::value_error(std::string(what) + ": an array of shape " + shape_text(b.array) +
                              " is not audio; shape " + expected + " expected" +
                              (channels == 1 ? " (or (frames,))" : ""));
    } else if (b.array.shape(1) != channels) {
        std::string hint;
        if (b.array.shape(0) == channels) hint = " (channels first? pass x.T)";
        throw py::value_error(std::string(what) + ": an array of shape " + shape_text(b.array) +
                              " has " + std::to_string(b.array.shape(1)) +
                              " channels; this one has " + std::to_string(channels) +
                              ": shape " + expected + hint);
    }
    b.frames = b.array.shape(0);
    const bool contiguous = (b.array.flags() & py::array::c_style) != 0;
    if (!b.is_float32 && contiguous) {
        b.samples = static_cast<const double *>(b.array.data());
        return b;
    }
    // float32, or a view with strides: converted to the stream's doubles.
    py::array_t<double, py::array::c_style | py::array::forcecast> doubles(b.array);
    b.samples = doubles.data();
    b.copy = std::move(doubles);
    return b;
}

// The result array, shaped as the input was (1-D mono stays 1-D).
py::array make_output(bool mono_1d, bool as_float32, long long frames, int channels) {
    std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(frames)};
    if (!mono_1d) shape.push_back(channels);
    if (as_float32) return py::array_t<float>(shape);
    return py::array_t<double>(shape);
}

// `n` doubles of the stream as float32, rounded to nearest as libsndfile
// writes a float file.
void store_float32(const double *stream, long long n, float *out) {
    for (long long i = 0; i < n; ++i) out[i] = static_cast<float>(stream[i]);
}

// One stream at a time: a second thread that calls while the first is
// inside is refused instead of sharing the record.
class Busy {
public:
    explicit Busy(std::mutex &m) : lock_(m, std::try_to_lock) {
        if (!lock_.owns_lock()) {
            throw std::runtime_error("this processor is in use by another thread: one stream, "
                                     "one thread at a time (make one per thread)");
        }
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// --------------------------------------------------------------- Dynamics

class Dynamics {
public:
    Dynamics(const Settings &settings, int rate, int channels)
        : settings_(settings), rate_(rate), channels_(channels),
          params_(settings.for_stream(rate, channels)) {
        start();
    }
    ~Dynamics() { dynamics_release(&var_); }
    Dynamics(const Dynamics &) = delete;
    Dynamics &operator=(const Dynamics &) = delete;

    py::object process(const py::handle &x, bool gain) {
        Busy busy(mutex_);
        Block b = take_block(x, channels_, "process");
        last_float32_ = b.is_float32;
        last_mono_1d_ = b.mono_1d;
        return run(b.samples, b.frames, b.mono_1d, b.is_float32, gain);
    }

    py::object flush(bool gain) {
        Busy busy(mutex_);
        // The drain of the programs: floor(D) samples of silence through the
        // processor, the last frame completed with silence.
        const long long tail = drain_samples();
        const long long frames = (tail + channels_ - 1) / channels_;
        std::vector<double> silence(static_cast<std::size_t>(frames * channels_), silence_value());
        py::object result =
            run_samples(silence.data(), tail, frames, last_mono_1d_, last_float32_, gain);
        restart();
        return result;
    }

    void reset() {
        Busy busy(mutex_);
        restart();
    }

    long long latency() const { return (drain_samples() + channels_ - 1) / channels_; }
    long long latency_samples() const { return drain_samples(); }
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    const Settings &settings() const { return settings_; }
    py::tuple fifteen() const { return fifteen_tuple(params_); }

private:
    long long drain_samples() const {
        return params_.d >= 1.0 ? static_cast<long long>(std::floor(params_.d)) : 0;
    }
    double silence_value() const { return (var_.extr.max + var_.extr.min) / 2.0; }

    void start() {
        int err = 0;
        const LevelrideParams &p = params_;
        dynamics_init(p.d, p.srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr,
                      p.lr, p.gf, p.h, &err, &var_);
        if (dynamics_prepare(&var_) != 0) throw std::bad_alloc();
    }
    void restart() {
        dynamics_release(&var_);
        start();
    }

    py::object run(const double *samples, long long frames, bool mono_1d, bool as_float32,
                   bool gain) {
        return run_samples(samples, frames * channels_, frames, mono_1d, as_float32, gain);
    }

    // `n` samples of the stream (frames * channels, or a drain's floor(D))
    // into an array of `frames` frames; samples past n (a drain's partial
    // frame) are silence.
    py::object run_samples(const double *samples, long long n, long long frames, bool mono_1d,
                           bool as_float32, bool want_gain) {
        py::array out = make_output(mono_1d, as_float32, frames, channels_);
        py::array_t<double> gain_db;
        if (want_gain) gain_db = py::array_t<double>(static_cast<py::ssize_t>(frames));
        double *gain_out = want_gain ? gain_db.mutable_data() : nullptr;
        std::vector<double> converted;  // float32 results pass through doubles
        if (as_float32) converted.resize(static_cast<std::size_t>(frames * channels_));
        double *dst = as_float32 ? converted.data() : static_cast<double *>(out.mutable_data());
        float *dst32 = as_float32 ? static_cast<float *>(out.mutable_data()) : nullptr;
        bool failed = false;
        {
            py::gil_scoped_release release;
            failed = !(want_gain ? run_with_gain(samples, n, dst, gain_out)
                                 : run_plain(samples, n, dst));
            for (long long i = n; i < frames * channels_; ++i) dst[i] = silence_value();
            if (as_float32) store_float32(dst, frames * channels_, dst32);
        }
        if (failed) throw std::runtime_error("the dynamics processor refused the block");
        if (want_gain) return py::make_tuple(out, gain_db);
        return std::move(out);
    }

    bool run_plain(const double *in, long long n, double *out) {
        const long long piece = kPieceSamples - kPieceSamples % channels_;
        for (long long done = 0; done < n;) {
            const int length = static_cast<int>(std::min(piece, n - done));
            if (dynamics_process(in + done, length, &var_, out + done) != length) return false;
            done += length;
        }
        return true;
    }

    // With the smoothed gain after every sample, in pieces of whole frames
    // short enough for the gain's buffer (the results do not depend on how
    // the stream is cut); a frame's gain is the one after its last sample (a
    // last, partial frame's after the last sample it has).
    bool run_with_gain(const double *in, long long n, double *out, double *gain_db) {
        const long long piece = kGainPieceSamples - kGainPieceSamples % channels_;
        std::vector<double> gain(static_cast<std::size_t>(std::min(piece, n)));
        long long frame = 0;
        double g_before = 1.0, db_before = 0.0;  // a steady gain's logarithm taken once
        for (long long done = 0; done < n;) {
            const int length = static_cast<int>(std::min(piece, n - done));
            if (dynamics_process_gain(in + done, length, &var_, out + done, gain.data()) !=
                length) {
                return false;
            }
            for (int last = channels_ - 1; last < length + channels_ - 1; last += channels_) {
                const double g = gain[std::min(last, length - 1)];
                if (g != g_before) {
                    g_before = g;
                    db_before = 20.0 * std::log10(g);
                }
                gain_db[frame++] = db_before;
            }
            done += length;
        }
        return true;
    }

    Settings settings_;
    int rate_;
    int channels_;
    LevelrideParams params_;
    DRCvar var_ = {};
    bool last_float32_ = false;  // flush() answers in the layout of the last block
    bool last_mono_1d_ = false;
    std::mutex mutex_;
};

// ------------------------------------------------------------------ Delay

class Delay {
public:
    Delay(long long delay_frames, int channels) : frames_(delay_frames), channels_(channels) {
        if (channels < 1) throw py::value_error("channels must be at least 1");
        if (delay_frames < 0) throw py::value_error("delay_frames must be 0 or more");
        if (delay_frames * channels > kMaxLineSamples) {
            throw py::value_error("a delay of " + std::to_string(delay_frames * channels) +
                                  " samples is beyond the limit of " +
                                  std::to_string(kMaxLineSamples) +
                                  " samples (1 GiB of doubles)");
        }
        samples_ = static_cast<double>(delay_frames * channels);
        start();
    }
    ~Delay() { delay_release(&line_); }
    Delay(const Delay &) = delete;
    Delay &operator=(const Delay &) = delete;

    py::array process(const py::handle &x) {
        Busy busy(mutex_);
        Block b = take_block(x, channels_, "process");
        last_float32_ = b.is_float32;
        last_mono_1d_ = b.mono_1d;
        return run(b.samples, b.frames * channels_, b.frames, b.mono_1d, b.is_float32);
    }

    py::array flush() {
        Busy busy(mutex_);
        std::vector<double> silence(static_cast<std::size_t>(frames_ * channels_), 0.0);
        py::array out =
            run(silence.data(), frames_ * channels_, frames_, last_mono_1d_, last_float32_);
        restart();
        return out;
    }

    void reset() {
        Busy busy(mutex_);
        restart();
    }

    long long latency() const { return frames_; }
    int channels() const { return channels_; }

private:
    void start() {
        if (delay_prepare(&line_, samples_, kRange) != 0) throw std::bad_alloc();
    }
    void restart() {
        delay_release(&line_);
        start();
    }

    py::array run(const double *in, long long n, long long frames, bool mono_1d, bool as_float32) {
        py::array out = make_output(mono_1d, as_float32, frames, channels_);
        std::vector<double> converted;
        if (as_float32) converted.resize(static_cast<std::size_t>(n));
        double *dst = as_float32 ? converted.data() : static_cast<double *>(out.mutable_data());
        float *dst32 = as_float32 ? static_cast<float *>(out.mutable_data()) : nullptr;
        bool failed = false;
        {
            py::gil_scoped_release release;
            const long long piece = kPieceSamples - kPieceSamples % channels_;
            for (long long done = 0; done < n && !failed;) {
                const int length = static_cast<int>(std::min(piece, n - done));
                failed = delay_process(in + done, length, samples_, &line_, dst + done) != length;
                done += length;
            }
            if (as_float32 && !failed) store_float32(dst, n, dst32);
        }
        if (failed) throw std::runtime_error("the delay line refused the block");
        return out;
    }

    static constexpr minmax kRange = {1.0, -1.0};  // silence 0.0
    long long frames_;
    int channels_;
    double samples_ = 0.0;
    DelayBuffer line_ = {};
    bool last_float32_ = false;  // flush() answers in the layout of the last block
    bool last_mono_1d_ = false;
    std::mutex mutex_;
};

// As many channels as an audio file can hold (libsndfile's limit): a whole
// array with more is refused, not run as that many channels, so that a
// channels-first array of audio, (channels, frames), cannot pass for frames
// of a very wide stream.
constexpr py::ssize_t kMaxArrayChannels = 1024;

// The channel count of a whole array, (frames, channels) or 1-D mono.
int channels_of(const py::handle &x, const char *what) {
    if (py::isinstance<py::array>(x)) {
        const py::array a = py::reinterpret_borrow<py::array>(x);
        if (a.ndim() == 2 && a.shape(1) > kMaxArrayChannels) {
            throw py::value_error(std::string(what) + ": an array of shape " + shape_text(a) +
                                  " has " + std::to_string(a.shape(1)) +
                                  " channels, more than an audio file holds (" +
                                  std::to_string(kMaxArrayChannels) +
                                  "): shape (frames, channels) expected" +
                                  (a.shape(0) <= kMaxArrayChannels
                                       ? " (channels first? pass x.T)"
                                       : ""));
        }
        if (a.ndim() == 2) return static_cast<int>(a.shape(1));
        if (a.ndim() == 1) return 1;
    }
    return -1;  // take_block says what is wrong
}

// Two arrays one after the other along the frames.
py::object joined(const py::object &head, const py::object &tail) {
    return py::module_::import("numpy").attr("concatenate")(py::make_tuple(head, tail));
}

// ---------------------------------------------------------------- loudness

// The block size the programs' meters are fed in: 256 samples cut to whole
// frames (the file pair's blocks).
constexpr int kMeterBlockSamples = 256;

// Meters `n` samples of an interleaved stream, after `lead` frames of
// silence; ValueError for a rate or a channel count beyond the meter.
LoudnessFigures meter(const double *x, long long n, int rate, int channels, unsigned what,
                      int lead = 0) {
    LoudnessMeter m;
    if (loudness_init(&m, rate, channels, what) != 0) {
        throw py::value_error("the loudness meter takes 8000 ... 768000 Hz and 1 ... 64 "
                              "channels, not " + std::to_string(rate) + " Hz with " +
                              std::to_string(channels) + " channels");
    }
    LoudnessFigures f = {};
    bool ok = true;
    {
        py::gil_scoped_release release;
        const int block = std::max(channels, kMeterBlockSamples - kMeterBlockSamples % channels);
        const std::vector<double> silence(static_cast<size_t>(channels), 0.0);
        for (int f = 0; f < lead && ok; ++f) ok = loudness_add(&m, silence.data(), 1) == 0;
        for (long long done = 0; done < n && ok; done += block) {
            const long long length = std::min<long long>(block, n - done);
            ok = loudness_add(&m, x + done, static_cast<long>(length / channels)) == 0;
        }
        ok = ok && loudness_figures(&m, &f) == 0;
    }
    loudness_release(&m);
    if (!ok) throw std::bad_alloc();
    return f;
}

// The figures as Python sees them: None where a stream has no such figure.
struct Loudness {
    LoudnessFigures f;
    py::object integrated() const {
        return f.status == LOUDNESS_MEASURED ? py::object(py::float_(f.integrated_lufs))
                                             : py::none();
    }
    py::object range() const { return f.has_range ? py::object(py::float_(f.range_lu)) : py::none(); }
    py::object true_peak() const {
        return f.has_true_peak ? py::object(py::float_(loudness_db(f.true_peak))) : py::none();
    }
    double sample_peak() const { return loudness_db(f.sample_peak); }
    std::string status() const {
        return f.status == LOUDNESS_MEASURED ? "measured" : loudness_status_text(f.status);
    }
};

Loudness measure(const py::handle &x, int rate) {
    const int channels = channels_of(x, "measure");
    Block b = take_block(x, channels > 0 ? channels : 1, "measure");
    return {meter(b.samples, b.frames * (channels > 0 ? channels : 1), rate,
                  channels > 0 ? channels : 1, LOUDNESS_ALL)};
}

// A loudness target of levelride(), checked as levelride checks
// --target-lufs and --preset.
struct Target {
    bool on = false;
    double lufs = 0.0;
    double ceiling = target::kDefaultCeilingDbtp;
};

// As levelride: the preset's target and ceiling, the settings' target_lufs
// key over the preset's target, the target_lufs argument over both.
Target target_of(const py::object &target_lufs, const py::object &preset,
                 const Settings &settings) {
    Target t;
    if (!preset.is_none()) {
        const std::string name = py::str(preset);
        const target::Preset *p = target::find_preset(name);
        if (p == nullptr) {
            throw py::value_error("preset: unknown preset '" + name +
                                  "' (broadcast, podcast, streaming, speech)");
        }
        t.on = true;
        t.lufs = p->target_lufs;
        t.ceiling = p->ceiling_dbtp;
    }
    const unsigned stage = settings.keyed ? settings.values.stage_given : 0u;
    if ((stage & (1u << STAGE_KEY_TARGET_LUFS)) && target_lufs.is_none()) {
        t.on = true;
        t.lufs = settings.values.stage[STAGE_KEY_TARGET_LUFS];
    }
    if (!target_lufs.is_none()) {
        const double v = key_value("target_lufs", target_lufs);
        if (!(v >= target::kMinTargetLufs && v <= target::kMaxTargetLufs)) {
            throw py::value_error("target_lufs: " + target::as_given(v) +
                                  " is outside -70 ... 0 LUFS");
        }
        t.on = true;
        t.lufs = v;
    }
    return t;
}

// The true-peak ceiling after the processor (levelride --ceiling-dbtp, the
// keyed ceiling_dbtp): the argument over the settings' key, as the option
// goes over the file's.
struct Ceiling {
    bool on = false;
    double dbtp = target::kDefaultCeilingDbtp;
    double release_ms = TRUEPEAK_DEFAULT_RELEASE_MS;
};

Ceiling ceiling_of(const py::object &ceiling_dbtp, const Settings &settings) {
    Ceiling c;
    const unsigned stage = settings.keyed ? settings.values.stage_given : 0u;
    if (stage & (1u << STAGE_KEY_CEILING_DBTP)) {
        c.on = true;
        c.dbtp = settings.values.stage[STAGE_KEY_CEILING_DBTP];
    }
    if (stage & (1u << STAGE_KEY_CEILING_RELEASE_MS)) {
        c.release_ms = settings.values.stage[STAGE_KEY_CEILING_RELEASE_MS];
    }
    if (!ceiling_dbtp.is_none()) {
        const double v = key_value("ceiling_dbtp", ceiling_dbtp);
        if (!(v >= TRUEPEAK_MIN_CEILING_DBTP && v <= TRUEPEAK_MAX_CEILING_DBTP)) {
            throw py::value_error("ceiling_dbtp: " + target::as_given(v) +
                                  " is outside -30 ... 0 dBTP");
        }
        c.on = true;
        c.dbtp = v;
    }
    return c;
}

// The ceiling over a whole stream of whole frames, in place: the limiter's
// output is its input `latency` frames late, the stream having been
// lengthened by that much silence through the processor. Returns the
// limiter's largest reduction in dB.
double limit(double *stream, long long frames, int rate, int channels, const Ceiling &c) {
    TPLimiter l = {};
    if (truepeak_init(&l, rate, channels, c.dbtp, c.release_ms) != TRUEPEAK_OK) {
        truepeak_release(&l);
        throw py::value_error("the true-peak ceiling takes 8000 ... 768000 Hz and 1 ... 64 "
                              "channels, not " + std::to_string(rate) + " Hz with " +
                              std::to_string(channels) + " channels");
    }
    truepeak_set_output_step(&l, 0.0);  // floating point: no rounding to make room for
    if (truepeak_prepare(&l) != TRUEPEAK_OK) throw std::bad_alloc();
    std::vector<double> out(static_cast<std::size_t>(frames * channels));
    bool failed = false;
    {
        py::gil_scoped_release release;
        constexpr long long kPieceFrames = 1 << 20;
        for (long long done = 0; done < frames && !failed; done += kPieceFrames) {
            const int n = static_cast<int>(std::min(kPieceFrames, frames - done));
            failed = truepeak_process(&l, stream + done * channels, n,
                                      out.data() + done * channels) != n;
        }
        if (!failed) std::memcpy(stream, out.data(), sizeof(double) * out.size());
    }
    const double reduction_db = truepeak_max_reduction_db(&l);
    truepeak_release(&l);
    if (failed) throw std::runtime_error("the true-peak ceiling refused the stream");
    return reduction_db;
}

// A note for the caller: a UserWarning, or with `strict` a ValueError.
void tell(const std::string &note, bool strict) {
    if (strict) throw py::value_error(note + " (strict: nothing returned)");
    if (PyErr_WarnEx(PyExc_UserWarning, note.c_str(), 1) != 0) throw py::error_already_set();
}

py::object levelride(const py::handle &x, int rate, const Settings &settings, bool gain,
                     const py::object &target_lufs, const py::object &preset, bool strict,
                     const py::object &ceiling_dbtp) {
    const unsigned stage = settings.keyed ? settings.values.stage_given : 0u;
    const Target t = target_of(target_lufs, preset, settings);
    Ceiling c = ceiling_of(ceiling_dbtp, settings);
    double max_limiting_db = target::kDefaultMaxLimitingDb;
    if (stage & (1u << STAGE_KEY_MAX_LIMITING_DB)) {
        if (!t.on) {
            throw py::value_error("max_limiting_db goes with a loudness target (--target-lufs, "
                                  "--preset or target_lufs)");
        }
        max_limiting_db = settings.values.stage[STAGE_KEY_MAX_LIMITING_DB];
    }
    if (t.on && !c.on) {
        // A target always runs the limiter: at the preset's ceiling, else
        // -1 dBTP, where neither the argument nor the key gives one.
        c.on = true;
        c.dbtp = t.ceiling;
    }
    if (strict && !t.on) throw py::value_error("strict goes with a target (target_lufs or preset)");
    const int channels = channels_of(x, "levelride");
    Dynamics dynamics(settings, rate, channels > 0 ? channels : 1);
    // The stream in doubles, as the program has it (a float32 array is
    // rounded at the end, as libsndfile writes a float file).
    const Block b = take_block(x, channels > 0 ? channels : 1, "levelride");
    const int ch = channels > 0 ? channels : 1;
    py::array doubles = b.array;
    if (b.is_float32) doubles = b.array.attr("astype")("float64");
    py::object body = dynamics.process(doubles, gain);
    py::object tail;
    long long ceiling_frames = 0;
    int ceiling_latency = 0;
    if (c.on) {
        // As the program: the drain gives back the look-ahead and the
        // limiter's latency, in whole frames of silence through the processor.
        TPLimiter probe = {};
        if (truepeak_init(&probe, rate, ch, c.dbtp, c.release_ms) != TRUEPEAK_OK) {
            throw py::value_error("the true-peak ceiling takes 8000 ... 768000 Hz and 1 ... 64 "
                                  "channels, not " + std::to_string(rate) + " Hz with " +
                                  std::to_string(ch) + " channels");
        }
        ceiling_latency = truepeak_latency(&probe);
        const long long drain = dynamics.latency_samples() + static_cast<long long>(ceiling_latency) * ch;
        truepeak_release(&probe);
        const long long drain_frames = (drain + ch - 1) / ch;
        std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(drain_frames)};
        if (!b.mono_1d) shape.push_back(static_cast<py::ssize_t>(ch));
        py::array_t<double> silence(shape);
        std::fill(silence.mutable_data(), silence.mutable_data() + drain_frames * ch, 0.0);
        tail = dynamics.process(silence, gain);
        ceiling_frames = static_cast<long long>(b.frames) + drain_frames;
    } else {
        tail = dynamics.flush(gain);
    }
    py::array y;
    py::object curve;
    if (gain) {
        py::tuple bt = body, tt = tail;
        y = joined(bt[0], tt[0]);
        curve = joined(bt[1], tt[1]);
    } else {
        y = joined(body, tail);
    }
    double *stream = static_cast<double *>(y.mutable_data());
    if (t.on) {
        // As levelride's passes: the dynamics' output is measured, then
        // target/'s trials (gain, then the limiter, measured after it) find
        // the one static gain that lands the target.
        // The program's meter takes whole frames of the stream as it comes:
        // a frame the drain leaves incomplete (completed only at the end)
        // is not measured; it starts with the ceiling's latency in silence,
        // so that it measures in the written output's gating blocks.
        const long long measured = (b.frames * ch + dynamics.latency_samples()) / ch * ch;
        const long long n = ceiling_frames * ch;
        const LoudnessFigures f = meter(stream, std::min(n, measured), rate, ch,
                                        LOUDNESS_INTEGRATED, ceiling_latency);
        if (f.status != LOUDNESS_MEASURED) {
            tell(target::unmeasured_note(&f), strict);
            limit(stream, ceiling_frames, rate, ch, c);
        } else {
            const std::vector<double> dynamics_out(stream, stream + n);
            target::Trials trials(t.lufs, c.dbtp, max_limiting_db, f);
            LoudnessFigures out = {};
            for (bool kept = false; !kept;) {
                const double gain_db = trials.gain_db();
                const double factor = gain_db != 0.0 ? std::pow(10.0, gain_db / 20.0) : 1.0;
                {
                    py::gil_scoped_release release;
                    for (long long i = 0; i < n; ++i) stream[i] = dynamics_out[i] * factor;
                }
                const double reduction_db = limit(stream, ceiling_frames, rate, ch, c);
                out = meter(stream, n, rate, ch, LOUDNESS_INTEGRATED);
                kept = trials.judge(out.status == LOUDNESS_MEASURED, out.integrated_lufs,
                                    reduction_db);
            }
            if (out.status != LOUDNESS_MEASURED) {
                tell("no integrated loudness after the ceiling", strict);
            } else if (std::fabs(out.integrated_lufs - t.lufs) > target::kToleranceLu) {
                tell(target::reached_note(out.integrated_lufs, t.lufs, trials.capped()), strict);
            }
        }
    } else if (c.on) {
        limit(stream, ceiling_frames, rate, ch, c);
    }
    if (b.is_float32) y = y.attr("astype")("float32");
    if (gain) return py::make_tuple(y, curve);
    return std::move(y);
}

py::object lagstream(const py::handle &x, int rate) {
    if (rate < 1) throw py::value_error("sample_rate must be at least 1");
    const int channels = channels_of(x, "lagstream");
    const long long lag_frames = static_cast<long long>(rate * kLagSeconds);
    Delay line(lag_frames, channels > 0 ? channels : 1);
    py::object body = line.process(x);
    py::object tail = line.flush();
    return joined(body, tail);
}

}  // namespace

#include "docstrings.h"

PYBIND11_MODULE(soundkit, m) {
    m.doc() = doc::kModule;

    py::class_<Settings> settings(m, "Settings", doc::kSettings);
    settings.def(py::init(&make_settings), doc::kSettingsInit)
        .def_static("load", &load_settings, py::arg("path"), doc::kSettingsLoad)
        .def_static("from_fifteen", &settings_from_fifteen, py::arg("values"),
                    doc::kSettingsFromFifteen)
        .def("to_keyed", &to_keyed, py::arg("sample_rate") = py::none(),
             py::arg("channels") = py::none(), doc::kSettingsToKeyed)
        .def(
            "fifteen",
            [](const Settings &s, int rate, int channels) {
                return fifteen_tuple(s.for_stream(rate, channels));
            },
            py::arg("sample_rate"), py::arg("channels"), doc::kSettingsFifteen)
        .def(
            "replace",
            [](const Settings &s, const py::kwargs &keys) {
                if (!s.keyed) {
                    throw py::value_error("these settings are fifteen numbers; replace() "
                                          "changes keyed settings");
                }
                Settings changed = s;
                set_keys(keys, &changed.values);
                refuse_dual(changed.values);
                return changed;
            },
            doc::kSettingsReplace)
        .def(
            "to_dict",
            [](const Settings &s) {
                py::dict d;
                if (!s.keyed) throw py::value_error("these settings are fifteen numbers");
                for (int key = 0; key < KEY_COUNT; ++key) {
                    d[keyed_keys[key].name] = s.values.value[key];
                }
                for (int key = 0; key < STAGE_KEY_COUNT; ++key) {
                    if (s.values.stage_given & (1u << key)) {
                        d[keyed_stage_keys[key].name] = s.values.stage[key];
                    }
                }
                return d;
            },
            doc::kSettingsToDict)
        .def_property_readonly(
            "form", [](const Settings &s) { return s.keyed ? "keyed" : "fifteen"; },
            doc::kSettingsForm)
        .def("__repr__", &settings_repr)
        .def("__eq__", [](const Settings &a, const Settings &b) {
            if (a.keyed != b.keyed) return false;
            if (a.keyed) return std::memcmp(&a.values, &b.values, sizeof a.values) == 0;
            const LevelrideParams &p = a.fifteen, &q = b.fifteen;
            return p.d == q.d && p.srr == q.srr && p.at == q.at && p.rt == q.rt &&
                   p.tav == q.tav && p.nt == q.nt && p.et == q.et && p.ct == q.ct &&
                   p.lt == q.lt && p.nr == q.nr && p.er == q.er && p.cr == q.cr &&
                   p.lr == q.lr && p.gf == q.gf && p.h == q.h;
        });
    // The attributes' help texts live as long as the module.
    static std::string key_docs[KEY_COUNT];
    for (int key = 0; key < KEY_COUNT; ++key) {
        std::string &doc_text = key_docs[key];
        doc_text = std::string(keyed_unit(static_cast<KeyedKey>(key))) +
                                     ", default " +
                                     std::string(py::repr(py::float_(keyed_keys[key].default_value))) +
                                     " (a control offers " +
                                     std::string(py::repr(py::float_(keyed_keys[key].minimum))) +
                                     " ... " +
                                     std::string(py::repr(py::float_(keyed_keys[key].maximum))) +
                                     ")";
        settings.def_property_readonly(
            keyed_keys[key].name,
            [key](const Settings &s) {
                if (!s.keyed) {
                    throw py::value_error(
                        "these settings are fifteen numbers in the units of one stream; "
                        "to_keyed(sample_rate, channels) gives their keyed form");
                }
                return s.values.value[key];
            },
            doc_text.c_str());
    }
    settings.attr("keys") = [] {
        py::list names;
        for (int key = 0; key < KEY_COUNT; ++key) names.append(keyed_keys[key].name);
        return py::tuple(names);
    }();
    // The stages after the processor (the program's true-peak ceiling):
    // None where the settings leave them out.
    static std::string stage_docs[STAGE_KEY_COUNT];
    py::list stage_names;
    for (int key = 0; key < STAGE_KEY_COUNT; ++key) {
        const KeyedKeyInfo &info = keyed_stage_keys[key];
        static const char *const kStageUnits[STAGE_KEY_COUNT] = {"dBTP", "ms", "LUFS", "dB"};
        static_assert(STAGE_KEY_COUNT == 4, "a unit per stage key");
        stage_docs[key] = std::string("a stage after the processor (levelride's loudness target "
                                      "and true-peak ceiling), ") +
                          kStageUnits[key] + ", " +
                          std::string(py::repr(py::float_(info.minimum))) + " ... " +
                          std::string(py::repr(py::float_(info.maximum))) +
                          "; None when not given";
        stage_names.append(info.name);
        settings.def_property_readonly(
            info.name,
            [key](const Settings &s) -> py::object {
                if (!s.keyed || !(s.values.stage_given & (1u << key))) return py::none();
                return py::float_(s.values.stage[key]);
            },
            stage_docs[key].c_str());
    }
    settings.attr("stage_keys") = py::tuple(stage_names);

    py::class_<Dynamics>(m, "Dynamics", doc::kDynamics)
        .def(py::init<const Settings &, int, int>(), py::arg("settings"), py::arg("sample_rate"),
             py::arg("channels"), doc::kDynamicsInit)
        .def("process", &Dynamics::process, py::arg("x"), py::kw_only(), py::arg("gain") = false,
             doc::kDynamicsProcess)
        .def("flush", &Dynamics::flush, py::kw_only(), py::arg("gain") = false,
             doc::kDynamicsFlush)
        .def("reset", &Dynamics::reset, doc::kDynamicsReset)
        .def_property_readonly("latency", &Dynamics::latency, doc::kDynamicsLatency)
        .def_property_readonly("latency_samples", &Dynamics::latency_samples,
                               doc::kDynamicsLatencySamples)
        .def_property_readonly("sample_rate", &Dynamics::rate, "The stream's frames per second.")
        .def_property_readonly("channels", &Dynamics::channels, "The stream's channel count.")
        .def_property_readonly("settings", &Dynamics::settings, "The settings it was made with.")
        .def_property_readonly("fifteen", &Dynamics::fifteen, doc::kDynamicsFifteen);

    py::class_<Delay>(m, "Delay", doc::kDelay)
        .def(py::init<long long, int>(), py::arg("delay_frames"), py::arg("channels"),
             doc::kDelayInit)
        .def("process", &Delay::process, py::arg("x"), doc::kDelayProcess)
        .def("flush", &Delay::flush, doc::kDelayFlush)
        .def("reset", &Delay::reset, doc::kDelayReset)
        .def_property_readonly("latency", &Delay::latency, "The delay in frames.")
        .def_property_readonly("channels", &Delay::channels, "The stream's channel count.");

    m.def("levelride", &levelride, py::arg("x"), py::arg("sample_rate"), py::arg("settings"),
          py::kw_only(), py::arg("gain") = false, py::arg("target_lufs") = py::none(),
          py::arg("preset") = py::none(), py::arg("strict") = false,
          py::arg("ceiling_dbtp") = py::none(), doc::kLevelride);
    py::class_<Loudness>(m, "Loudness", doc::kLoudness)
        .def_property_readonly("integrated", &Loudness::integrated, doc::kLoudnessIntegrated)
        .def_property_readonly("range", &Loudness::range, doc::kLoudnessRange)
        .def_property_readonly("true_peak", &Loudness::true_peak, doc::kLoudnessTruePeak)
        .def_property_readonly("sample_peak", &Loudness::sample_peak, doc::kLoudnessSamplePeak)
        .def_property_readonly("status", &Loudness::status, doc::kLoudnessStatus)
        .def_property_readonly(
            "frames", [](const Loudness &l) { return l.f.frames; }, "Frames measured.")
        .def("__repr__", [](const Loudness &l) {
            return "soundkit.Loudness(integrated=" + std::string(py::repr(l.integrated())) +
                   ", range=" + std::string(py::repr(l.range())) +
                   ", true_peak=" + std::string(py::repr(l.true_peak())) +
                   ", sample_peak=" + std::string(py::repr(py::float_(l.sample_peak()))) +
                   ", status=" + std::string(py::repr(py::str(l.status()))) + ")";
        });
    m.def("measure", &measure, py::arg("x"), py::arg("sample_rate"), doc::kMeasure);
    py::list presets;
    for (const target::Preset *p = target::kPresets; p->name != nullptr; ++p) {
        presets.append(py::make_tuple(p->name, p->target_lufs, p->ceiling_dbtp, p->basis));
    }
    m.attr("PRESETS") = py::tuple(presets);
    m.def("lagstream", &lagstream, py::arg("x"), py::arg("sample_rate"), doc::kLagstream);
    m.def(
        "kernel",
        [] {
            switch (dynamics_kernel()) {
                case DRC_KERNEL_AVX2:
                    return "avx2";
                case DRC_KERNEL_SSE2:
                    return "sse2";
                default:
                    return "scalar";
            }
        },
        doc::kKernel);
    m.attr("__version__") = SOUNDKIT_VERSION;
}

// SPDX-License-Identifier: ISC
// Micro benchmarks of the two modules on stereo 44.1 kHz programme material
// (see programme.h), in samples per second of the interleaved stream:
//
//   delay/{malloc,core}/{whole,fractional}/BLOCK
//   dynamics/{malloc,core-scalar}/srr{1,16}/BLOCK
//   dynamics/core/INPUT/srr{1,16}/BLOCK
//
// INPUT is the programme, digital silence, silence after a signal (a second
// of the programme, then two minutes of silence, looped) or white noise at
// -6 dBFS. After the usual output, a table gives the core's nanoseconds per
// sample on each input (the minimum over repetitions) and its ratio to the
// programme's figure.
//
// "malloc" goes through the interface that returns a new block per call
// (delay, dynamics_run) and frees it; "core" through the allocation-free
// layer (*_prepare once, then *_output_length and *_process into a buffer
// allocated up front). Each benchmark runs one continuous stream: block after
// block of a looped signal that holds one whole cycle of the material.
// The dynamics use the parameters of examples/musical.params with SRR set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "delay.h"
#include "dynamics.h"
#include "params.h"
#include "programme.h"

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kLargestBlock = 4096;
const minmax kRange = {1.0, -1.0};

// One whole cycle of the material, rounded up to a multiple of the largest
// block, so that blocks of 256 and 4096 samples never straddle the end.
const std::vector<double> &signal() {
    static const std::vector<double> samples = [] {
        const long long cycle = bench::Programme::cycle_frames(kRate) * kChannels;
        const long long size = (cycle + kLargestBlock - 1) / kLargestBlock * kLargestBlock;
        std::vector<double> s(static_cast<size_t>(size));
        bench::Programme(kRate, kChannels).fill(s.data(), static_cast<int>(size / kChannels));
        return s;
    }();
    return samples;
}

// Samples of `seconds` of the stream, rounded up to whole largest blocks.
size_t whole_blocks(double seconds) {
    const auto samples = static_cast<size_t>(std::llround(seconds * kRate * kChannels));
    return (samples + kLargestBlock - 1) / kLargestBlock * kLargestBlock;
}

const std::vector<double> &noise() {
    static const std::vector<double> samples = [] {
        std::vector<double> s(whole_blocks(10.0));
        bench::Material(bench::Input::kNoise, kRate, kChannels)
            .fill(s.data(), static_cast<int>(s.size() / kChannels));
        return s;
    }();
    return samples;
}

const std::vector<double> &zeros() {
    static const std::vector<double> samples(kLargestBlock, 0.0);
    return samples;
}

// The after-signal input: this much of the programme's opening, then
// silence long enough for the detectors to decay from its levels to nothing
// (at the musical release, the peak detector needs some 7 million samples to
// fall from full scale below the smallest normal double).
constexpr double kBurstSeconds = 1.0;
constexpr double kAfterSilenceSeconds = 120.0;

// Consecutive blocks of one of the inputs, looped.
class Cursor {
public:
    Cursor(bench::Input input, int block) : input_(input), block_(block) {}
    double *next() {
        const size_t n = static_cast<size_t>(block_);
        const double *p = nullptr;
        switch (input_) {
            case bench::Input::kProgramme:
                p = looped(signal(), signal().size(), n);
                break;
            case bench::Input::kNoise:
                p = looped(noise(), noise().size(), n);
                break;
            case bench::Input::kSilence:
                p = zeros().data();
                break;
            case bench::Input::kAfterSignal: {
                static const size_t burst = whole_blocks(kBurstSeconds);
                const size_t period = burst + whole_blocks(kAfterSilenceSeconds);
                if (pos_ + n > period) pos_ = 0;
                p = pos_ < burst ? signal().data() + pos_ : zeros().data();
                pos_ += n;
                break;
            }
        }
        return const_cast<double *>(p);
    }

private:
    const double *looped(const std::vector<double> &s, size_t size, size_t n) {
        if (pos_ + n > size) pos_ = 0;
        const double *p = s.data() + pos_;
        pos_ += n;
        return p;
    }

    bench::Input input_;
    int block_;
    size_t pos_ = 0;
};

LevelrideParams g_musical;

void init_dynamics(DRCvar *var, int srr) {
    const LevelrideParams &p = g_musical;
    int err = 0;
    dynamics_init(p.d, srr, p.at, p.rt, p.tav, p.nt, p.et, p.ct, p.lt, p.nr, p.er, p.cr, p.lr,
                  p.gf, p.h, &err, var);
}

void delay_malloc(benchmark::State &state, double d_time) {
    const int n = static_cast<int>(state.range(0));
    Cursor input(bench::Input::kProgramme, n);
    DelayBuffer line = {};
    for (auto _ : state) {
        int out_length = 0;
        int err = 0;
        double *out = delay(input.next(), n, d_time, &line, kRange, &out_length, &err);
        if (out == nullptr) {
            state.SkipWithError(return_error_code(err));
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        std::free(out);
    }
    delay_release(&line);
    state.SetItemsProcessed(state.iterations() * n);
}

void delay_core(benchmark::State &state, double d_time) {
    const int n = static_cast<int>(state.range(0));
    Cursor input(bench::Input::kProgramme, n);
    DelayBuffer line = {};
    std::vector<double> out(static_cast<size_t>(n));
    if (delay_prepare(&line, d_time, kRange) != 0) {
        state.SkipWithError("delay_prepare failed");
        return;
    }
    for (auto _ : state) {
        const int length = delay_output_length(&line, n, d_time);
        if (length < 0 || length > n) {
            state.SkipWithError("unexpected output length");
            break;
        }
        delay_process(input.next(), n, d_time, &line, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    delay_release(&line);
    state.SetItemsProcessed(state.iterations() * n);
}

void dynamics_malloc(benchmark::State &state, int srr) {
    const int n = static_cast<int>(state.range(0));
    Cursor input(bench::Input::kProgramme, n);
    DRCvar var = {};
    init_dynamics(&var, srr);
    for (auto _ : state) {
        int out_length = 0;
        int err = 0;
        double *out = dynamics_run(input.next(), n, &out_length, &err, &var);
        if (out == nullptr) {
            state.SkipWithError(return_error_code(err));
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        std::free(out);
    }
    dynamics_release(&var);
    state.SetItemsProcessed(state.iterations() * n);
}

void dynamics_core(benchmark::State &state, int srr,
                   bench::Input which = bench::Input::kProgramme) {
    const int n = static_cast<int>(state.range(0));
    Cursor input(which, n);
    DRCvar var = {};
    init_dynamics(&var, srr);
    std::vector<double> out(static_cast<size_t>(n));
    if (dynamics_prepare(&var) != 0) {
        state.SkipWithError("dynamics_prepare failed");
        return;
    }
    for (auto _ : state) {
        const int length = dynamics_output_length(&var, n);
        if (length < 0 || length > n) {
            state.SkipWithError("unexpected output length");
            break;
        }
        dynamics_process(input.next(), n, &var, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    dynamics_release(&var);
    state.SetItemsProcessed(state.iterations() * n);
}

// Which region of the static curve the material asks for, sample by sample:
// the two detectors as the processor defines them (peak with attack and
// release, mean square with TAV), evaluated by the kit's static curve. Shows
// that the benchmarks exercise every branch, not just one.
std::string region_shares() {
    DRCvar var = {};
    init_dynamics(&var, 1);
    const double at = var.AT;
    const double rt = var.RT;
    const double tav = var.TAV;
    double peak = 0.0;
    double ms = 0.0;
    double gain = 0.0;
    long long count[6] = {0, 0, 0, 0, 0, 0};
    for (const double x : signal()) {
        const double a = std::fabs(x);
        peak = a > peak ? (1.0 - at - rt) * peak + at * a : (1.0 - rt) * peak;
        ms = (1.0 - tav) * ms + tav * x * x;
        ++count[dynamics_static_curve(&var, 10.0 * std::log10(peak), 5.0 * std::log10(ms), &gain)];
    }
    const char *names[6] = {"none", "limiter", "compressor", "linear", "expander", "gate"};
    const double total = static_cast<double>(signal().size());
    std::string text;
    for (int r = 1; r < 6; ++r) {
        char part[48];
        std::snprintf(part, sizeof part, "%s%s %.1f%%", r > 1 ? ", " : "", names[r],
                      100.0 * static_cast<double>(count[r]) / total);
        text += part;
    }
    return text;
}

// The console output, then the core's figures per input: nanoseconds per
// sample (the least over repetitions) and the ratio to the programme's.
class InputTable : public benchmark::ConsoleReporter {
public:
    // Plain text: the output is read from files and logs.
    InputTable() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            // dynamics/core/INPUT/srrN/BLOCK
            const std::string prefix = "dynamics/core/";
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            const size_t block_at = name.rfind('/');
            const double block = std::atof(name.c_str() + block_at + 1);
            const double ns = run.GetAdjustedRealTime() /
                              benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9 / block;
            const std::string key = name.substr(prefix.size());
            auto found = ns_.find(key);
            if (found == ns_.end() || ns < found->second) ns_[key] = ns;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\ndynamics core, ns per sample (least of the repetitions), x programme\n");
        std::printf("%-14s %6s %9s %9s %9s %9s\n", "input", "block", "srr1", "x prog", "srr16",
                    "x prog");
        for (const char *block : {"256", "4096"}) {
            for (bench::Input input : {bench::Input::kProgramme, bench::Input::kSilence,
                                       bench::Input::kAfterSignal, bench::Input::kNoise}) {
                const std::string in = bench::input_name(input);
                const double s1 = get(in, "srr1", block), p1 = get("programme", "srr1", block);
                const double s16 = get(in, "srr16", block), p16 = get("programme", "srr16", block);
                if (std::isnan(s1) && std::isnan(s16)) continue;
                std::printf("%-14s %6s %9.2f %9.2f %9.2f %9.2f\n", in.c_str(), block, s1, s1 / p1,
                            s16, s16 / p16);
            }
        }
    }

private:
    double get(const std::string &input, const char *srr, const char *block) const {
        auto found = ns_.find(input + "/" + srr + "/" + block);
        return found == ns_.end() ? std::nan("") : found->second;
    }
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    char why[128] = "";
    if (levelride_load_params(SOUNDKIT_MUSICAL_PARAMS, &g_musical, why, sizeof why) != PARAMS_OK) {
        std::fprintf(stderr, "module_bench: cannot load %s %s\n", SOUNDKIT_MUSICAL_PARAMS, why);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // 50 ms at 44.1 kHz stereo, whole and with a fractional part that takes
    // the interpolating path.
    const struct {
        const char *name;
        double d_time;
    } delays[] = {{"whole", 4410.0}, {"fractional", 4410.37}};
    for (const auto &d : delays) {
        const double t = d.d_time;
        benchmark::RegisterBenchmark((std::string("delay/malloc/") + d.name).c_str(),
                                     [t](benchmark::State &s) { delay_malloc(s, t); })
            ->Arg(256)->Arg(4096);
        benchmark::RegisterBenchmark((std::string("delay/core/") + d.name).c_str(),
                                     [t](benchmark::State &s) { delay_core(s, t); })
            ->Arg(256)->Arg(4096);
    }
    for (const int srr : {1, 16}) {
        const std::string tag = "srr" + std::to_string(srr);
        benchmark::RegisterBenchmark(("dynamics/malloc/" + tag).c_str(),
                                     [srr](benchmark::State &s) { dynamics_malloc(s, srr); })
            ->Arg(256)->Arg(4096);
        for (bench::Input input : {bench::Input::kProgramme, bench::Input::kSilence,
                                   bench::Input::kAfterSignal, bench::Input::kNoise}) {
            auto *b = benchmark::RegisterBenchmark(
                ("dynamics/core/" + std::string(bench::input_name(input)) + "/" + tag).c_str(),
                [srr, input](benchmark::State &s) { dynamics_core(s, srr, input); });
            b->Arg(256);
            if (input == bench::Input::kProgramme) b->Arg(4096);
        }
        // The same with the scalar reference doing every factor, for the
        // vector kernels' gain.
        benchmark::RegisterBenchmark(("dynamics/core-scalar/" + tag).c_str(),
                                     [srr](benchmark::State &s) {
                                         const DRCKernel chosen = dynamics_kernel();
                                         dynamics_set_kernel(DRC_KERNEL_SCALAR);
                                         dynamics_core(s, srr);
                                         dynamics_set_kernel(chosen);
                                     })
            ->Arg(256)->Arg(4096);
    }

    benchmark::AddCustomContext("signal", "stereo 44.1 kHz programme material, " +
                                              std::to_string(signal().size()) + " samples looped");
    benchmark::AddCustomContext("regions (musical, share of samples)", region_shares());
    const DRCKernel kernel = dynamics_kernel();
    benchmark::AddCustomContext("dynamics kernel", kernel == DRC_KERNEL_AVX2   ? "avx2"
                                                   : kernel == DRC_KERNEL_SSE2 ? "sse2"
                                                                               : "scalar");
    InputTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}

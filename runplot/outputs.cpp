// SPDX-License-Identifier: ISC
// levelride's picture and trace of a run; see outputs.h.
#include "outputs.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace runplot {

namespace {

// Writes `text` whole into an opened output and closes it, to be committed
// with the run's other files; a failure is the run's.
bool write_file(frontend::Output *out, const std::string &text, frontend::RunResult *result) {
    int error = 0;
    // The call takes the whole text at once and, as its name says, leaves the output closed but
    // not yet committed; commit() does that later for picture and trace.
    if (frontend::output_write_closed(out, text, &error)) return true;
    result->status = frontend::Status::write_failed;
    result->file = out->name;
    result->cause = std::strerror(error);
    return false;
}

// Only the letters of the name are folded to lower case, so the suffix has to be passed in lower
// case: "Run.PNG" matches ".png", but no name could match ".PNG".
bool ends_with(const std::string &name, const char *suffix) {
    const size_t n = std::strlen(suffix);
    if (name.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = name[name.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
    }
    return true;
}

}  // namespace

int check_names(bool plot_given, const std::string &plot, bool trace_given,
                const std::string &trace) {
    if (plot_given && plot.empty()) return frontend::usage_error("--plot needs a file name");
    if (trace_given && trace.empty()) return frontend::usage_error("--trace needs a file name");
    // This runs even when no picture was asked for; an empty name is shorter than either suffix
    // and so never matches. The warning does not stop the run.
    for (const char *suffix : {".png", ".pdf"}) {
        if (ends_with(plot, suffix)) {
            // suffix + 1 steps over the dot, so the message says "png" rather than ".png".
            frontend::say(plot, std::string("the picture is SVG whatever its name says, not ") +
                                    (suffix + 1) + "; name it .svg");
        }
    }
    return -1;
}

// Has to be called before observer(), start() and side_outputs(), which decide from these names
// whether there is anything to do.
void Outputs::want(const std::string &plot, const std::string &trace, const std::string &input,
                   const std::string &output, const std::string &params) {
    plot_ = plot;
    trace_ = trace;
    input_ = input;
    output_ = output;
    params_ = params;
}

frontend::BlockObserver Outputs::observer() {
    frontend::BlockObserver o;
    // With neither file wanted the observer goes back as constructed, without a callback or
    // context from here.
    if (plot_.empty() && trace_.empty()) return o;
    // The lambda captures nothing and gets its object through the context pointer. This object
    // must therefore stay alive and at the same address for as long as the observer is in use.
    o.observe = [](void *context, const double *in, int in_length, const double *out,
                   int out_length) {
        Outputs *outputs = static_cast<Outputs *>(context);
        // Blocks that arrive before start() has made the recorder are ignored.
        if (outputs->recorder_) outputs->recorder_->observe(in, in_length, out, out_length);
    };
    o.context = this;
    return o;
}

bool Outputs::start(DRCvar *dy, const SF_INFO &info, frontend::RunResult *result) {
    if (plot_.empty() && trace_.empty()) return true;
    // These checks come before anything is opened, so a refused name leaves the run's own files
    // untouched.
    const std::pair<std::string, const char *> theirs[] = {
        {input_, "the input"}, {params_, "the parameters file"}, {output_, "the output"}};
    for (const std::string *mine : {&plot_, &trace_}) {
        if (mine->empty()) continue;
        for (const auto &[name, what] : theirs) {
            // Equal text is enough for a match, which also covers "-" given twice; same_file is
            // asked when the spellings differ.
            if (*mine == name || frontend::same_file(*mine, name)) {
                result->status = frontend::Status::same_file;
                result->file = *mine;
                result->cause = std::string("is also ") + what + " " + name;
                return false;
            }
        }
    }
    // Standard output under a name of its own (/dev/stdout on a pipe) while
    // it carries the audio: the two would mix.
    for (const std::string *mine : {&plot_, &trace_}) {
        if (output_ == "-" && frontend::names_standard_output(*mine)) {
            result->status = frontend::Status::same_file;
            result->file = *mine;
            result->cause = "is also the output (standard output)";
            return false;
        }
    }
    if (!plot_.empty() && (plot_ == trace_ || frontend::same_file(plot_, trace_))) {
        result->status = frontend::Status::same_file;
        result->file = trace_;
        result->cause = "is also the picture " + plot_;
        return false;
    }
    // Opened now, so that a picture that cannot be written stops the run
    // before the audio output exists; committed only after a whole run.
    for (auto [name, out] : {std::pair{&plot_, &plot_out_}, std::pair{&trace_, &trace_out_}}) {
        int error = 0;
        if (!name->empty() && !frontend::output_open(*name, out, &error)) {
            // Drops the picture's output too when it was the trace that failed. The reason is kept
            // in the local error, so nothing discard() does can change it.
            discard();
            result->status = frontend::Status::output_unopened;
            result->file = *name;
            result->cause = std::strerror(error);
            return false;
        }
    }
    // Counts samples over all channels, as the recorder does: 48000 frames in stereo are 96000. A
    // length that is not known becomes -1, and the recorder then starts with its narrowest
    // columns.
    const long long expected = info.seekable && info.frames > 0 ? info.frames * info.channels : -1;
    // The recorder takes over the processor's running minimum gain from here on, so no block may
    // be processed between this and the first observed one.
    recorder_ = std::make_unique<Recorder>(dy, expected);
    if (!recorder_->measure_loudness(info.samplerate, info.channels)) {
        discard();
        result->status = frontend::Status::no_memory;
        result->file = input_;
        result->cause = "no memory for the picture's loudness meters";
        return false;
    }
    // A copy, so the picture shows the thresholds as they were at the start of the run.
    settings_ = *dy;
    // The ceiling is read here once; a call to ceiling() after start() would not reach the
    // picture.
    labels_.ceiling_dbtp = ceiling_dbtp_;
    labels_.input = input_ == "-" ? "standard input" : input_;
    labels_.params = params_;
    labels_.rate = info.samplerate;
    labels_.channels = info.channels;
    return true;
}

// Both outputs are passed on whether or not they were opened: start() gets here with the second
// one still unopened when the first fails.
void Outputs::discard() {
    frontend::output_discard(&plot_out_);
    frontend::output_discard(&trace_out_);
}

void Outputs::finish() {
    if (recorder_) recorder_->finish();
}

// Relies on finish() having run, since that closes the last columns and cuts the final one to the
// true end of the stream.
bool Outputs::write(frontend::RunResult *result) {
    if (!recorder_) return true;
    // Both files are built in memory as whole strings, which can be large; running out of memory
    // becomes a failed run instead of an exception passing through the front end's callback.
    try {
        if (!plot_.empty() &&
            !write_file(&plot_out_, render_svg(recorder_->columns(), settings_, labels_), result)) {
            return false;
        }
        if (!trace_.empty() &&
            !write_file(&trace_out_, render_csv(recorder_->columns(), labels_), result)) {
            return false;
        }
    } catch (const std::bad_alloc &) {
        result->status = frontend::Status::no_memory;
        // Names the picture whenever one was wanted, even if the memory ran out while the trace
        // was being built.
        result->file = plot_.empty() ? trace_ : plot_;
        result->cause = std::strerror(ENOMEM);
        return false;
    }
    return true;
}

bool Outputs::commit(frontend::RunResult *result) {
    for (frontend::Output *out : {&plot_out_, &trace_out_}) {
        // An output without a name was not wanted, so there is nothing to put in place.
        if (out->name.empty()) continue;
        int error = 0;
        if (!frontend::output_commit(out, &error)) {
            result->status = frontend::Status::write_failed;
            result->file = out->name;
            result->cause = std::strerror(error);
            return false;
        }
    }
    return true;
}

frontend::SideOutputs Outputs::side_outputs() {
    frontend::SideOutputs side;
    if (plot_.empty() && trace_.empty()) return side;
    // As in observer(), the three callbacks find this object through the context, so it must
    // outlive the run that holds them.
    side.write = [](void *context, frontend::RunResult *result) {
        return static_cast<Outputs *>(context)->write(result);
    };
    side.commit = [](void *context, frontend::RunResult *result) {
        return static_cast<Outputs *>(context)->commit(result);
    };
    side.discard = [](void *context) { static_cast<Outputs *>(context)->discard(); };
    side.context = this;
    return side;
}

}  // namespace runplot

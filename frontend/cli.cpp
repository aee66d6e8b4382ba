// SPDX-License-Identifier: ISC
// The command line and the messages of the programs.
#include <getopt.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend.h"
#include "frontend_internal.h"

#ifndef SOUNDKIT_VERSION
// Turns a program's table of options into a parsed command line and prints the messages the
// programs share. parse_command_line builds getopt_long's tables from the shared options and the
// program's own, stores what it reads through the pointers in each Option, then checks the plain
// arguments; it either lets the program go on or gives the status to exit with. It also sets the
// name that prefixes later messages, so it has to run before them. A separate flag decides which
// stream the fixed lines take.
#define SOUNDKIT_VERSION "unknown"
#endif

namespace frontend {

namespace {

const char *g_program_name = "soundkit";
// Atomic because runs in several threads may print fixed lines while reading it.
std::atomic<bool> g_stdout_is_output{false};

// getopt_long's codes for the shared long options without a short form.
enum : int { kHelp = 1000, kVersion, kReport, kFirstProgramOption };

// The usage line; `option`, when one set the arguments, is the one whose
// arguments are missing.
void usage_line(const Program &program, const char *invocation, const Option *option = nullptr) {
    if (option != nullptr && option->arguments_usage != nullptr) {
        std::fprintf(stderr, "usage: %s --%s %s\n", invocation, option->name,
                     option->arguments_usage);
        return;
    }
    // usage_args is dereferenced without a test, so a program with nothing to say there gives ""
    // and not a null pointer.
    std::fprintf(stderr, "usage: %s %s\n", invocation,
                 *program.usage_args != '\0' ? program.usage_args : "[OPTION]...");
}

void print_help(const Program &program, const char *invocation) {
    std::printf("usage: %s [OPTION]...%s%s\n%s\n\n", invocation,
                *program.usage_args != '\0' ? " " : "", program.usage_args, program.summary);
    if (program.argument_help != nullptr && program.argument_help[0] != nullptr) {
        for (const char *const *line = program.argument_help; *line != nullptr; ++line) {
            std::printf("  %s\n", *line);
        }
        std::printf("\n");
    }
    std::printf("Options:\n");
    if (program.options != nullptr) {
        for (const Option *o = program.options; o->name != nullptr; ++o) {
            // Four spaces stand in for "-x, ", so that the long names line up whether or not an
            // option has a letter.
            std::string left = o->short_name != 0 ? std::string("-") + o->short_name + ", " : "    ";
            left += std::string("--") + o->name;
            if (o->value_name != nullptr) left += std::string("=") + o->value_name;
            if (o->arguments_usage != nullptr) left += std::string(" ") + o->arguments_usage;
            // A left column too wide for its room puts the text on a line of
            // its own, in the text's column.
            if (left.size() > 22) {
                std::printf("  %s\n  %-22s %s\n", left.c_str(), "", o->help);
            } else {
                std::printf("  %-22s %s\n", left.c_str(), o->help);
            }
        }
    }
    std::printf("  %-22s %s\n", "-q, --quiet", "no progress line");
    if (program.has_report) {
        std::printf("  %-22s %s\n", "    --report", "a summary of the run on standard error");
    }
    std::printf("  %-22s %s\n", "-h, --help", "show this help and exit");
    std::printf("  %-22s %s\n", "-V, --version", "show the version and exit");
    std::printf("  %-22s %s\n", "    --", "end of the options; '-' alone is a file name");
    std::printf("\nExit status: 0 on success, 1 on a failure, 128 + N when ended by signal N.\n"
                "Full documentation: man %s\n",
                program.name);
}

// The end of a run whose result is its standard output (--help, --version):
// a text that did not reach it is a failure, as with the coreutils.
int listing_status(const Program &program) {
    // The flush brings out errors still hidden by buffering, and ferror catches a write that
    // failed earlier. The callers clear errno before they print, so an old error is not reported
    // as the cause; if it is still 0, EIO stands in.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "%s: standard output: %s\n", program.name,
                 std::strerror(errno != 0 ? errno : EIO));
    return 1;
}

}  // namespace

const char *program_name() { return g_program_name; }

int parse_command_line(const Program &program, int argc, char **argv,
                       CommandLine *command_line) {
    // Set before anything can fail, as try_help and say take the name from here.
    g_program_name = program.name;
    const char *invocation = argc > 0 ? argv[0] : program.name;
    reserve_standard_streams();
    install_signal_cleanup();

    std::vector<option> longopts;
    std::string shortopts = ":qhV";  // ':' first: a missing value is told apart
    longopts.push_back({"help", no_argument, nullptr, kHelp});
    longopts.push_back({"version", no_argument, nullptr, kVersion});
    longopts.push_back({"quiet", no_argument, nullptr, 'q'});
    if (program.has_report) longopts.push_back({"report", no_argument, nullptr, kReport});
    int count = 0;
    if (program.options != nullptr) {
        for (const Option *o = program.options; o->name != nullptr; ++o, ++count) {
            const int has_arg = o->value_name != nullptr ? required_argument : no_argument;
            // The code is the option's index above kFirstProgramOption. With kHelp at 1000 that
            // base is 1003, so the third option gets 1005, clear of every letter's code.
            longopts.push_back({o->name, has_arg, nullptr, kFirstProgramOption + count});
            if (o->short_name != 0) {
                shortopts += o->short_name;
                if (has_arg == required_argument) shortopts += ':';
            }
        }
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longopts.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;  // the messages below name the program, not its path
    optind = 1;
    int arguments_needed = program.arguments_needed;
    int arguments_used = program.arguments_used;
    const Option *arguments_option = nullptr;  // the option that set them, if one did
    for (;;) {
        const int c = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr);
        if (c == -1) break;
        // The element that held the option just read (after getopt's
        // permutation of the arguments).
        const char *given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        // A shared option either returns or continues with the next one; only the program's own
        // options leave the switch for the loop below. The letters q, h and V are therefore taken
        // and cannot serve a program's option.
        switch (c) {
            case 'h':
            case kHelp:
                errno = 0;
                print_help(program, invocation);
                return listing_status(program);
            case 'V':
            case kVersion:
                errno = 0;
                std::printf("%s (soundkit) %s\n", program.name, SOUNDKIT_VERSION);
                if (program.version_detail != nullptr) std::printf("%s\n", program.version_detail());
                return listing_status(program);
            case 'q':
                command_line->quiet = true;
                continue;
            case kReport:
                command_line->report = true;
                continue;
            case '?':
                // For a long flag given a value, getopt_long puts the flag's code in optopt:
                // --help=x leaves 1000. --quiet has the code 'q', hence the extra test. An unknown
                // letter is left in optopt itself, and an unknown long name leaves 0.
                if (optopt >= kHelp || optopt == 'q') {
                    std::fprintf(stderr, "%s: option '%s' takes no value\n", program.name, given);
                } else if (optopt != 0) {
                    std::fprintf(stderr, "%s: unknown option '-%c'\n", program.name, optopt);
                } else {
                    std::fprintf(stderr, "%s: unknown option '%s'\n", program.name, given);
                }
                usage_line(program, invocation);
                try_help();
                return 1;
            case ':':
                std::fprintf(stderr, "%s: option '%s' needs a value\n", program.name, given);
                usage_line(program, invocation);
                try_help();
                return 1;
            default:
                break;
        }
        // One of the program's own options: by its code, or by its letter.
        for (int i = 0; i < count; ++i) {
            const Option &o = program.options[i];
            // The long form returns the indexed code and the short form the letter, so either one
            // matches. An option without a letter can match by its code alone.
            if (c != kFirstProgramOption + i && (o.short_name == 0 || c != o.short_name)) continue;
            if (o.flag != nullptr) *o.flag = true;
            if (o.value != nullptr && optarg != nullptr) *o.value = optarg;
            if (o.listing != nullptr && optarg != nullptr) {
                errno = 0;
                const int listed = o.listing(optarg);
                // A listing that succeeded still has to reach standard output, so status 0 goes
                // through listing_status and may become 1. A negative status means the value was
                // an ordinary one and parsing goes on.
                if (listed >= 0) return listed == 0 ? listing_status(program) : listed;
            }
            if (o.arguments > 0) {
                // Both limits are replaced together, so the option takes exactly this many
                // arguments. If several such options are given, the last one read decides.
                arguments_needed = arguments_used = o.arguments;
                arguments_option = &o;
            }
        }
    }

    // getopt_long has moved the plain arguments behind the options by now, so everything from
    // optind on is one of them. With two used and three given, the third only draws a warning and
    // the run goes on.
    for (int i = optind; i < argc; ++i) {
        if (static_cast<int>(command_line->arguments.size()) < arguments_used) {
            command_line->arguments.emplace_back(argv[i]);
        } else if (arguments_option != nullptr) {
            std::fprintf(stderr, "%s: ignoring argument '%s': --%s takes %d argument%s\n",
                         program.name, argv[i], arguments_option->name, arguments_used,
                         arguments_used == 1 ? "" : "s");
        } else {
            std::fprintf(stderr, "%s: ignoring argument '%s': %s\n", program.name, argv[i],
                         program.ignored_reason);
        }
    }
    if (static_cast<int>(command_line->arguments.size()) < arguments_needed) {
        // Passing the option makes the usage line show its own arguments rather than the
        // program's, since it set the count that was missed.
        usage_line(program, invocation, arguments_option);
        try_help();
        return 1;
    }
    return -1;
}

void try_help() {
    std::fprintf(stderr, "Try '%s --help' for more information.\n", g_program_name);
}

int usage_error(const std::string &text) {
    say("", text);
    try_help();
    return 1;
}

void say(const std::string &file, const std::string &text) {
    if (file.empty()) {
        std::fprintf(stderr, "%s: %s\n", g_program_name, text.c_str());
    } else {
        std::fprintf(stderr, "%s: %s: %s\n", g_program_name, file.c_str(), text.c_str());
    }
}

void fixed_line(const std::string &text) {
    // Standard output may be carrying the audio, and a line of text there would end up inside it.
    if (g_stdout_is_output) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    std::printf("%s\n", text.c_str());
    // Before any line on standard error, as a terminal shows them in order.
    std::fflush(stdout);
}

// Must be called before the first fixed line of a run that writes to standard output, because
// lines already printed are not moved.
void set_stdout_is_output(bool is_output) { g_stdout_is_output = is_output; }

}  // namespace frontend

// SPDX-License-Identifier: ISC
// Writes the bundle's Turtle: manifest.ttl and dynamics.ttl, the mono and the
// stereo plugin. The settings' symbols, defaults and ranges come from
// keyed_keys[] itself, so the description cannot drift from the table that
// levelride's keyed files use.
//
// The presets (presets.ttl) are the keyed files given after the licence, one
// preset each, named as the file (musical.keyed: "musical"), every setting
// at the file's value (the default where the file leaves a key out).
//
//   soundkit_lv2_ttl OUTDIR BINARY VERSION LICENSE_URI [KEYED_FILE...]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keyed.h"
#include "ports.h"
#include "truepeak.h"

namespace {

// What a host shows for each setting, in the order of KeyedKey. Times and
// ratios move on a logarithmic scale, so that a slider gives as much travel
// to 1 ... 10 ms as to 100 ... 1000 ms and the defaults sit near the middle;
// a log scale cannot reach 0, so the times' sliders start a little above it.
struct KeyLook {
    // Presentation data that keyed_keys[] lacks. write_plugin joins entry k here with
    // keyed_keys[k], so a setting added to or moved in KeyedKey needs the same change in kKeyLook;
    // a shifted row would compile and give a port the wrong name, unit and scale.
    const char *name;
    // Printed unchanged as a Turtle term after units:unit. It is therefore either a prefixed name
    // or a full URI in angle brackets, such as the samples and ratio units that write_project
    // declares.
    const char *unit;       // a units: term or a unit of the bundle, nullptr for none
    bool logarithmic;
    // NAN means that the key's own minimum from keyed_keys[] is used. The ratios are logarithmic
    // and still have NAN, so their lower bound comes from the table.
    double slider_minimum;  // lv2:minimum when the keyed minimum cannot be on the scale
};
constexpr KeyLook kKeyLook[KEY_COUNT] = {
    {"Look-ahead", "units:ms", true, SOUNDKIT_LV2_LOOKAHEAD_SLIDER_MIN_MS},
    {"Gain interval", "<" SOUNDKIT_LV2_URI "#samples>", false, NAN},
    {"Attack", "units:ms", true, SOUNDKIT_LV2_ATTACK_SLIDER_MIN_MS},
    {"Release", "units:ms", true, SOUNDKIT_LV2_RELEASE_SLIDER_MIN_MS},
    {"RMS window", "units:ms", true, SOUNDKIT_LV2_RMS_SLIDER_MIN_MS},
    {"Gate threshold", "units:db", false, NAN},
    {"Expander threshold", "units:db", false, NAN},
    {"Compressor threshold", "units:db", false, NAN},
    {"Limiter threshold", "units:db", false, NAN},
    {"Gate ratio", "<" SOUNDKIT_LV2_URI "#ratio>", true, NAN},
    {"Expander ratio", "<" SOUNDKIT_LV2_URI "#ratio>", true, NAN},
    {"Compressor ratio", "<" SOUNDKIT_LV2_URI "#ratio>", true, NAN},
    {"Limiter ratio", "<" SOUNDKIT_LV2_URI "#ratio>", true, NAN},
    {"Make-up gain", "units:db", false, NAN},
    {"Hysteresis", "units:coef", false, NAN},
};

// The shortest decimal that reads back as the same double, always with a
// point, so that Turtle takes it as a decimal and a host as that value.
std::string decimal(double value) {
    // Tries one more decimal place per turn and stops when strtod gives the same double back. For
    // 0.25 the first try "0.2" reads back as another number and the second, "0.25", is kept; 20
    // stops at once as "20.0", since one place is the least tried. The text is measured by decimal
    // places and not by significant digits.
    char text[64];
    bool found = false;
    for (int places = 1; places <= 17 && !found; ++places) {
        std::snprintf(text, sizeof text, "%.*f", places, value);
        found = std::strtod(text, nullptr) == value;
    }
    // Reached when 17 decimal places do not bring the value back, as with 1e-20, which prints as
    // all zeros until then. The exponent form has 18 significant digits, enough for any finite
    // double, but Turtle reads it as a double and not as a decimal.
    if (!found) std::snprintf(text, sizeof text, "%.17e", value);
    return text;
}

// The maker as hosts show it (lilv reads doap:maintainer's foaf:name, on the
// plugin or on its lv2:project).
const char kProject[] = SOUNDKIT_LV2_URI "#project";
// Linked by URI: the plugin points to kProject, and the project in write_project points here. Both
// subjects are written once into dynamics.ttl and shared by the plugins.
const char kMaintainer[] = SOUNDKIT_LV2_URI "#maintainer";

// One plugin of the bundle as data. write_plugin takes what differs between the plugins from here,
// and channels and sidechain also select the port indices through the functions of ports.h.
struct Variant {
    const char *uri;
    const char *title;
    int channels;
    // Used for the input, the output and, with a side chain, the key group, so the three have the
    // same channel layout.
    const char *group_class;               // pg:MonoGroup / pg:StereoGroup
    // Appended to "in", "out" and "key": "_l" gives in_l, out_l and key_l, while mono's empty
    // suffix leaves plain in, out and key. Hosts and presets find ports by symbol, so a change
    // here breaks saved sessions.
    const char *symbols[2];                // per channel, suffix of in_/out_
    const char *names[2];
    const char *designations[2];           // pg:center, pg:left, pg:right
    // Adds the key group, the switch, the high-pass and the key's audio inputs. It also goes to
    // port_ceiling and port_stereo_link, because those ports come after the side chain's and their
    // indices depend on it.
    bool sidechain;                        // with the key's ports
};

// Loops over symbols, names and designations stop at channels, so mono's second entries are empty
// fillers. A plugin added here also has to be added to kAllPlugins, or the presets will not apply
// to it.
constexpr Variant kVariants[] = {
    {SOUNDKIT_LV2_MONO_URI, "soundkit dynamics (mono)", 1, "pg:MonoGroup", {"", ""},
     {"", ""}, {"pg:center", ""}, false},
    {SOUNDKIT_LV2_STEREO_URI, "soundkit dynamics (stereo)", 2, "pg:StereoGroup", {"_l", "_r"},
     {" left", " right"}, {"pg:left", "pg:right"}, false},
    {SOUNDKIT_LV2_MONO_SC_URI, "soundkit dynamics (mono, side chain)", 1, "pg:MonoGroup",
     {"", ""}, {"", ""}, {"pg:center", ""}, true},
    {SOUNDKIT_LV2_STEREO_SC_URI, "soundkit dynamics (stereo, side chain)", 2, "pg:StereoGroup",
     {"_l", "_r"}, {" left", " right"}, {"pg:left", "pg:right"}, true},
};

// lv2:appliesTo of the presets: every plugin of the bundle.
const std::string kAllPlugins = std::string("<") + SOUNDKIT_LV2_MONO_URI + "> , <" +
                                SOUNDKIT_LV2_STEREO_URI + "> , <" + SOUNDKIT_LV2_MONO_SC_URI +
                                "> , <" + SOUNDKIT_LV2_STEREO_SC_URI + ">";

// Opens one port and leaves it open after lv2:name without a semicolon. The caller goes on with "
// ;" and its own properties and closes with "]". All ports of a plugin form one comma-separated
// list under a single lv2:port: the first call writes the predicate, later calls write the comma,
// so nothing else may be printed between two ports.
void write_port_head(FILE *f, bool first, const char *kinds, int index, const std::string &symbol,
                     const std::string &name) {
    // kinds holds the classes already joined with commas. The index has to be the number under
    // which the plugin's code connects the port, which is why callers take it from the constants
    // and functions of ports.h.
    std::fprintf(f, "%s [\n        a %s ;\n        lv2:index %d ;\n", first ? "    lv2:port" : " ,",
                 kinds, index);
    std::fprintf(f, "        lv2:symbol \"%s\" ;\n        lv2:name \"%s\"", symbol.c_str(),
                 name.c_str());
}

// The true-peak ceiling after the processor and the output's true-peak
// meter: the last ports of every plugin.
void write_ceiling_ports(FILE *f, int channels, bool sidechain) {
    // This index and the meter's below depend on the channel count and on the side chain, since
    // both change how many ports come before.
    write_port_head(f, false, "lv2:InputPort , lv2:ControlPort",
                    port_ceiling(channels, sidechain, CEILING_DBTP), "ceiling_dbtp", "Ceiling");
    // The off value fills three of the four places: default, maximum and the "off" scale point. A
    // newly loaded plugin thus starts with the ceiling off, and a slider pushed to its top turns
    // it off again.
    std::fprintf(f, " ;\n        lv2:default %s ;\n        lv2:minimum %s ;\n"
                    "        lv2:maximum %s ;\n        units:unit units:db ;\n"
                    "        lv2:scalePoint [ rdfs:label \"off\" ; rdf:value %s ] ;\n"
                    "        rdfs:comment \"A true-peak ceiling after the processor (dBTP, 16x "
                    "oversampled look-ahead limiter): the output's peaks between the samples stay "
                    "at or under it. Its top value is off; on, it adds its look-ahead to the "
                    "latency.\"\n    ]",
                 decimal(SOUNDKIT_LV2_CEILING_OFF_DBTP).c_str(),
                 decimal(SOUNDKIT_LV2_CEILING_MIN_DBTP).c_str(),
                 decimal(SOUNDKIT_LV2_CEILING_OFF_DBTP).c_str(),
                 decimal(SOUNDKIT_LV2_CEILING_OFF_DBTP).c_str());
    // The meter starts at the level floor, which is its default, its minimum and the reading that
    // its comment names for silence. All of them come from the same constant, so the text follows
    // if the floor is changed.
    write_port_head(f, false, "lv2:OutputPort , lv2:ControlPort",
                    port_ceiling(channels, sidechain, CEILING_TRUE_PEAK), "true_peak_db",
                    "True peak");
    std::fprintf(f, " ;\n        lv2:default %s ;\n        lv2:minimum %s ;\n"
                    "        lv2:maximum %s ;\n        units:unit units:db ;\n"
                    "        rdfs:comment \"The output's true peak (BS.1770-4's 4x look) over the "
                    "last block, all channels; while the ceiling is on, at most the ceiling. "
                    "Below %s dBTP (silence) it reads %s.\"\n    ]",
                 decimal(SOUNDKIT_LV2_LEVEL_FLOOR_DB).c_str(),
                 decimal(SOUNDKIT_LV2_LEVEL_FLOOR_DB).c_str(),
                 decimal(SOUNDKIT_LV2_LEVEL_MAX_DB).c_str(),
                 decimal(SOUNDKIT_LV2_LEVEL_FLOOR_DB).c_str(),
                 decimal(SOUNDKIT_LV2_LEVEL_FLOOR_DB).c_str());
}

// The stereo plugins' stereo link: an enumeration of two values, which a
// generic UI shows as a choice of two.
void write_stereo_link_port(FILE *f, bool sidechain) {
    // The index needs no channel count, because write_plugin calls this for two channels only; the
    // side chain alone shifts it.
    write_port_head(f, false, "lv2:InputPort , lv2:ControlPort", port_stereo_link(sidechain),
                    "stereo_link", "Stereo link");
    std::fprintf(f, " ;\n        lv2:default 0 ;\n        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n"
                    "        lv2:portProperty lv2:integer , lv2:enumeration ;\n"
                    "        lv2:scalePoint [ rdfs:label \"linked\" ; rdf:value 0 ] ,\n"
                    "            [ rdfs:label \"dual\" ; rdf:value 1 ] ;\n"
                    "        rdfs:comment \"linked: one detector over both channels, one gain for "
                    "both. dual: each channel its own processor (detectors, gain, look-ahead), as "
                    "if each were a mono track. The latency is the same in both.\"\n    ]");
}

// Writes the port groups first, as subjects of their own, and then one long statement about the
// plugin. That statement stays open through the port writers and ends with the full stop at one of
// the two exits, so anything added to it has to come before both.
void write_plugin(FILE *f, const Variant &v, const std::string &binary, int minor, int micro,
                  const char *license) {
    const std::string uri = v.uri;
    std::fprintf(f, "<%s#in>\n    a %s , pg:InputGroup ;\n    lv2:symbol \"in\" ;\n"
                    "    rdfs:label \"Input\" .\n\n", v.uri, v.group_class);
    std::fprintf(f, "<%s#out>\n    a %s , pg:OutputGroup ;\n    lv2:symbol \"out\" ;\n"
                    "    rdfs:label \"Output\" ;\n    pg:source <%s#in> .\n\n",
                 v.uri, v.group_class, v.uri);
    // pg:sideChainOf ties the key to the main input, so that a host can offer it as a side chain.
    // The key ports name this group, so it is declared under the same condition that writes them.
    if (v.sidechain) {
        std::fprintf(f, "<%s#key>\n    a %s , pg:InputGroup ;\n    lv2:symbol \"key\" ;\n"
                        "    rdfs:label \"Key\" ;\n    pg:sideChainOf <%s#in> .\n\n",
                     v.uri, v.group_class, v.uri);
    }
    std::fprintf(f, "<%s>\n    a lv2:Plugin , lv2:DynamicsPlugin ;\n", v.uri);
    std::fprintf(f, "    doap:name \"%s\" ;\n    doap:license <%s> ;\n", v.title, license);
    std::fprintf(f, "    lv2:project <%s> ;\n", kProject);
    std::fprintf(f, "    lv2:minorVersion %d ;\n    lv2:microVersion %d ;\n", minor, micro);
    std::fprintf(f, "    lv2:binary <%s> ;\n", binary.c_str());
    std::fprintf(f, "    lv2:optionalFeature lv2:hardRTCapable ;\n");
    std::fprintf(f, "    pg:mainInput <%s#in> ;\n    pg:mainOutput <%s#out> ;\n", v.uri, v.uri);
    // Builds the description from two choices. The second supplies the end of the sentence: a
    // plain full stop, or the clause on the key input, which brings its own.
    std::fprintf(f,
                 "    rdfs:comment \"Look-ahead dynamic range controller: peak and RMS "
                 "detectors, a limiter, compressor, expander and gate curve, attack and "
                 "release with hysteresis. %s%s\" ;\n",
                 v.channels == 2 ? "The channels share one linked detector, or each has its own "
                                   "processor (stereo_link)"
                                 : "One detector",
                 v.sidechain ? ", which can hear a key input (a side chain) instead." : ".");

    // The settings' ports have the indices 0 to KEY_COUNT - 1, the same as their KeyedKey values.
    // This loop has to come before the other ports, since its first turn writes the lv2:port
    // predicate that the rest of the list continues.
    for (int k = 0; k < KEY_COUNT; ++k) {
        const KeyedKeyInfo &key = keyed_keys[k];
        write_port_head(f, k == 0, "lv2:InputPort , lv2:ControlPort", k, key.name,
                        kKeyLook[k].name);
        const KeyLook &look = kKeyLook[k];
        // Tested with isnan because NAN compares unequal even to itself. Just the shown lower end
        // changes; default and maximum still come from the table.
        const double minimum = std::isnan(look.slider_minimum) ? key.minimum : look.slider_minimum;
        std::fprintf(f, " ;\n        lv2:default %s ;\n        lv2:minimum %s ;\n"
                        "        lv2:maximum %s",
                     decimal(key.default_value).c_str(), decimal(minimum).c_str(),
                     decimal(key.maximum).c_str());
        if (look.unit != nullptr) std::fprintf(f, " ;\n        units:unit %s", look.unit);
        // The gain interval counts samples, hence whole numbers. It is not logarithmic in
        // kKeyLook, so this and the next line do not both apply to one port.
        if (k == KEY_GAIN_INTERVAL) std::fprintf(f, " ;\n        lv2:portProperty lv2:integer");
        if (look.logarithmic) std::fprintf(f, " ;\n        lv2:portProperty pprops:logarithmic");
        std::fprintf(f, "\n    ]");
    }
    write_port_head(f, false, "lv2:InputPort , lv2:ControlPort", PORT_ENABLE, "enable", "Enable");
    std::fprintf(f, " ;\n        lv2:default 1 ;\n        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n"
                    "        lv2:designation lv2:enabled ;\n        lv2:portProperty lv2:toggled\n    ]");
    write_port_head(f, false, "lv2:OutputPort , lv2:ControlPort", PORT_LATENCY, "latency",
                    "Latency");
    // The largest look-ahead at the highest rate the plugin accepts, and
    // the ceiling's latency there.
    TPLimiter ceiling;
    // No audio runs through this limiter. It is set up at the highest rate because
    // truepeak_latency takes its answer from an initialised limiter.
    truepeak_init(&ceiling, SOUNDKIT_LV2_MAX_RATE, 1, -1.0, TRUEPEAK_DEFAULT_RELEASE_MS);
    // Milliseconds become frames as ms * rate / 1000, rounded to the nearest: 10 ms at 48000 Hz
    // would be 480 frames. The ceiling's latency is added because both delays count when it is on.
    // A maximum set too low here would misstate the range of the port from which the host takes
    // its delay compensation.
    std::fprintf(f, " ;\n        lv2:minimum 0 ;\n        lv2:maximum %d ;\n"
                    "        units:unit units:frame ;\n"
                    "        lv2:portProperty lv2:reportsLatency , lv2:integer\n    ]",
                 static_cast<int>(std::lround(keyed_keys[KEY_LOOKAHEAD_MS].maximum *
                                              SOUNDKIT_LV2_MAX_RATE / 1000.0)) +
                     truepeak_latency(&ceiling));
    write_port_head(f, false, "lv2:OutputPort , lv2:ControlPort", PORT_GAIN_REDUCTION,
                    "gain_reduction_db", "Gain reduction");
    std::fprintf(f, " ;\n        lv2:default 0.0 ;\n        lv2:minimum 0.0 ;\n"
                    "        lv2:maximum %s ;\n        units:unit units:db ;\n"
                    "        rdfs:comment \"The deepest reduction of the gain over the last "
                    "block; a deeper one (a closed gate) reads as full scale.\"\n    ]",
                 decimal(SOUNDKIT_LV2_METER_MAX_DB).c_str());

    // Inputs come before outputs, channel by channel, from PORT_AUDIO on. Stereo gives in_l +0,
    // in_r +1, out_l +2, out_r +3; mono gives in +0 and out +1.
    for (int out = 0; out < 2; ++out) {
        for (int c = 0; c < v.channels; ++c) {
            const int index = PORT_AUDIO + out * v.channels + c;
            write_port_head(f, false,
                            out ? "lv2:OutputPort , lv2:AudioPort" : "lv2:InputPort , lv2:AudioPort",
                            index, std::string(out ? "out" : "in") + v.symbols[c],
                            std::string(out ? "Output" : "Input") + v.names[c]);
            // The fragment has to match a group declared at the top of this function; the
            // designation tells the host which speaker of the group the channel is.
            std::fprintf(f, " ;\n        pg:group <%s#%s> ;\n        lv2:designation %s\n    ]",
                         v.uri, out ? "out" : "in", v.designations[c]);
        }
    }
    const struct {
        int extra;
        const char *symbol, *name, *comment;
    } kLevels[] = {
        {EXTRA_INPUT_LEVEL, "input_level_db", "Input level",
         "The input's peak over the last block, all channels."},
        {EXTRA_OUTPUT_LEVEL, "output_level_db", "Output level",
         "The output's peak over the last block, all channels."},
    };
    // port_extra gets the channel count because these ports follow the audio ports, whose number
    // depends on it.
    for (const auto &level : kLevels) {
        write_port_head(f, false, "lv2:OutputPort , lv2:ControlPort",
                        port_extra(v.channels, level.extra), level.symbol, level.name);
        std::fprintf(f, " ;\n        lv2:default %s ;\n        lv2:minimum %s ;\n"
                        "        lv2:maximum %s ;\n        units:unit units:db ;\n"
                        "        rdfs:comment \"%s Below %s dBFS (silence) it reads %s.\"\n    ]",
                     decimal(SOUNDKIT_LV2_LEVEL_FLOOR_DB).c_str(),
                     decimal(SOUNDKIT_LV2_LEVEL_FLOOR_DB).c_str(),
                     decimal(SOUNDKIT_LV2_LEVEL_MAX_DB).c_str(), level.comment,
                     decimal(SOUNDKIT_LV2_LEVEL_FLOOR_DB).c_str(),
                     decimal(SOUNDKIT_LV2_LEVEL_FLOOR_DB).c_str());
    }

    // Plugins without a side chain end here. The ceiling ports and, for stereo, the link take the
    // indices of the layout without key ports, and the full stop closes the plugin's statement.
    if (!v.sidechain) {
        write_ceiling_ports(f, v.channels, false);
        if (v.channels == 2) write_stereo_link_port(f, false);
        std::fprintf(f, " .\n\n");
        return;
    }
    // The side chain: its switch, the key's high-pass and the key's inputs,
    // which a host may leave unconnected.
    write_port_head(f, false, "lv2:InputPort , lv2:ControlPort", port_extra(v.channels, EXTRA_SIDECHAIN),
                    "sidechain", "Side chain");
    // Off by default, so a plugin put on a track without a key behaves like its counterpart that
    // has no side chain.
    std::fprintf(f, " ;\n        lv2:default 0 ;\n        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n"
                    "        lv2:portProperty lv2:toggled ;\n"
                    "        rdfs:comment \"On: the detectors hear the key input instead of the "
                    "input; the gain still acts on the input.\"\n    ]");
    write_port_head(f, false, "lv2:InputPort , lv2:ControlPort",
                    port_extra(v.channels, EXTRA_KEY_HIGHPASS), "key_highpass_hz", "Key high-pass");
    // The minimum is 0, the value for off, so the port cannot be marked logarithmic as the times
    // are.
    std::fprintf(f, " ;\n        lv2:default 0.0 ;\n        lv2:minimum 0.0 ;\n        lv2:maximum %s ;\n"
                    "        units:unit units:hz ;\n"
                    "        rdfs:comment \"A second-order high-pass on the key, so that low notes "
                    "do not pump the mix; 0 is off.\"\n    ]",
                 decimal(SOUNDKIT_LV2_KEY_HIGHPASS_MAX_HZ).c_str());
    // One key input per channel, at consecutive indices from EXTRA_KEY_AUDIO.
    // lv2:connectionOptional lets the host connect a null pointer, so the processing code has to
    // expect one on these ports.
    for (int c = 0; c < v.channels; ++c) {
        write_port_head(f, false, "lv2:InputPort , lv2:AudioPort",
                        port_extra(v.channels, EXTRA_KEY_AUDIO) + c,
                        std::string("key") + v.symbols[c], std::string("Key") + v.names[c]);
        std::fprintf(f, " ;\n        lv2:portProperty lv2:isSideChain , lv2:connectionOptional ;\n"
                        "        pg:group <%s#key> ;\n        lv2:designation %s\n    ]",
                     v.uri, v.designations[c]);
    }
    // The same tail as for the plugins without a side chain, with the flag set so that the indices
    // count the key's ports.
    write_ceiling_ports(f, v.channels, true);
    if (v.channels == 2) write_stereo_link_port(f, true);
    std::fprintf(f, " .\n\n");
}

// Written once per bundle, before the plugins that refer to these URIs. The two unit URIs have to
// stay equal to those in kKeyLook, or hosts find no symbol or format for the settings.
void write_project(FILE *f) {
    std::fprintf(f, "<%s>\n    a doap:Project ;\n    doap:name \"soundkit\" ;\n"
                    "    doap:shortdesc \"An audio toolkit: dynamics, loudness, batch processing\" ;\n"
                    "    doap:maintainer <%s> .\n\n", kProject, kMaintainer);
    std::fprintf(f, "<%s>\n    a foaf:Person ;\n    foaf:name \"soundkit\" .\n\n", kMaintainer);
    // The settings' own units, so that hosts show them beside the value.
    std::fprintf(f, "<" SOUNDKIT_LV2_URI "#samples>\n    a units:Unit ;\n    rdfs:label \"samples\" ;\n"
                    "    units:symbol \"smp\" ;\n    units:render \"%%.0f smp\" .\n\n");
    // units:render is itself a printf format that the host applies to the value. The doubled
    // percent sign leaves a single one in the file, so a ratio of 4 is shown as 4.00:1.
    std::fprintf(f, "<" SOUNDKIT_LV2_URI "#ratio>\n    a units:Unit ;\n    rdfs:label \"ratio\" ;\n"
                    "    units:symbol \":1\" ;\n    units:render \"%%.2f:1\" .\n\n");
}

// Covers the prefixes used in dynamics.ttl. A term from another vocabulary in write_plugin or
// write_project needs its prefix here, or the whole file fails to parse.
const char kPrefixes[] =
    "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

// A keyed file as a preset: its name, the description from its opening
// comment, and its settings.
struct Preset {
    std::string name;
    // Already escaped for a Turtle string when read_preset returns, so it is printed as it stands;
    // escaping it again would show the backslashes.
    std::string comment;
    KeyedParams keyed;
};

// Expects a fresh Preset, because the comment is appended to and not cleared first. On failure it
// returns false with the reason in *error, and the preset may be partly filled.
bool read_preset(const std::string &path, Preset *preset, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read it";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // Has to run before the parse, which then overwrites the settings that the file names. In the
    // other order the defaults would wipe out the file's values.
    keyed_defaults(&preset->keyed);
    char message[256];
    if (keyed_parse(all.data(), all.size(), &preset->keyed, nullptr, message, sizeof message) != 0) {
        *error = message;
        return false;
    }
    // The base name without its ending: in "presets/musical.keyed" the last slash is at 7, so the
    // name starts at 8 and ".keyed" is cut off to leave "musical". A path without a slash is taken
    // from its start, and a name without the ending stays whole.
    const std::size_t slash = path.find_last_of('/');
    preset->name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = preset->name.rfind(".keyed");
    if (dot != std::string::npos) preset->name.erase(dot);
    // The comment lines up to the first blank line, joined; Turtle's
    // string escapes for quotes and backslashes.
    std::istringstream lines(all);
    // rfind with position 0 asks whether the line starts with '#'. The loop ends at the first line
    // that does not, be it blank or a setting; a file that opens with a setting gets an empty
    // comment.
    for (std::string line; std::getline(lines, line) && line.rfind('#', 0) == 0;) {
        // Skips the '#' and the spaces after it. For a bare "#" this reaches the line's end, where
        // substr gives an empty string.
        std::size_t from = 1;
        while (from < line.size() && line[from] == ' ') ++from;
        if (!preset->comment.empty()) preset->comment += ' ';
        // A line such as # a "loud" mix is stored as a \"loud\" mix. Carriage returns are dropped
        // because the file is read in binary and getline splits at the line feed alone, so files
        // with CRLF endings would otherwise carry them into the string.
        for (char c : line.substr(from)) {
            if (c == '"' || c == '\\') preset->comment += '\\';
            if (c != '\r') preset->comment += c;
        }
    }
    return true;
}

// Used for the manifest and for presets.ttl, so that the entry a host finds first and the full
// description have the same subject. The base name alone decides it: files of one name in two
// directories share one URI.
std::string preset_uri(const Preset &preset) { return SOUNDKIT_LV2_URI "#preset-" + preset.name; }

// Writes the full description of one preset. It covers the keyed settings alone; ports such as
// enable, ceiling_dbtp, stereo_link and sidechain are not named in it.
void write_preset(FILE *f, const Preset &preset) {
    std::fprintf(f, "<%s>\n    a pset:Preset ;\n    lv2:appliesTo %s ;\n"
                    "    rdfs:label \"%s\" ;\n",
                 preset_uri(preset).c_str(), kAllPlugins.c_str(), preset.name.c_str());
    // Left out when the file had no opening comment, so that hosts do not show an empty
    // description.
    if (!preset.comment.empty()) std::fprintf(f, "    rdfs:comment \"%s\" ;\n", preset.comment.c_str());
    for (int k = 0; k < KEY_COUNT; ++k) {
        // The symbol comes from the same table as the port's in write_plugin, which is what lets a
        // host match value and port. decimal keeps the parsed value exactly.
        std::fprintf(f, "%s [\n        lv2:symbol \"%s\" ;\n        pset:value %s\n    ]",
                     k == 0 ? "    lv2:port" : " ,", keyed_keys[k].name,
                     decimal(preset.keyed.value[k]).c_str());
    }
    std::fprintf(f, " .\n\n");
}

}  // namespace

// Checks the arguments, the version and all keyed files before it opens an output file, so a
// mistake in any of them leaves an existing bundle untouched. The exit status is 0 on success and
// 1 on any failure, which lets a build stop.
int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s OUTDIR BINARY VERSION LICENSE_URI [KEYED_FILE...]\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    const std::string binary = argv[2];
    int major = 0, minor = 0, micro = 0;
    // All three numbers have to be read: "1.2" yields two and is refused. Text after the third
    // number is not looked at, so "1.2.3-rc1" passes as 1.2.3.
    if (std::sscanf(argv[3], "%d.%d.%d", &major, &minor, &micro) != 3) {
        std::fprintf(stderr, "%s: version %s is not MAJOR.MINOR.MICRO\n", argv[0], argv[3]);
        return 1;
    }
    // LV2 versions have no major number: the plugin URI is the major version.
    (void)major;
    const char *license = argv[4];
    std::vector<Preset> presets;
    // The first file that cannot be read or parsed ends the run, with its path and the reason on
    // stderr.
    for (int i = 5; i < argc; ++i) {
        Preset preset;
        std::string error;
        if (!read_preset(argv[i], &preset, &error)) {
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[i], error.c_str());
            return 1;
        }
        presets.push_back(preset);
    }

    // Mode "w" empties an existing file at once, so from here on a failure leaves the old bundle
    // overwritten.
    FILE *manifest = std::fopen((dir + "/manifest.ttl").c_str(), "w");
    FILE *plugins = std::fopen((dir + "/dynamics.ttl").c_str(), "w");
    if (manifest == nullptr || plugins == nullptr) {
        std::fprintf(stderr, "%s: %s: cannot write the bundle's files\n", argv[0], dir.c_str());
        return 1;
    }
    // Created even when no keyed file is given; it then holds just the prefixes.
    FILE *preset_file = std::fopen((dir + "/presets.ttl").c_str(), "w");
    if (preset_file == nullptr) {
        std::fprintf(stderr, "%s: %s: cannot write the bundle's files\n", argv[0], dir.c_str());
        return 1;
    }
    // Turtle prefixes hold for the file in which they stand, so the manifest and presets.ttl each
    // declare the ones they use.
    std::fputs("@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
               "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
               "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n", manifest);
    std::fputs("@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
               "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
               "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n", preset_file);
    std::fputs(kPrefixes, plugins);
    write_project(plugins);
    for (const Variant &v : kVariants) {
        // The manifest says just enough for a host to list the plugin. rdfs:seeAlso leads to the
        // full description, which the host can load when it needs it.
        std::fprintf(manifest, "<%s>\n    a lv2:Plugin ;\n    lv2:binary <%s> ;\n"
                               "    rdfs:seeAlso <dynamics.ttl> .\n\n", v.uri, binary.c_str());
        write_plugin(plugins, v, binary, minor, micro, license);
    }
    for (const Preset &preset : presets) {
        // Type and appliesTo are repeated from write_preset, so that a host can offer the preset
        // for a plugin without having read presets.ttl.
        std::fprintf(manifest, "<%s>\n    a pset:Preset ;\n    lv2:appliesTo %s ;\n"
                               "    rdfs:seeAlso <presets.ttl> .\n\n",
                     preset_uri(preset).c_str(), kAllPlugins.c_str());
        write_preset(preset_file, preset);
    }
    // fclose writes out what is still buffered, so a full disk may show up only here. In the next
    // two lines it stands before "&& ok", so that the remaining files are closed even after an
    // earlier failure.
    bool ok = std::fclose(manifest) == 0;
    ok = std::fclose(plugins) == 0 && ok;
    ok = std::fclose(preset_file) == 0 && ok;
    if (!ok) std::fprintf(stderr, "%s: %s: cannot write the bundle's files\n", argv[0], dir.c_str());
    return ok ? 0 : 1;
}

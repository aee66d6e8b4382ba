// SPDX-License-Identifier: ISC
// Writes the bundle's Turtle: manifest.ttl and dynamics.ttl, the mono and the
// stereo plugin. The settings' symbols, defaults and ranges come from
// keyed_keys[] itself, so the description cannot drift from the table that
// levelride's keyed files use.
//
//   soundkit_lv2_ttl OUTDIR BINARY VERSION LICENSE_URI
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keyed.h"
#include "ports.h"

namespace {

// What a host shows for each setting, in the order of KeyedKey.
struct KeyLook {
    const char *name;
    const char *unit;  // a units: term, or nullptr for a plain number
};
constexpr KeyLook kKeyLook[KEY_COUNT] = {
    {"Look-ahead", "units:ms"},
    {"Gain interval", nullptr},
    {"Attack", "units:ms"},
    {"Release", "units:ms"},
    {"RMS window", "units:ms"},
    {"Gate threshold", "units:db"},
    {"Expander threshold", "units:db"},
    {"Compressor threshold", "units:db"},
    {"Limiter threshold", "units:db"},
    {"Gate ratio", nullptr},
    {"Expander ratio", nullptr},
    {"Compressor ratio", nullptr},
    {"Limiter ratio", nullptr},
    {"Make-up gain", "units:db"},
    {"Hysteresis", nullptr},
};

// The shortest decimal that reads back as the same double, always with a
// point, so that Turtle takes it as a decimal and a host as that value.
std::string decimal(double value) {
    char text[64];
    bool found = false;
    for (int places = 1; places <= 17 && !found; ++places) {
        std::snprintf(text, sizeof text, "%.*f", places, value);
        found = std::strtod(text, nullptr) == value;
    }
    if (!found) std::snprintf(text, sizeof text, "%.17e", value);
    return text;
}

struct Variant {
    const char *uri;
    const char *title;
    int channels;
    const char *group_class;               // pg:MonoGroup / pg:StereoGroup
    const char *symbols[2];                // per channel, suffix of in_/out_
    const char *names[2];
    const char *designations[2];           // pg:center, pg:left, pg:right
};

constexpr Variant kVariants[] = {
    {SOUNDKIT_LV2_MONO_URI, "soundkit dynamics (mono)", 1, "pg:MonoGroup", {"", ""},
     {"", ""}, {"pg:center", ""}},
    {SOUNDKIT_LV2_STEREO_URI, "soundkit dynamics (stereo)", 2, "pg:StereoGroup", {"_l", "_r"},
     {" left", " right"}, {"pg:left", "pg:right"}},
};

void write_port_head(FILE *f, bool first, const char *kinds, int index, const std::string &symbol,
                     const std::string &name) {
    std::fprintf(f, "%s [\n        a %s ;\n        lv2:index %d ;\n", first ? "    lv2:port" : " ,",
                 kinds, index);
    std::fprintf(f, "        lv2:symbol \"%s\" ;\n        lv2:name \"%s\"", symbol.c_str(),
                 name.c_str());
}

void write_plugin(FILE *f, const Variant &v, const std::string &binary, int minor, int micro,
                  const char *license) {
    const std::string uri = v.uri;
    std::fprintf(f, "<%s#in>\n    a %s , pg:InputGroup ;\n    lv2:symbol \"in\" ;\n"
                    "    rdfs:label \"Input\" .\n\n", v.uri, v.group_class);
    std::fprintf(f, "<%s#out>\n    a %s , pg:OutputGroup ;\n    lv2:symbol \"out\" ;\n"
                    "    rdfs:label \"Output\" ;\n    pg:source <%s#in> .\n\n",
                 v.uri, v.group_class, v.uri);
    std::fprintf(f, "<%s>\n    a lv2:Plugin , lv2:DynamicsPlugin ;\n", v.uri);
    std::fprintf(f, "    doap:name \"%s\" ;\n    doap:license <%s> ;\n", v.title, license);
    std::fprintf(f, "    lv2:minorVersion %d ;\n    lv2:microVersion %d ;\n", minor, micro);
    std::fprintf(f, "    lv2:binary <%s> ;\n", binary.c_str());
    std::fprintf(f, "    lv2:optionalFeature lv2:hardRTCapable ;\n");
    std::fprintf(f, "    pg:mainInput <%s#in> ;\n    pg:mainOutput <%s#out> ;\n", v.uri, v.uri);
    std::fprintf(f,
                 "    rdfs:comment \"Look-ahead dynamic range controller: peak and RMS "
                 "detectors, a limiter, compressor, expander and gate curve, attack and "
                 "release with hysteresis. The channels share one linked detector.\" ;\n");

    for (int k = 0; k < KEY_COUNT; ++k) {
        const KeyedKeyInfo &key = keyed_keys[k];
        write_port_head(f, k == 0, "lv2:InputPort , lv2:ControlPort", k, key.name,
                        kKeyLook[k].name);
        std::fprintf(f, " ;\n        lv2:default %s ;\n        lv2:minimum %s ;\n"
                        "        lv2:maximum %s",
                     decimal(key.default_value).c_str(), decimal(key.minimum).c_str(),
                     decimal(key.maximum).c_str());
        if (kKeyLook[k].unit != nullptr) std::fprintf(f, " ;\n        units:unit %s", kKeyLook[k].unit);
        if (k == KEY_GAIN_INTERVAL) std::fprintf(f, " ;\n        lv2:portProperty lv2:integer");
        std::fprintf(f, "\n    ]");
    }
    write_port_head(f, false, "lv2:InputPort , lv2:ControlPort", PORT_ENABLE, "enable", "Enable");
    std::fprintf(f, " ;\n        lv2:default 1 ;\n        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n"
                    "        lv2:designation lv2:enabled ;\n        lv2:portProperty lv2:toggled\n    ]");
    write_port_head(f, false, "lv2:OutputPort , lv2:ControlPort", PORT_LATENCY, "latency",
                    "Latency");
    std::fprintf(f, " ;\n        lv2:minimum 0 ;\n        lv2:maximum %d ;\n"
                    "        units:unit units:frame ;\n"
                    "        lv2:portProperty lv2:reportsLatency , lv2:integer\n    ]",
                 // the largest look-ahead at 192 kHz, the highest rate hosts commonly run
                 static_cast<int>(keyed_keys[KEY_LOOKAHEAD_MS].maximum * 192));
    write_port_head(f, false, "lv2:OutputPort , lv2:ControlPort", PORT_GAIN_REDUCTION,
                    "gain_reduction_db", "Gain reduction");
    std::fprintf(f, " ;\n        lv2:minimum 0.0 ;\n        lv2:maximum %s ;\n"
                    "        units:unit units:db\n    ]",
                 decimal(SOUNDKIT_LV2_METER_MAX_DB).c_str());

    for (int out = 0; out < 2; ++out) {
        for (int c = 0; c < v.channels; ++c) {
            const int index = PORT_AUDIO + out * v.channels + c;
            write_port_head(f, false,
                            out ? "lv2:OutputPort , lv2:AudioPort" : "lv2:InputPort , lv2:AudioPort",
                            index, std::string(out ? "out" : "in") + v.symbols[c],
                            std::string(out ? "Output" : "Input") + v.names[c]);
            std::fprintf(f, " ;\n        pg:group <%s#%s> ;\n        lv2:designation %s\n    ]",
                         v.uri, out ? "out" : "in", v.designations[c]);
        }
    }
    std::fprintf(f, " .\n\n");
}

const char kPrefixes[] =
    "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s OUTDIR BINARY VERSION LICENSE_URI\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    const std::string binary = argv[2];
    int major = 0, minor = 0, micro = 0;
    if (std::sscanf(argv[3], "%d.%d.%d", &major, &minor, &micro) != 3) {
        std::fprintf(stderr, "%s: version %s is not MAJOR.MINOR.MICRO\n", argv[0], argv[3]);
        return 1;
    }
    // LV2 versions have no major number: the plugin URI is the major version.
    (void)major;
    const char *license = argv[4];

    FILE *manifest = std::fopen((dir + "/manifest.ttl").c_str(), "w");
    FILE *plugins = std::fopen((dir + "/dynamics.ttl").c_str(), "w");
    if (manifest == nullptr || plugins == nullptr) {
        std::fprintf(stderr, "%s: %s: cannot write the bundle's files\n", argv[0], dir.c_str());
        return 1;
    }
    std::fputs("@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
               "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n", manifest);
    std::fputs(kPrefixes, plugins);
    for (const Variant &v : kVariants) {
        std::fprintf(manifest, "<%s>\n    a lv2:Plugin ;\n    lv2:binary <%s> ;\n"
                               "    rdfs:seeAlso <dynamics.ttl> .\n\n", v.uri, binary.c_str());
        write_plugin(plugins, v, binary, minor, micro, license);
    }
    const bool ok = std::fclose(manifest) == 0 && std::fclose(plugins) == 0;
    if (!ok) std::fprintf(stderr, "%s: %s: cannot write the bundle's files\n", argv[0], dir.c_str());
    return ok ? 0 : 1;
}

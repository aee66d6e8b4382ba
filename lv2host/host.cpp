// SPDX-License-Identifier: ISC
// The lilv side of the test host; see host.h.
#include "host.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#include <map>
#include <stdexcept>

#include "alloc_count.h"

namespace {

// Room for what an atom output port may write in one block.
constexpr std::size_t kAtomCapacity = 65536;

// Each port gets exactly one kind in host_load, and that kind decides which buffer it is connected
// to. The order of the values matters: host_describe_ports uses them as indexes into its table of
// names, so SideChainIn, value 4, must match the fifth name.
enum class PortKind { ControlIn, ControlOut, AudioIn, AudioOut, SideChainIn, AtomIn, AtomOut, Other };

}  // namespace

// Everything the plugin instance points into for its whole life: control values, side-chain and
// atom buffers, the URID table and the option values. The map handle and the options hold
// addresses inside this object, so it must stay where host_load allocated it and must not be
// copied or moved.
struct HostPlugin {
    LilvWorld *world = nullptr;
    const LilvPlugin *plugin = nullptr;
    LilvInstance *instance = nullptr;
    int max_block = 0;

    std::vector<PortKind> kinds;
    // Sized once, before any port is connected. The plugin keeps the address of its element, so a
    // later resize would leave it with dangling pointers.
    std::vector<float> controls;                 // one per port (controls only used)
    std::vector<std::vector<float>> side_chains; // silence for side-chain inputs
    // One buffer per atom port, inputs and outputs together in port order; reset_atoms relies on
    // that order to find the buffer of a port.
    std::vector<std::vector<uint64_t>> atoms;    // 8-byte aligned sequence buffers
    std::vector<uint32_t> audio_in, audio_out;   // main audio ports, in index order
    std::map<std::string, uint32_t> by_symbol;
    // -1 while the plugin reports no latency, else an index into controls.
    int latency_port = -1;
    long long fp_changes = 0;  // runs after which the floating-point control word differed

    // urid:map: a host-wide table; plugins map their URIs when instantiated.
    std::vector<std::string> uris;
    LV2_URID_Map map = {};
    LV2_Feature map_feature = {};
    int32_t block_min = 1, block_max = 0, block_nominal = 0;
    float rate_f = 0;
    std::vector<LV2_Options_Option> options;
    LV2_Feature options_feature = {};
    LV2_Feature bounded_feature = {};
    const LV2_Feature *features[4] = {};

    // A URID is the position in uris plus one, as 0 is reserved in LV2 for "no URID": the first
    // URI mapped gets 1, the second 2. Entries are never removed or reordered, so an id handed to
    // the plugin stays valid.
    LV2_URID urid(const char *uri) {
        for (std::size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri) return static_cast<LV2_URID>(i + 1);
        uris.emplace_back(uri);
        return static_cast<LV2_URID>(uris.size());
    }
};

namespace {

// The C callback behind urid:map. The handle is the HostPlugin that host_load put into map, so
// plugin and host share one table and their ids can be compared.
LV2_URID map_uri(LV2_URID_Map_Handle handle, const char *uri) {
    return static_cast<HostPlugin *>(handle)->urid(uri);
}

bool is_a(const HostPlugin &p, const LilvPort *port, const char *class_uri) {
    LilvNode *node = lilv_new_uri(p.world, class_uri);
    const bool yes = lilv_port_is_a(p.plugin, port, node);
    lilv_node_free(node);
    return yes;
}

bool has_property(const HostPlugin &p, const LilvPort *port, const char *property_uri) {
    LilvNode *node = lilv_new_uri(p.world, property_uri);
    const bool yes = lilv_port_has_property(p.plugin, port, node);
    lilv_node_free(node);
    return yes;
}

// Writes the header each atom port must show at the start of a block. It has to run before every
// block, because a plugin replaces the header of an output with that of the sequence it wrote, and
// the free space would no longer be announced there.
void reset_atoms(HostPlugin &p) {
    const LV2_URID sequence = p.urid(LV2_ATOM__Sequence);
    const LV2_URID chunk = p.urid(LV2_ATOM__Chunk);
    std::size_t a = 0;
    for (std::size_t i = 0; i < p.kinds.size(); ++i) {
        if (p.kinds[i] != PortKind::AtomIn && p.kinds[i] != PortKind::AtomOut) continue;
        // The counter a advances on atom ports only. With atom ports at indexes 3 and 7, port 3
        // takes atoms[0] and port 7 takes atoms[1], the order in which host_load added them.
        auto *seq = reinterpret_cast<LV2_Atom_Sequence *>(p.atoms[a++].data());
        if (p.kinds[i] == PortKind::AtomIn) {
            seq->atom.size = sizeof(LV2_Atom_Sequence_Body);  // empty
            seq->atom.type = sequence;
            seq->body.unit = 0;
            seq->body.pad = 0;
        } else {
            // An atom's size leaves out its own 8-byte header, so the plugin is offered 65536 - 8
            // = 65528 bytes.
            seq->atom.size = kAtomCapacity - sizeof(LV2_Atom);  // room to write
            seq->atom.type = chunk;
        }
    }
}

}  // namespace

// Also runs when host_load throws halfway, hence the null checks. The instance goes before the
// world, which owns the plugin description it was made from.
void HostPluginDeleter::operator()(HostPlugin *p) const {
    if (p->instance != nullptr) {
        lilv_instance_deactivate(p->instance);
        lilv_instance_free(p->instance);
    }
    if (p->world != nullptr) lilv_world_free(p->world);
    delete p;
}

HostPluginPtr host_load(const HostSetup &setup) {
    HostPluginPtr p(new HostPlugin);
    p->world = lilv_world_new();
    p->max_block = setup.max_block;
    if (!setup.bundle.empty()) {
        std::string dir = setup.bundle;
        // A bundle URI must end in a slash, or relative file names in its manifest would resolve
        // against the parent directory: "build/gain.lv2" becomes "build/gain.lv2/".
        if (dir.back() != '/') dir += '/';
        LilvNode *bundle = lilv_new_file_uri(p->world, nullptr, dir.c_str());
        lilv_world_load_bundle(p->world, bundle);
        lilv_node_free(bundle);
    }
    lilv_world_load_all(p->world);
    LilvNode *uri = lilv_new_uri(p->world, setup.uri.c_str());
    p->plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(p->world), uri);
    lilv_node_free(uri);
    if (p->plugin == nullptr) throw std::runtime_error(setup.uri + ": no such plugin");

    const uint32_t ports = lilv_plugin_get_num_ports(p->plugin);
    p->kinds.assign(ports, PortKind::Other);
    p->controls.assign(ports, 0.0f);
    // NAN marks a port without a declared default; for a control port it becomes 0 below, so that
    // the plugin never starts from a NaN control.
    std::vector<float> defaults(ports, NAN);
    lilv_plugin_get_port_ranges_float(p->plugin, nullptr, nullptr, defaults.data());
    for (uint32_t i = 0; i < ports; ++i) {
        const LilvPort *port = lilv_plugin_get_port_by_index(p->plugin, i);
        const bool input = is_a(*p, port, LV2_CORE__InputPort);
        p->by_symbol[lilv_node_as_string(lilv_port_get_symbol(p->plugin, port))] = i;
        PortKind kind = PortKind::Other;
        if (is_a(*p, port, LV2_CORE__ControlPort)) {
            kind = input ? PortKind::ControlIn : PortKind::ControlOut;
            p->controls[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
        } else if (is_a(*p, port, LV2_CORE__AudioPort)) {
            if (!input) {
                kind = PortKind::AudioOut;
            } else if (has_property(*p, port, LV2_CORE_PREFIX "isSideChain")) {
                kind = PortKind::SideChainIn;
            } else {
                kind = PortKind::AudioIn;
            }
        } else if (is_a(*p, port, LV2_ATOM__AtomPort)) {
            kind = input ? PortKind::AtomIn : PortKind::AtomOut;
        } else if (!has_property(*p, port, LV2_CORE__connectionOptional)) {
            throw std::runtime_error(setup.uri + ": port " + std::to_string(i) +
                                     " is of a type this host does not connect");
        }
        p->kinds[i] = kind;
    }
    if (lilv_plugin_has_latency(p->plugin))
        p->latency_port = static_cast<int>(lilv_plugin_get_latency_port_index(p->plugin));

    // The map must work before instantiation, as plugins usually map their URIs while being
    // instantiated.
    p->map = {p.get(), map_uri};
    p->map_feature = {LV2_URID__map, &p->map};
    p->block_max = setup.max_block;
    p->block_nominal = setup.max_block;
    p->rate_f = static_cast<float>(setup.rate);
    const LV2_URID int_type = p->urid(LV2_ATOM__Int);
    const LV2_URID float_type = p->urid(LV2_ATOM__Float);
    // The options carry pointers to the block_ and rate_f members, not copies, so those are set
    // first. The entry of zeros ends the array, and the vector must not grow once options_feature
    // holds its data pointer.
    p->options = {
        {LV2_OPTIONS_INSTANCE, 0, p->urid(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), int_type,
         &p->block_min},
        {LV2_OPTIONS_INSTANCE, 0, p->urid(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), int_type,
         &p->block_max},
        {LV2_OPTIONS_INSTANCE, 0, p->urid(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t),
         int_type, &p->block_nominal},
        {LV2_OPTIONS_INSTANCE, 0, p->urid("http://lv2plug.in/ns/lv2core#sampleRate"),
         sizeof(float), float_type, &p->rate_f},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    p->options_feature = {LV2_OPTIONS__options, p->options.data()};
    p->bounded_feature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    p->features[0] = &p->map_feature;
    p->features[1] = &p->options_feature;
    p->features[2] = &p->bounded_feature;
    p->features[3] = nullptr;

    p->instance = lilv_plugin_instantiate(p->plugin, setup.rate, p->features);
    if (p->instance == nullptr) throw std::runtime_error(setup.uri + ": cannot instantiate");

    // Connecting needs the instance, hence a second pass over the ports. Main audio ports are only
    // listed here, since their buffers belong to the caller and are connected in host_run.
    for (uint32_t i = 0; i < ports; ++i) {
        switch (p->kinds[i]) {
            case PortKind::ControlIn:
            case PortKind::ControlOut:
                lilv_instance_connect_port(p->instance, i, &p->controls[i]);
                break;
            case PortKind::AudioIn:
                p->audio_in.push_back(i);
                break;
            case PortKind::AudioOut:
                p->audio_out.push_back(i);
                break;
            case PortKind::SideChainIn:
                // Growing the outer vector moves the inner ones but leaves their heap storage in
                // place, so addresses already given to the plugin stay valid. The same holds for
                // atoms.
                p->side_chains.emplace_back(static_cast<std::size_t>(setup.max_block), 0.0f);
                lilv_instance_connect_port(p->instance, i, p->side_chains.back().data());
                break;
            case PortKind::AtomIn:
            case PortKind::AtomOut:
                p->atoms.emplace_back(kAtomCapacity / sizeof(uint64_t), 0);
                lilv_instance_connect_port(p->instance, i, p->atoms.back().data());
                break;
            case PortKind::Other:
                lilv_instance_connect_port(p->instance, i, nullptr);
                break;
        }
    }
    return p;
}

int host_audio_inputs(const HostPlugin &p) { return static_cast<int>(p.audio_in.size()); }
int host_audio_outputs(const HostPlugin &p) { return static_cast<int>(p.audio_out.size()); }

// Writes straight into the float the plugin is connected to, so the next run sees it. The value is
// not clamped to the port's range.
bool host_set_control(HostPlugin &p, const std::string &symbol, float value) {
    const auto it = p.by_symbol.find(symbol);
    if (it == p.by_symbol.end() || p.kinds[it->second] != PortKind::ControlIn) return false;
    p.controls[it->second] = value;
    return true;
}

float host_output_control(const HostPlugin &p, const std::string &symbol, float missing) {
    const auto it = p.by_symbol.find(symbol);
    if (it == p.by_symbol.end() || p.kinds[it->second] != PortKind::ControlOut) return missing;
    return p.controls[it->second];
}

// Reads what the plugin last wrote to its latency port; before the first run that is still the
// starting value from host_load.
float host_latency(const HostPlugin &p) {
    return p.latency_port < 0 ? 0.0f : p.controls[static_cast<std::size_t>(p.latency_port)];
}

std::vector<std::string> host_describe_ports(const HostPlugin &p) {
    const uint32_t ports = lilv_plugin_get_num_ports(p.plugin);
    std::vector<float> mins(ports, NAN), maxs(ports, NAN), defs(ports, NAN);
    lilv_plugin_get_port_ranges_float(p.plugin, mins.data(), maxs.data(), defs.data());
    static const char *const kKindNames[] = {"control-in", "control-out", "audio-in", "audio-out",
                                             "sidechain-in", "atom-in", "atom-out", "other"};
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < ports; ++i) {
        const LilvPort *port = lilv_plugin_get_port_by_index(p.plugin, i);
        char numbers[128];
        // Nine significant digits are enough to read a float back exactly. A limit the bundle does
        // not declare prints as nan.
        std::snprintf(numbers, sizeof numbers, " %.9g %.9g %.9g", defs[i], mins[i], maxs[i]);
        std::string line = std::to_string(i) + " " +
                           lilv_node_as_string(lilv_port_get_symbol(p.plugin, port)) + " " +
                           kKindNames[static_cast<int>(p.kinds[i])] + numbers;
        LilvNodes *properties = lilv_port_get_properties(p.plugin, port);
        LILV_FOREACH (nodes, it, properties) {
            line += " ";
            line += lilv_node_as_uri(lilv_nodes_get(properties, it));
        }
        lilv_nodes_free(properties);
        LilvNode *unit_predicate = lilv_new_uri(p.world, "http://lv2plug.in/ns/extensions/units#unit");
        LilvNodes *units = lilv_port_get_value(p.plugin, port, unit_predicate);
        LILV_FOREACH (nodes, it, units) {
            line += " unit=";
            line += lilv_node_as_uri(lilv_nodes_get(units, it));
        }
        lilv_nodes_free(units);
        lilv_node_free(unit_predicate);
        lines.push_back(line);
    }
    return lines;
}

namespace {

// Takes ownership of the node: the text is copied out before the node is freed, so callers pass
// only nodes they own. A null node gives an empty string.
std::string node_text(LilvNode *node) {
    std::string text = node != nullptr ? lilv_node_as_string(node) : "";
    lilv_node_free(node);
    return text;
}

// Called by lilv for each port value stored in a preset. Values that are not an atom:Float, and
// symbols that are not control inputs, are skipped without an error.
void set_port_value(const char *symbol, void *data, const void *value, uint32_t size, uint32_t type) {
    auto *p = static_cast<HostPlugin *>(data);
    if (size != sizeof(float) || type != p->urid(LV2_ATOM__Float)) return;
    host_set_control(*p, symbol, *static_cast<const float *>(value));
}

}  // namespace

std::vector<std::string> host_describe_plugin(const HostPlugin &p) {
    std::vector<std::string> lines;
    lines.push_back("name=" + node_text(lilv_plugin_get_name(p.plugin)));
    lines.push_back("author=" + node_text(lilv_plugin_get_author_name(p.plugin)));
    std::string project;
    if (LilvNode *node = lilv_plugin_get_project(p.plugin)) {
        LilvNode *name = lilv_new_uri(p.world, "http://usefulinc.com/ns/doap#name");
        project = node_text(lilv_world_get(p.world, node, name, nullptr));
        lilv_node_free(name);
        lilv_node_free(node);
    }
    lines.push_back("project=" + project);
    LilvNode *preset_class = lilv_new_uri(p.world, "http://lv2plug.in/ns/ext/presets#Preset");
    LilvNode *label = lilv_new_uri(p.world, "http://www.w3.org/2000/01/rdf-schema#label");
    LilvNodes *presets = lilv_plugin_get_related(p.plugin, preset_class);
    LILV_FOREACH (nodes, it, presets) {
        const LilvNode *preset = lilv_nodes_get(presets, it);
        // A preset's label usually sits in a file of its own that the manifest only refers to, so
        // it must be loaded before the label can be read.
        lilv_world_load_resource(p.world, preset);
        lines.push_back(std::string("preset=") + lilv_node_as_uri(preset) + " " +
                        node_text(lilv_world_get(p.world, preset, label, nullptr)));
    }
    lilv_nodes_free(presets);
    lilv_node_free(label);
    lilv_node_free(preset_class);
    return lines;
}

void host_apply_preset(HostPlugin &p, const std::string &preset_uri) {
    LilvNode *preset = lilv_new_uri(p.world, preset_uri.c_str());
    lilv_world_load_resource(p.world, preset);
    // The state is built with the host's own map, so the value types it passes to set_port_value
    // are ids from the same table. Controls the preset does not mention keep their values.
    LilvState *state = lilv_state_new_from_world(p.world, &p.map, preset);
    lilv_node_free(preset);
    if (state == nullptr) throw std::runtime_error(preset_uri + ": no such preset");
    lilv_state_restore(state, p.instance, set_port_value, &p, 0, nullptr);
    lilv_state_free(state);
}

int host_side_chains(const HostPlugin &p) { return static_cast<int>(p.side_chains.size()); }

// The buffers are not cleared by host_run: what is written here stays until the next call
// overwrites it. Frames must not exceed max_block, the length of each buffer.
void host_set_side_chain(HostPlugin &p, const float *const *key, int channels, int frames) {
    const int inputs = host_side_chains(p);
    for (int s = 0; s < inputs; ++s) {
        float *to = p.side_chains[static_cast<std::size_t>(s)].data();
        for (int i = 0; i < frames; ++i) {
            float v = 0.0f;
            if (key != nullptr && channels == inputs) {
                v = key[s][i];
            } else if (key != nullptr && channels == 1) {
                v = key[0][i];
            } else if (key != nullptr) {
                // With neither a matching count nor a single channel, every input gets the same
                // mean: key samples 0.3, 0.6 and 0.9 on two inputs give 0.6 on both.
                double sum = 0.0;
                for (int c = 0; c < channels; ++c) sum += key[c][i];
                v = static_cast<float>(sum / channels);
            }
            to[i] = v;
        }
    }
}

// Call once after host_load and before the first host_run; the atom buffers get valid headers
// before the plugin becomes active.
void host_activate(HostPlugin &p) {
    reset_atoms(p);
    lilv_instance_activate(p.instance);
}

void host_run(HostPlugin &p, const float *const *in, float *const *out, int frames,
              bool count_allocations) {
    // Entry c belongs to the c-th main input in port order, side-chains not counted. The cast is
    // needed because lilv takes a non-const pointer for inputs and outputs alike.
    for (std::size_t c = 0; c < p.audio_in.size(); ++c)
        lilv_instance_connect_port(p.instance, p.audio_in[c], const_cast<float *>(in[c]));
    for (std::size_t c = 0; c < p.audio_out.size(); ++c)
        lilv_instance_connect_port(p.instance, p.audio_out[c], out[c]);
    if (!p.atoms.empty()) reset_atoms(p);
#if defined(__SSE__)
    const unsigned control_word = _mm_getcsr();
#endif
    // The switch encloses run() alone, so the host's own work above is not counted. It is
    // process-wide, so heap calls of other threads in that window count too, and the total keeps
    // growing from block to block.
    if (count_allocations) alloc_count_enable(true);
    lilv_instance_run(p.instance, static_cast<uint32_t>(frames));
    if (count_allocations) alloc_count_enable(false);
#if defined(__SSE__)
    // Only the control bits (rounding, flush-to-zero, masks), not the
    // sticky exception flags that any arithmetic may raise.
    constexpr unsigned kControlBits = 0xffc0u;
    // From 0x1f80, a run that leaves 0x9f80 (flush-to-zero on) is counted, while 0x1fa0 (only an
    // exception flag raised) is not. The word is not put back, so a plugin that switches the mode
    // once and leaves it on adds one, not one per block.
    if ((_mm_getcsr() & kControlBits) != (control_word & kControlBits)) ++p.fp_changes;
#endif
}

// Stays 0 in builds without SSE, where the control word is not compared.
long long host_fp_environment_changes(const HostPlugin &p) { return p.fp_changes; }

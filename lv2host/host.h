// SPDX-License-Identifier: ISC
// A minimal LV2 host on lilv: loads one plugin, connects every port, and runs
// it block by block over planar float buffers. It offers the features that
// common dynamics plugins ask for (urid:map, options with the block lengths,
// bounded block length) and gives atom ports an empty sequence, so that the
// kit's plugins and their peers run in the same host.
#ifndef SOUNDKIT_LV2HOST_HOST_H
#define SOUNDKIT_LV2HOST_HOST_H

#include <memory>
#include <string>
#include <vector>

struct HostPlugin;  // lilv world, plugin and instance, and the ports' buffers

struct HostSetup {
    std::string bundle;   // a bundle directory to load besides the installed ones ("" none)
    std::string uri;
    double rate = 48000.0;
    int max_block = 512;  // the longest block run() gets
};

struct HostPluginDeleter {
    void operator()(HostPlugin *p) const;
};
using HostPluginPtr = std::unique_ptr<HostPlugin, HostPluginDeleter>;

// Loads and instantiates the plugin (not yet activated); throws
// std::runtime_error with the reason when it cannot.
HostPluginPtr host_load(const HostSetup &setup);

// The plugin's main audio channels: its audio inputs and outputs that are
// not side-chains.
int host_audio_inputs(const HostPlugin &p);
int host_audio_outputs(const HostPlugin &p);

// Control ports by symbol; false if the plugin has no such input port.
bool host_set_control(HostPlugin &p, const std::string &symbol, float value);
// An output control by symbol, or `missing` if there is none.
float host_output_control(const HostPlugin &p, const std::string &symbol, float missing);
// The reported latency in frames, 0 for a plugin that reports none.
float host_latency(const HostPlugin &p);

// One line per port: index, symbol, direction and type, default, minimum,
// maximum, properties and units (unit=URI), as lilv reads them from the bundle.
std::vector<std::string> host_describe_ports(const HostPlugin &p);

// key=value lines about the plugin as a host shows it: name=, author= (the
// maintainer, on the plugin or its project), project= (the project's name),
// and one preset=URI LABEL line per preset.
std::vector<std::string> host_describe_plugin(const HostPlugin &p);

// Sets the control inputs to a preset's values (by the preset's URI, as
// lv2info lists them); throws std::runtime_error if there is no such preset.
void host_apply_preset(HostPlugin &p, const std::string &preset_uri);

// The plugin's side-chain inputs (lv2:isSideChain audio inputs).
int host_side_chains(const HostPlugin &p);
// The next block's side-chain input: `frames` frames of a key of `channels`
// planar channels onto the side-chain inputs (channel for channel, one
// channel onto all, else the mean of the key's channels); key nullptr:
// silence, as they get without a call.
void host_set_side_chain(HostPlugin &p, const float *const *key, int channels, int frames);

void host_activate(HostPlugin &p);

// Runs one block of `frames` (<= max_block): in[c] and out[c] for the main
// channels; side-chain inputs get silence. Heap calls inside run() are
// counted when `count_allocations` is set.
void host_run(HostPlugin &p, const float *const *in, float *const *out, int frames,
              bool count_allocations);

// How many runs left the floating-point control word (rounding,
// flush-to-zero) other than they found it.
long long host_fp_environment_changes(const HostPlugin &p);

#endif  // SOUNDKIT_LV2HOST_HOST_H

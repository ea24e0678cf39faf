// The runtime-provisioning library: the agent runtime's paths, install plan, checkpoints,
// model configuration and command-line access.
namespace ov::provisioner {}

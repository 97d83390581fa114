// grok_auth/commands.hpp: the Grok sign-in IPC commands. Every rejection is the GrokAuthError
// record, never a text.
#pragma once
#include "sidecar/registry.hpp"
#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::grok_auth {

class GrokAuthService;

// `sidecars` runs the verification request; null leaves verification unavailable.
void register_grok_auth_commands(ipc::Registry& registry, std::shared_ptr<GrokAuthService> service,
                                 sidecar::SharedSidecarState sidecars);

} // namespace pm::grok_auth

// grok_auth/commands.hpp: the Grok sign-in IPC commands. Every rejection is the GrokAuthError
// record, never a text.
#pragma once
#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::grok_auth {

class GrokAuthService;

void register_grok_auth_commands(ipc::Registry& registry, std::shared_ptr<GrokAuthService> service);

} // namespace pm::grok_auth

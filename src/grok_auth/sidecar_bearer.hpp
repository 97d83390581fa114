// grok_auth/sidecar_bearer.hpp: what the management API's bearer route calls: the sign-in
// manager behind the route's own credential interface.
#pragma once
#include "management_api/grok_bearer.hpp"
#include <memory>

namespace pm::grok_auth {

class GrokAuthService;

std::shared_ptr<management_api::GrokCredentialSource> grok_credential_source(std::shared_ptr<GrokAuthService> service);

} // namespace pm::grok_auth

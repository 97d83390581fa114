// grok_auth/projection.hpp: the record `providerVerifyStatus["xai-sub"]` of config.json, derived
// from the credential store. No token, lineage or credential version reaches the settings file.
#pragma once
#include "core/app_handle.hpp"
#include "grok_auth/store.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <filesystem>

namespace pm::grok_auth {

inline constexpr const char* kGrokProviderId = "xai-sub";

// Changes the settings object `settings` in place: present while the store holds a grant and is
// not quarantined.
Result<void> apply_provider_projection(Json& settings, const GrokCredentialStore& store);

// The store of the data folder `data_dir` projected into its config.json: store lock, then the
// settings lock inside it; re-reads both there. Emits "agent:config-changed" {} through `app` when
// the locked work succeeded.
GrokResult<void> persist_provider_projection_blocking(const std::filesystem::path& data_dir,
                                                      const core::SharedAppHandle& app);
runtime::awaitable<GrokResult<void>> persist_provider_projection(std::filesystem::path data_dir,
                                                                 core::SharedAppHandle app);

} // namespace pm::grok_auth

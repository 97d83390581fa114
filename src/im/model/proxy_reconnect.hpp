// im/model/proxy_reconnect.hpp: restarting every running agent channel and stand-alone bot after
// the general proxy changed, each once it has no reply in progress, as one background batch that a
// newer change supersedes.
#pragma once
#include "im/model/auto_start.hpp"
#include "im/model/channel_view.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sidecar/proxy.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace pm::im {

// Whether the batch of a generation is still the newest one.
using GenerationCurrent = std::function<bool(std::uint64_t generation)>;
// Current while the proxy propagation's reconnect generation still holds it.
GenerationCurrent proxy_generation_current(std::shared_ptr<const sidecar::ProxyPropagation> propagation);

// True once the channel is idle (no reply slot, no model work) and its gate was closed by this
// call; false when the batch was superseded or someone else had closed the gate. Checks every 200 ms.
runtime::awaitable<bool> wait_for_channel_idle(ChannelView& channel, std::uint64_t generation,
                                               const GenerationCurrent& current);

// The batch. `batch_lock` serialises batches.
runtime::awaitable<void> reconcile_channels_after_general_proxy_change(ImBackground ctx, std::uint64_t generation,
                                                                       std::shared_ptr<runtime::AsyncMutex> batch_lock,
                                                                       GenerationCurrent current);

// The proxy propagation's view of the running IM channels: the ports only the bots' routers know,
// the counts, and the batch it schedules.
std::shared_ptr<sidecar::GeneralProxyOwners> im_general_proxy_owners(ImBackground ctx, GenerationCurrent current);

} // namespace pm::im

// app/im_wiring.hpp: what the IM background work (auto-start, the channel monitor, the reconnects
// after a proxy change) is handed from the application's state.
#pragma once
#include "app/shared_state.hpp"
#include "im/model/auto_start.hpp"

#include <memory>

namespace pm::core {
class AppHandle;
}

namespace pm::app {

im::ImBackground im_background(const SharedState& state, std::shared_ptr<core::AppHandle> app);

} // namespace pm::app

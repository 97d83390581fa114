#include "app/im_wiring.hpp"

#include "sidecar/manager.hpp"

namespace pm::app {

im::ImBackground im_background(const SharedState& state, std::shared_ptr<core::AppHandle> app) {
    im::ImBackground ctx;
    ctx.app = std::move(app);
    ctx.data_dir = state.data_dir;
    ctx.agents = state.agents;
    ctx.bots = state.im_bots;
    ctx.sidecars = state.sidecars;
    ctx.services = state.im_runtime;
    return ctx;
}

} // namespace pm::app

// im/control/control_view.hpp: the control view of a running channel, whichever kind it is: one
// that implements the view itself, or a bot instance seen through its context's cells.
#pragma once
#include "im/model/running.hpp"
#include "im/router/channel_control.hpp"

#include <memory>

namespace pm::im {

// Null when the channel offers none (a channel of another kind, or none at all). The view shares
// the channel's cells: writing through it changes the running channel.
std::shared_ptr<ChannelControlView> control_view_of(const ChannelViewPtr& channel);

} // namespace pm::im

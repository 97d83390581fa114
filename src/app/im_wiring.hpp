// app/im_wiring.hpp: what the IM background work (auto-start, the channel monitor, the reconnects
// after a proxy change) is handed from the application's state, and what other subsystems ask of
// the running channels.
#pragma once
#include "app/shared_state.hpp"
#include "im/control/for_app.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace pm::core {
class AppHandle;
}
namespace pm::session_goal {
class GoalImChannels;
}
namespace pm::im::bot {
struct ChannelControlSeams;
}

namespace pm::app {

im::ImBackground im_background(const SharedState& state, std::shared_ptr<core::AppHandle> app);

// The chat commands' writes through channel control: the channel's entry of config.json, the
// agent's stored runtime configuration and model (then the running agent reloaded), the provider
// list, and the file-lock freeze of a chat's idle session on /new.
im::bot::ChannelControlSeams im_chat_command_seams(im::ImBackground ctx);

// Goals' view of IM: the chat bound to a goal's session (a group chat drops a bare NO_REPLY) and
// every session a running or configured channel binds (`data_dir` holds config.json).
std::shared_ptr<session_goal::GoalImChannels> goal_im_channels(std::weak_ptr<AgentState> agents,
                                                               std::weak_ptr<ImBotState> bots,
                                                               std::optional<std::filesystem::path> data_dir);

} // namespace pm::app

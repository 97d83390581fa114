// im/control/for_app.hpp: the IM layer as the application sees it, the one header of im/ that
// src/app includes. It builds the IM state at start (the plugin bridge's service, the bridge
// launcher, the bot runtime's installable calls, the heartbeat and session lookups), binds the
// channel control commands, wires the front end's seams (reply routing, config patches, frozen
// sessions, reloads of a saved agent, snapshots of a channel's live settings, agent writes),
// brings the enabled channels back after launch, restarts them when the general proxy changes
// and stops every channel instance at exit.
#pragma once
#include "im/adapter/reply_router.hpp"
#include "im/bot/control_seams.hpp"
#include "im/bot/lifecycle.hpp"
#include "im/bot/plugin_bridge_launcher.hpp"
#include "im/control/commands.hpp"
#include "im/control/config_patch.hpp"
#include "im/control/file_lock_freeze.hpp"
#include "im/control/reload.hpp"
#include "im/control/snapshot.hpp"
#include "im/model/agent_writes.hpp"
#include "im/model/auto_start.hpp"
#include "im/model/bot_runtime.hpp"
#include "im/model/channel_view.hpp"
#include "im/model/proxy_reconnect.hpp"
#include "im/model/running_access.hpp"
#include "im/plugin_bridge/service.hpp"
#include "im/router/heartbeat.hpp"
#include "im/router/session_lookup.hpp"

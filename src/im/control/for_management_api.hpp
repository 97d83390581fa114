// im/control/for_management_api.hpp: the IM layer as the management API sees it, the one header
// of im/ that src/management_api includes: the running channels and stand-alone bots and their
// lifecycle (start, stop, reload of a saved agent), a channel's adapter, session router, health
// record and heartbeat routing, the reply routers the mirror route feeds, the inbound message and
// text helpers, and the plugin bridge's service and catalogue.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/message_text.hpp"
#include "im/adapter/reply_router.hpp"
#include "im/control/channel_lifecycle.hpp"
#include "im/control/reload.hpp"
#include "im/model/bot_runtime.hpp"
#include "im/model/channel_view.hpp"
#include "im/model/heartbeat_routing.hpp"
#include "im/model/messages.hpp"
#include "im/model/running_access.hpp"
#include "im/model/util.hpp"
#include "im/plugin_bridge/catalogue.hpp"
#include "im/plugin_bridge/service.hpp"
#include "im/router/channel_parts.hpp"
#include "im/router/health.hpp"
#include "im/router/session_lookup.hpp"
#include "im/router/session_router.hpp"

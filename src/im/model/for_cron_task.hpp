// im/model/for_cron_task.hpp: the IM layer as scheduled tasks see it, the one header of im/ that
// src/cron_task includes: the agents and channels of config.json, the running IM state whose
// channels deliver a task's result, the heartbeat routing of a running agent, and the message
// kinds and the pending task result a channel sends with its next reply.
#pragma once
#include "im/model/channel_view.hpp"
#include "im/model/config_store.hpp"
#include "im/model/heartbeat_routing.hpp"
#include "im/model/messages.hpp"
#include "im/model/running_access.hpp"
#include "im/model/types.hpp"

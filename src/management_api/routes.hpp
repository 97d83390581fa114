// management_api/routes.hpp: the services the route bodies call, the route table (74 routes in
// registration order) and the route bodies of this build.
#pragma once
#include "core/app_dirs.hpp"
#include "core/app_handle.hpp"
#include "management_api/authority.hpp"
#include "management_api/envelope.hpp"
#include "net/http_server.hpp"
#include "runtime/runtime.hpp"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pm::tasks {
enum class TaskStatus;
class TaskStore;
class ThoughtStore;
class TaskSchedulerController;
} // namespace pm::tasks

namespace pm::core {
class SdkChildCircuit;
}

namespace pm::cron_task {
class CronTaskManager;
}

namespace pm::session_goal {
class SessionGoalManager;
}

namespace pm::im {
struct ImRuntimeServices;
}

namespace pm::im::plugin_bridge {
struct PluginBridgeState;
}
namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::management_api {

class GrokCredentialSource;

struct ManagementServices {
    std::shared_ptr<tasks::TaskStore> tasks;        // null: "task store not initialized"
    std::shared_ptr<tasks::ThoughtStore> thoughts;  // null: "thought store not initialized"
    std::shared_ptr<tasks::TaskSchedulerController> scheduler;  // null: a bare one is made
    std::shared_ptr<cron_task::CronTaskManager> cron;  // null: one over the services above is made
    std::shared_ptr<session_goal::SessionGoalManager> goals;  // null: the goal routes are unavailable
    // The front end's application handle; none or null: not available yet.
    std::function<std::shared_ptr<core::AppHandle>()> app_handle;
    std::shared_ptr<GrokCredentialSource> grok;  // null: signed out
    // The home and the data folder (the channels' files, the settings file the bot routes guard,
    // management-api.json, which is not published when no home is known).
    core::AppDirs dirs;
    // The one check of every file a route opens for an agent (media sent to a chat), kept for the
    // run; null: one of the server's own for `dirs`' home.
    std::shared_ptr<workspace_files::ProtectedIdentities> protected_files;
    // The channels' runtime and lifecycle locks (stopping and reloading agent channels); null:
    // one that creates nothing and stops what it is given.
    std::shared_ptr<im::ImRuntimeServices> im_runtime;
    // The group leaders of our spawn layer; none: core's.
    std::function<std::vector<pid_t>()> tracked_groups;
    // Plugin installs and removals, the bridges' inbound pushes; null: those routes answer unavailable.
    std::shared_ptr<im::plugin_bridge::PluginBridgeState> plugin_bridge;
    // The run's circuit breaker for the runtime's SDK launches; null: one of the server's own.
    std::shared_ptr<core::SdkChildCircuit> sdk_children;
    // The largest body a request may carry (tests use a small one).
    std::size_t body_limit = kManagementBodyLimit;
    // How long a bot wake waits for the chat session's sidecar to answer its text: a real I/O
    // time-out (tests use a short one).
    std::chrono::milliseconds system_event_timeout{10000};
};

struct RouteContext {
    ManagementServices services;
    RouteState state;
    std::atomic<std::uint16_t> server_port{0};  // once bound
};

using RouteBody = runtime::awaitable<net::HttpResponse> (*)(RouteContext& ctx, net::HttpRequest& request);

enum class RouteInput {
    none,         // reads neither body nor query
    body,         // a JSON body into a record
    query,        // a query string into a record
    unavailable,  // its owner is not part of this build
};

struct RouteSpec {
    std::string_view method;
    std::string_view path;
    RouteInput input = RouteInput::none;
    RouteBody body = nullptr;  // null for unavailable routes
};

// The list route's status filter: one name, or names joined by commas (blanks around them
// ignored, unknown names skipped); none when no status is left, which filters nothing.
std::optional<std::vector<tasks::TaskStatus>> parse_status_filter(std::string_view raw);

// The 74 routes in registration order.
const std::vector<RouteSpec>& management_route_table();

// ---- Route bodies ----
runtime::awaitable<net::HttpResponse> app_config_changed_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> sdk_child_admit_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> sdk_child_settle_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> grok_bearer_handler(RouteContext&, net::HttpRequest&);

runtime::awaitable<net::HttpResponse> create_cron_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> list_cron_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> status_cron_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> runs_cron_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> update_cron_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> delete_cron_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> run_cron_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> trigger_cron_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> stop_cron_handler(RouteContext&, net::HttpRequest&);

runtime::awaitable<net::HttpResponse> goal_get_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> goal_create_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> goal_turn_claim_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> goal_turn_finalize_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> goal_turn_abort_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> goal_turn_pause_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> goal_objective_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> goal_update_handler(RouteContext&, net::HttpRequest&);

runtime::awaitable<net::HttpResponse> task_list_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_get_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_create_direct_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_create_from_alignment_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_create_attached_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_update_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_update_status_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_turn_authorize_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_append_session_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_archive_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_delete_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_run_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_rerun_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_read_doc_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> task_write_doc_handler(RouteContext&, net::HttpRequest&);

runtime::awaitable<net::HttpResponse> thought_list_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> thought_create_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> inbox_deliver_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> inbox_start_session_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> session_watch_handler(RouteContext&, net::HttpRequest&);

runtime::awaitable<net::HttpResponse> space_list_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_whoami_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_assignee_list_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_goal_list_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_create_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_update_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_list_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_get_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_comment_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_comments_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_comment_get_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_status_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_claim_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_close_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_complete_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_issue_cancel_claim_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_claim_local_task_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_attachment_download_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_attachment_add_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> space_attachment_inspect_handler(RouteContext&, net::HttpRequest&);

// The IM channel views and the MCP reference removal.
runtime::awaitable<net::HttpResponse> remove_mcp_references_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> list_im_channels_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> agent_runtime_status_handler(RouteContext&, net::HttpRequest&);

// The plugin bridge: a bridge's inbound chat message; listing, installing and removing plugins.
runtime::awaitable<net::HttpResponse> handle_bridge_message(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> uninstall_plugin_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> list_plugins_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> install_plugin_handler(RouteContext&, net::HttpRequest&);
// The routes acting through one running channel named by its bot id.
runtime::awaitable<net::HttpResponse> wake_bot_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> send_media_handler(RouteContext&, net::HttpRequest&);
// A desktop turn copied into the chat its session is bound to.
runtime::awaitable<net::HttpResponse> mirror_to_channel_handler(RouteContext&, net::HttpRequest&);
// An agent's running state following its saved settings, and stopping its channels.
runtime::awaitable<net::HttpResponse> agent_reload_config_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> agent_stop_channel_handler(RouteContext&, net::HttpRequest&);
runtime::awaitable<net::HttpResponse> agent_stop_channels_handler(RouteContext&, net::HttpRequest&);

} // namespace pm::management_api

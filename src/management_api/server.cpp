/*
 * Serves the management API on the loopback address and answers from one route table. The
 * constructor fills in missing services and draws a token; start_management_api registers the
 * table's rows, installs the request filter, binds, and only then hands the port to the caller
 * settings, the route context and the file on disk. A request passes check_caller, then
 * server_route_gate, and reaches its handler through server_run_route with the shared
 * RouteContext. The setters write into that same context. stop() takes the listener down before it
 * ends the refusal summary and withdraws the file, and run() wraps the start for the event loop.
 */
#include "management_api/server.hpp"

#include "core/logger.hpp"
#include "core/process_cmd.hpp"
#include "core/runtime_launch_guard.hpp"
#include "core/utils/file_io.hpp"
#include "cron_task/manager.hpp"
#include "im/control/for_management_api.hpp"
#include "management_api/caller_check.hpp"
#include "management_api/envelope.hpp"
#include "management_api/grok_bearer.hpp"
#include "net/http_server.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "tasks/scheduler_controller.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace pm::management_api {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

// Short names for the table's input column. kBody has an effect in server_route_gate: it makes a
// JSON Content-Type mandatory before the handler is reached.
constexpr RouteInput kNone = RouteInput::none;
constexpr RouteInput kBody = RouteInput::body;
constexpr RouteInput kQuery = RouteInput::query;
constexpr RouteInput kAbsent = RouteInput::unavailable;

// The context comes in as a shared_ptr by value so that the coroutine frame owns a share of it.
// The handler gets only a reference, which therefore stays valid across its suspensions even if
// the server object lets go of its own share. The request is a plain reference and must be kept
// alive by whoever awaits this.
awaitable<net::HttpResponse> server_run_route(std::shared_ptr<RouteContext> ctx, RouteBody body,
                                              net::HttpRequest& request) {
    co_return co_await body(*ctx, request);
}

// The refusals counted in each minute, one line per reason, until the server stops.
awaitable<void> server_summarize_refusals(std::shared_ptr<CallerCheckSettings> caller) {
    // The loop has no exit of its own; stop() ends it by aborting the task. The caller settings
    // are held by shared_ptr for the same reason as the route context: the task may still be
    // suspended here while the server is going away.
    while (true) {
        co_await runtime::sleep_for(std::chrono::minutes(1));
        caller->refusals.summarize();
    }
}

net::HttpResponse server_empty(int status) {
    net::HttpResponse response;
    response.status = status;
    return response;
}

// The route table's answer to a request head, before its body is read: none lets it through.
std::optional<net::HttpResponse> server_route_gate(const net::HttpRequest& request) {
    // The first row with the path decides, so a path must stay on a single row: a second row with
    // another method would be answered 405 here even though start_management_api had registered
    // it.
    const RouteSpec* same_path = nullptr;
    for (const auto& spec : management_route_table()) {
        if (spec.path != request.path) continue;
        same_path = &spec;
        break;
    }
    // The checks run from general to specific. GET /api/cron/create finds its path but not its
    // method and gets 405; POST to the same path without a Content-Type gets the unsupported media
    // type reply; an unknown path gets 404 whatever its method.
    if (!same_path) return server_empty(404);
    if (same_path->method != request.method) return server_empty(405);
    if (same_path->input == RouteInput::unavailable) return unavailable_reply(request.path);
    if (same_path->input == RouteInput::body) {
        auto type = request.header("Content-Type");
        if (!type || !is_json_content_type(*type)) return unsupported_media_type();
    }
    return std::nullopt;
}

} // namespace

// Built once, on the first call, and immutable afterwards, so the reference stays valid for the
// life of the program and can be read from several threads. Both the registration loop and the
// gate read it, which means that adding a row here is enough to make a route reachable.
const std::vector<RouteSpec>& management_route_table() {
    static const std::vector<RouteSpec> table = {
        {"POST", "/api/app/config-changed", kNone, app_config_changed_handler},
        {"POST", "/api/runtime/sdk-child/admit", kBody, sdk_child_admit_handler},
        {"POST", "/api/runtime/sdk-child/settle", kBody, sdk_child_settle_handler},
        {"POST", "/api/cron/create", kBody, create_cron_handler},
        {"GET", "/api/cron/list", kQuery, list_cron_handler},
        {"POST", "/api/cron/update", kBody, update_cron_handler},
        {"POST", "/api/cron/delete", kBody, delete_cron_handler},
        {"POST", "/api/cron/run", kBody, run_cron_handler},
        {"POST", "/api/cron/trigger", kBody, trigger_cron_handler},
        {"GET", "/api/cron/runs", kQuery, runs_cron_handler},
        {"GET", "/api/cron/status", kQuery, status_cron_handler},
        {"GET", "/api/goal/get", kQuery, goal_get_handler},
        {"POST", "/api/goal/create", kBody, goal_create_handler},
        {"POST", "/api/goal/turn/claim", kBody, goal_turn_claim_handler},
        {"POST", "/api/goal/turn/finalize", kBody, goal_turn_finalize_handler},
        {"POST", "/api/goal/turn/abort", kBody, goal_turn_abort_handler},
        {"POST", "/api/goal/turn/pause", kBody, goal_turn_pause_handler},
        {"POST", "/api/goal/objective", kBody, goal_objective_handler},
        {"POST", "/api/goal/update", kBody, goal_update_handler},
        {"POST", "/api/mcp/remove-references", kBody, remove_mcp_references_handler},
        {"GET", "/api/im/channels", kNone, list_im_channels_handler},
        {"POST", "/api/im/wake", kBody, wake_bot_handler},
        {"POST", "/api/im/send-media", kBody, send_media_handler},
        {"POST", "/api/im/mirror", kBody, mirror_to_channel_handler},
        {"POST", "/api/im-bridge/message", kBody, handle_bridge_message},
        {"POST", "/api/cron/stop", kBody, stop_cron_handler},
        {"GET", "/api/plugin/list", kNone, list_plugins_handler},
        {"POST", "/api/plugin/install", kBody, install_plugin_handler},
        {"POST", "/api/plugin/uninstall", kBody, uninstall_plugin_handler},
        {"GET", "/api/agent/runtime-status", kNone, agent_runtime_status_handler},
        {"POST", "/api/agent/reload-config", kBody, agent_reload_config_handler},
        {"POST", "/api/agent/stop-channel", kBody, agent_stop_channel_handler},
        {"POST", "/api/agent/stop-channels", kBody, agent_stop_channels_handler},
        {"GET", "/api/task/list", kQuery, task_list_handler},
        {"GET", "/api/task/get", kQuery, task_get_handler},
        {"POST", "/api/task/create-direct", kBody, task_create_direct_handler},
        {"POST", "/api/task/create-from-alignment", kBody, task_create_from_alignment_handler},
        {"POST", "/api/task/create-attached", kBody, task_create_attached_handler},
        {"POST", "/api/task/update", kBody, task_update_handler},
        {"POST", "/api/task/update-status", kBody, task_update_status_handler},
        {"POST", "/api/task/turn/authorize", kBody, task_turn_authorize_handler},
        {"POST", "/api/task/append-session", kBody, task_append_session_handler},
        {"POST", "/api/task/archive", kBody, task_archive_handler},
        {"POST", "/api/task/delete", kBody, task_delete_handler},
        {"POST", "/api/task/run", kBody, task_run_handler},
        {"POST", "/api/task/rerun", kBody, task_rerun_handler},
        {"GET", "/api/task/read-doc", kQuery, task_read_doc_handler},
        {"POST", "/api/task/write-doc", kBody, task_write_doc_handler},
        {"GET", "/api/thought/list", kQuery, thought_list_handler},
        {"POST", "/api/thought/create", kBody, thought_create_handler},
        {"POST", "/api/space/list", kNone, space_list_handler},
        {"POST", "/api/space/whoami", kBody, space_whoami_handler},
        {"POST", "/api/space/assignee-list", kBody, space_assignee_list_handler},
        {"POST", "/api/space/goal-list", kBody, space_goal_list_handler},
        {"POST", "/api/space/issue-create", kBody, space_issue_create_handler},
        {"POST", "/api/space/issue-update", kBody, space_issue_update_handler},
        {"POST", "/api/space/issue-list", kBody, space_issue_list_handler},
        {"POST", "/api/space/issue-get", kBody, space_issue_get_handler},
        {"POST", "/api/space/issue-comment", kBody, space_issue_comment_handler},
        {"POST", "/api/space/issue-comments", kBody, space_issue_comments_handler},
        {"POST", "/api/space/issue-comment-get", kBody, space_issue_comment_get_handler},
        {"POST", "/api/space/issue-status", kBody, space_issue_status_handler},
        {"POST", "/api/space/issue-claim", kBody, space_issue_claim_handler},
        {"POST", "/api/space/issue-close", kBody, space_issue_close_handler},
        {"POST", "/api/space/issue-complete", kBody, space_issue_complete_handler},
        {"POST", "/api/space/issue-cancel-claim", kBody, space_issue_cancel_claim_handler},
        {"POST", "/api/space/claim-local-task", kBody, space_claim_local_task_handler},
        {"POST", "/api/space/attachment-download", kBody, space_attachment_download_handler},
        {"POST", "/api/space/attachment-add", kBody, space_attachment_add_handler},
        {"POST", "/api/space/attachment-inspect", kBody, space_attachment_inspect_handler},
        {"POST", "/api/inbox/deliver", kBody, inbox_deliver_handler},
        {"POST", "/api/inbox/start-session", kBody, inbox_start_session_handler},
        {"POST", "/api/session/watch", kBody, session_watch_handler},
        {"POST", "/api/grok/bearer", kBody, grok_bearer_handler},
    };
    return table;
}

// Each service left empty gets a default, so handlers and the caller check find these members set.
// The default app_handle returns a null handle, though: the callable exists but the session routes
// still refuse until a real one is supplied.
ManagementServer::ManagementServer(ManagementServices services)
    : context_(std::make_shared<RouteContext>()), caller_(std::make_shared<CallerCheckSettings>()),
      token_(random_token(32)) {
    if (!services.app_handle) services.app_handle = [] { return std::shared_ptr<core::AppHandle>(); };
    if (!services.tracked_groups) services.tracked_groups = [] { return core::tracked_process_groups(); };
    if (!services.grok) services.grok = signed_out_grok_source();
    if (!services.im_runtime) services.im_runtime = std::make_shared<im::ImRuntimeServices>();
    if (!services.sdk_children) services.sdk_children = std::make_shared<core::SdkChildCircuit>();
    if (!services.protected_files)
        services.protected_files = std::make_shared<workspace_files::ProtectedIdentities>(services.dirs.home_or_empty());
    // The scheduler has to be settled before cron, because the default cron manager is built from
    // services.scheduler and must share the one the routes use.
    if (!services.scheduler) services.scheduler = std::make_shared<tasks::TaskSchedulerController>();
    if (!services.cron)
        services.cron = std::make_shared<cron_task::CronTaskManager>(cron_task::CronServices{
            services.dirs.data, services.tasks, services.thoughts, services.scheduler});
    // The caller check needs its own copies of the token and the process-group source. They are
    // taken before the final line, since services is moved from there.
    caller_->token = token_;
    caller_->tracked_groups = services.tracked_groups;
    context_->services = std::move(services);
}

ManagementServer::~ManagementServer() { stop(); }

// This and the next three setters pass their handle to the state that handlers read on each
// request. Until a handle is set, the routes that need it answer that it is not initialized or not
// available.
void ManagementServer::set_sidecar_state(sidecar::SharedSidecarState sidecars) {
    context_->state.set_sidecar_state(std::move(sidecars));
}

void ManagementServer::set_space_cloud(std::shared_ptr<const space::SpaceCloud> cloud) {
    context_->state.set_space_cloud(std::move(cloud));
}

void ManagementServer::set_im_bots_state(std::shared_ptr<im::ImBotState> bots) {
    context_->state.set_im_bots_state(std::move(bots));
}

void ManagementServer::set_agent_state(std::shared_ptr<im::AgentState> agents) {
    context_->state.set_agent_state(std::move(agents));
}

// Zero stands for "never bound". The value is not cleared by stop(), so a port here says that a
// start succeeded, not that the server is still listening.
std::optional<std::uint16_t> ManagementServer::port() const {
    auto port = port_.load();
    if (port == 0) return std::nullopt;
    return port;
}

// A server object starts successfully at most once, because port_ keeps its value after stop(). A
// failed bind leaves both port_ and server_ untouched, so the call may be repeated after it.
Result<std::uint16_t> ManagementServer::start_management_api() {
    if (port_.load() != 0 || server_) return error("Management API already started");
    net::HttpServerOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    options.max_body_bytes = context_->services.body_limit;
    options.body_too_large = body_too_large();
    auto server = std::make_unique<net::HttpServer>(options);
    for (const auto& spec : management_route_table()) {
        // A row without a handler is still registered and answers with the unavailable reply. The
        // path is copied into a string that the closure owns.
        if (!spec.body) {
            std::string path(spec.path);
            server->route(std::string(spec.method), path, [path](net::HttpRequest&) -> awaitable<net::HttpResponse> {
                co_return unavailable_reply(path);
            });
            continue;
        }
        // The closure is not a coroutine itself: it copies its captured context and handler into
        // the parameters of server_run_route, so the running request does not depend on the
        // closure.
        server->route(std::string(spec.method), std::string(spec.path),
                      [ctx = context_, body = spec.body](net::HttpRequest& request) {
                          return server_run_route(ctx, body, request);
                      });
    }
    // The caller is checked first, so a refused caller gets the same treatment for existing and
    // unknown paths and learns nothing about the table. Returning nullopt from both steps lets the
    // request go on to its route.
    server->set_connection_filter(
        [caller = caller_](const net::HttpRequest& request, std::shared_ptr<void>& slot) -> std::optional<net::HttpResponse> {
            if (auto refused = check_caller(*caller, request, slot)) return refused;
            return server_route_gate(request);
        });
    auto bound = server->start();
    if (!bound) return error("Failed to bind management API: " + bound.error());
    if (*bound == 0) return error("Failed to get management API address: no port");
    std::uint16_t expected = 0;
    // The exchange decides between two starts that both got past the first test. Just one sees 0
    // and goes on to write server_ and the file; the other stops the listener it has just opened
    // and reports the error.
    if (!port_.compare_exchange_strong(expected, *bound)) {
        server->stop_blocking();
        return error("Management API already started");
    }
    // The port is known only after the bind, since the OS picked it, so the settings that the
    // filter and the handlers already share are filled in here.
    caller_->port.store(*bound);
    context_->server_port.store(*bound);
    server_ = std::move(server);
    refusal_summary_ = runtime::spawn(server_summarize_refusals(caller_), "management-refusal-summary");
    // A failed write costs only the file: the server is already listening, so the failure is
    // logged and the start still returns the port.
    if (auto published = publish_file(*bound); !published)
        unified_log(LogLevel::Warn, "[management-api] Failed to write " + std::string(kPublishedFileName) + ": " +
                                        published.error());
    unified_log(LogLevel::Info, "[management-api] Started on http://127.0.0.1:" + std::to_string(*bound));
    return *bound;
}

// May be called repeatedly, as the destructor does after an explicit stop: without server_ the
// first block is skipped, and withdrawing a second time does nothing.
void ManagementServer::stop() {
    if (server_) {
        // The listener goes first so that requests no longer add refusals; the task is then
        // aborted and the remaining counts are written once, by the direct call below.
        server_->stop_blocking();
        server_.reset();
        refusal_summary_.abort();
        // What the last minute counted is not lost with the server.
        caller_->refusals.summarize();
    }
    withdraw_published_file();
}

// Without a home data folder there is nowhere to publish, and that counts as success. The file
// carries the token, hence the private folder and mode 0600, which lets only the owning user read
// it.
Result<void> ManagementServer::publish_file(std::uint16_t port) {
    const auto dir = context_->services.dirs.home_data();
    if (!dir) return ok();
    if (auto made = core::utils::create_private_folders(*dir); !made) return error(made.error().text());
    auto path = *dir / kPublishedFileName;
    std::string text = to_pretty_sorted(Json{{"port", port}, {"token", token_}}) + "\n";
    if (auto written = core::utils::replace_file(path, text, {.mode = 0600}); !written) return error(written.error().what());
    // Remembered only after the write succeeded, so withdraw_published_file never looks at a path
    // this server has not written.
    published_file_ = path;
    return ok();
}

void ManagementServer::withdraw_published_file() {
    if (!published_file_) return;
    // Only our own record: a later run may have replaced it.
    auto record = parse_json(core::utils::read_whole_file(*published_file_).value_or(std::string()));
    // The token is drawn per server object and so identifies the writer. A record that does not
    // parse, is not an object or holds another token stays on disk.
    if (record && record->is_object() && record->value("token", std::string()) == token_) {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, which matters because the
        // destructor comes through here.
        fs::remove(*published_file_, ec);
    }
    published_file_.reset();
}

// A failed start ends this coroutine normally, so an awaiting caller learns of it only from the
// log or from an empty port().
awaitable<void> run(std::shared_ptr<ManagementServer> server, std::function<awaitable<void>()> after_bound) {
    // The start writes the published file: off the loop.
    auto port = co_await runtime::blocking([&server] { return server->start_management_api(); });
    if (!port) {
        unified_log(LogLevel::Error, "[App] Failed to start management API: " + port.error());
        co_return;
    }
    unified_log(LogLevel::Info, "[App] Management API started on port " + std::to_string(*port));
    if (after_bound) co_await after_bound();
}

} // namespace pm::management_api

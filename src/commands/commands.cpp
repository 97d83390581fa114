#include "commands/commands.hpp"

#include "commands/file_commands.hpp"
#include "commands/network_probe.hpp"
#include "commands/templates.hpp"
#include "commands/wecom.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "workspace_files/protected_paths.hpp"

namespace pm::commands {

using runtime::awaitable;

// ---- Answer records ----
void to_json(OrderedJson& j, const NetworkProbeResult& v) {
    j = OrderedJson{{"ok", v.ok},          {"stage", v.stage}, {"kind", v.kind}, {"message", v.message},
                    {"detail", nullptr},   {"httpStatus", nullptr}, {"url", v.url}};
    if (v.detail) j["detail"] = *v.detail;
    if (v.http_status) j["httpStatus"] = *v.http_status;
}
void to_json(OrderedJson& j, const TemplateApplyPreview& v) { j = OrderedJson{{"overwrite", v.overwrite}, {"add", v.add}}; }
void to_json(OrderedJson& j, const WorkspaceInitResult& v) { j = OrderedJson{{"path", v.path}, {"is_new", v.is_new}}; }
void to_json(OrderedJson& j, const WecomQrGenerateResult& v) {
    j = OrderedJson{{"scode", v.scode}, {"auth_url", v.auth_url}};
}
void to_json(OrderedJson& j, const WecomQrPollResult& v) {
    j = OrderedJson{{"status", v.status}, {"bot_id", nullptr}, {"secret", nullptr}};
    if (v.bot_id) j["bot_id"] = *v.bot_id;
    if (v.secret) j["secret"] = *v.secret;
}

namespace {

// Never fails: a detection that could not run answers an empty object.
awaitable<OrderedJson> detect_runtimes_command(RuntimeDetectionState& state) {
    try {
        auto map = co_await runtime::blocking([&state] { return detect_runtimes_blocking(state); });
        OrderedJson out = OrderedJson::object();
        for (const auto& [id, record] : map) {
            OrderedJson entry{{"installed", record.installed}, {"version", nullptr}, {"path", nullptr}};
            if (record.version) entry["version"] = *record.version;
            if (record.path) entry["path"] = *record.path;
            out[id] = std::move(entry);
        }
        co_return out;
    } catch (...) {
        co_return OrderedJson::object();
    }
}

awaitable<Result<bool>> sync_admin_agent_command(ResourceSyncLocks& locks, const Result<std::filesystem::path>& resources,
                                                 std::shared_ptr<workspace_files::ProtectedIdentities> kept) {
    try {
        co_return co_await runtime::blocking(
            [&locks, &resources, &kept] { return sync_admin_agent_blocking(locks, resources, *kept); });
    } catch (const std::exception& e) {
        co_return error(std::string("admin-agent sync task failed: ") + e.what());
    } catch (...) {
        co_return error(std::string("admin-agent sync task failed: unknown error"));
    }
}

} // namespace

void register_workspace_commands(ipc::Registry& r, CommandServices& services) {
    auto& state = services.state;
    auto& http = services.http;
    auto& opener = services.opener;
    const std::filesystem::path home = state.dirs.home_or_empty();
    if (!state.protected_files) state.protected_files = std::make_shared<workspace_files::ProtectedIdentities>(home);
    // The one check of every file the copies and reads open, kept for the run.
    const std::shared_ptr<workspace_files::ProtectedIdentities> kept = state.protected_files;

    // Templates and workspaces: synchronous, they run inside the dispatch.
    r.sync("cmd_create_workspace_from_template", ipc::args(ipc::str("sourcePath"), ipc::str("destPath")),
           [kept](std::string source, std::string dest) { return create_workspace_from_template(source, dest, *kept); });
    r.sync("cmd_create_workspace_from_bundled_template", ipc::args(ipc::str("templateId"), ipc::str("destPath")),
           [&state, kept](std::string id, std::string dest) {
               return create_workspace_from_bundled_template(state.resources, id, dest, *kept);
           });
    r.sync("cmd_copy_folder_to_templates", ipc::args(ipc::str("sourcePath"), ipc::str("templateName")),
           [kept](std::string source, std::string name) { return copy_folder_to_templates(source, name, *kept); });
    r.sync("cmd_remove_template_folder", ipc::args(ipc::str("templatePath")),
           [home](std::string path) { return remove_template_folder(path, home); });
    r.sync("cmd_template_apply_preview",
           ipc::args(ipc::opt_str("templateId"), ipc::opt_str("sourcePath"), ipc::str("destPath")),
           [&state, home](std::optional<std::string> id, std::optional<std::string> source, std::string dest) {
               return template_apply_preview(state.resources, id, source, dest, home);
           });
    r.sync("cmd_apply_template_to_workspace",
           ipc::args(ipc::opt_str("templateId"), ipc::opt_str("sourcePath"), ipc::str("destPath")),
           [&state, kept](std::optional<std::string> id, std::optional<std::string> source, std::string dest) {
               return apply_template_to_workspace(state.resources, id, source, dest, *kept);
           });
    r.sync("cmd_initialize_bundled_workspace", ipc::args(),
           [&state, kept] { return initialize_bundled_workspace(state.resources, *kept); });
    r.sync("cmd_create_bot_workspace", ipc::args(ipc::str("workspaceName")),
           [&state, kept](std::string name) { return create_bot_workspace(state.resources, name, *kept); });
    r.sync("cmd_remove_bot_workspace", ipc::args(ipc::str("workspacePath")),
           [home](std::string path) { return remove_bot_workspace(path, home); });

    // Single files by absolute path, on the blocking pool.
    r.async("cmd_read_workspace_file", ipc::args(ipc::str("path")), [kept](std::string path) {
        return runtime::blocking([path, kept] { return read_workspace_file(path, *kept); });
    });
    r.async("cmd_write_workspace_file", ipc::args(ipc::str("path"), ipc::str("content")),
            [kept](std::string path, std::string content) {
                return runtime::blocking([path, content, kept] { return write_workspace_file(path, content, *kept); });
            });
    r.async("cmd_delete_workspace_file", ipc::args(ipc::str("path")), [home](std::string path) {
        return runtime::blocking([path, home] { return delete_workspace_file(path, home); });
    });
    r.async("cmd_read_file_base64", ipc::args(ipc::str("path")), [kept](std::string path) {
        return runtime::blocking([path, kept] { return read_file_base64(path, *kept); });
    });
    r.async("cmd_open_file", ipc::args(ipc::str("path")), [&opener](std::string path) {
        return runtime::blocking([&opener, path] { return open_file(opener, path); });
    });

    // Resource sync.
    r.async("cmd_sync_system_skills", ipc::args(),
            [&state, kept]() -> awaitable<Result<bool>> {
                return sync_system_skills_for_startup(state.sync_locks, state.resources, kept);
            });
    r.async("cmd_sync_admin_agent", ipc::args(),
            [&state, kept]() -> awaitable<Result<bool>> {
                return sync_admin_agent_command(state.sync_locks, state.resources, kept);
            });
    r.sync("cmd_sync_cli", ipc::args(), [&state, home] { return sync_cli(state.sync_locks, state.resources, home); });

    // Detection, probes, model lists, WeCom.
    r.async("cmd_detect_runtimes", ipc::args(),
            [&state]() -> awaitable<OrderedJson> { return detect_runtimes_command(state.detection); });
    r.async("cmd_probe_proxy", ipc::args(ipc::str("protocol"), ipc::str("host"), ipc::u16("port")),
            [&http, &state](std::string protocol, std::string host, std::uint16_t port) {
                return probe_proxy(http, state.connectivity_check_url, std::move(protocol), std::move(host), port);
            });
    r.async("cmd_probe_provider_network", ipc::args(ipc::str("providerId"), ipc::str("url")),
            [&http, &state](std::string provider_id, std::string url) {
                return probe_provider_network(http, state.dirs.home_data(), std::move(provider_id), std::move(url));
            });
    r.async("cmd_fetch_provider_models",
            ipc::args(ipc::str("providerId"), ipc::str("url"), ipc::str("authHeaderName"), ipc::str("authHeaderValue"),
                      ipc::opt_record<std::map<std::string, std::string>>("extraHeaders")),
            [&http, &state](std::string provider_id, std::string url, std::string name, std::string value,
                            std::optional<std::map<std::string, std::string>> extra) {
                return fetch_provider_models(http, state.dirs.home_data(), std::move(provider_id), std::move(url), std::move(name),
                                             std::move(value), std::move(extra));
            });
    r.async("cmd_wecom_qr_generate", ipc::args(),
            [&http, &state] { return wecom_qr_generate(http, state.wecom_origin, state.dirs.home_data()); });
    r.async("cmd_wecom_qr_poll", ipc::args(ipc::str("scode"), ipc::opt_u32("pollIndex")),
            [&http, &state](std::string scode, std::optional<std::uint32_t> poll_index) {
                return wecom_qr_poll(http, state.wecom_origin, state.dirs.home_data(), std::move(scode),
                                     poll_index.value_or(0));
            });
}

} // namespace pm::commands

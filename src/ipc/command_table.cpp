// ipc/command_table.cpp: every IPC command of the program, one row each. The rows are fixed when
// the program is built; owners bind the bodies at start-up (see registry.hpp).
#include "ipc/registry.hpp"

#include <set>
#include <string>

namespace pm::ipc {

namespace {

// A row holds the command's name, its owner, its mode and the form of its reply. A change here has
// to be matched in the constants after the table, or check_table fails: a new asynchronous JSON
// command takes kCommandCount from 277 to 278 and touches nothing else, a synchronous one also
// raises kSyncCount, and a byte one also needs its name in kByteCommands. Rows stand in one block
// per owner, sorted by name inside the block but not across the table. The "cmd_" prefix is no
// rule: "restart_app" and "start_sse_proxy" go without it.
constexpr CommandInfo kCommands[] = {
    // Application core.
    {"cmd_fsync_path", "core", Mode::Async, ReplyKind::Json},
    {"cmd_get_device_id", "core", Mode::Sync, ReplyKind::Json},
    {"cmd_get_device_identity", "core", Mode::Sync, ReplyKind::Json},
    {"cmd_list_session_metadata", "core", Mode::Async, ReplyKind::Json},
    {"cmd_record_renderer_boot_event", "core", Mode::Sync, ReplyKind::Json},

    // The application shell itself.
    {"check_pending_update", "app", Mode::Sync, ReplyKind::Json},
    {"cmd_get_platform", "app", Mode::Sync, ReplyKind::Json},

    // Sidecar supervisor.
    {"cmd_can_restore_session", "sidecar", Mode::Sync, ReplyKind::Json},
    {"cmd_cancel_background_completion", "sidecar", Mode::Sync, ReplyKind::Json},
    {"cmd_delete_session_if_unowned", "sidecar", Mode::Async, ReplyKind::Json},
    {"cmd_ensure_session_sidecar", "sidecar", Mode::Async, ReplyKind::Json},
    {"cmd_get_background_sessions", "sidecar", Mode::Sync, ReplyKind::Json},
    {"cmd_get_session_generation", "sidecar", Mode::Sync, ReplyKind::Json},
    {"cmd_get_session_port", "sidecar", Mode::Sync, ReplyKind::Json},
    {"cmd_has_session_sidecar", "sidecar", Mode::Sync, ReplyKind::Json},
    {"cmd_reconcile_session_tab_activation", "sidecar", Mode::Sync, ReplyKind::Json},
    {"cmd_release_session_sidecar", "sidecar", Mode::Sync, ReplyKind::Json},
    {"cmd_release_tab_session", "sidecar", Mode::Async, ReplyKind::Json},
    {"cmd_session_has_persistent_owners", "sidecar", Mode::Async, ReplyKind::Json},
    {"cmd_start_background_completion", "sidecar", Mode::Sync, ReplyKind::Json},
    {"cmd_upgrade_session_id", "sidecar", Mode::Async, ReplyKind::Json},

    // Web-view bridges: browser panes, terminals, sidecar HTTP and SSE proxies.
    {"cmd_browser_close", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_browser_create", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_browser_go_back", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_browser_go_forward", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_browser_hide", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_browser_navigate", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_browser_reload", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_browser_resize", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_browser_show", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_propagate_proxy", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_terminal_close", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_terminal_create", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_terminal_resize", "bridges", Mode::Async, ReplyKind::Json},
    {"cmd_terminal_write", "bridges", Mode::Async, ReplyKind::Json},
    {"global_sidecar_http_request", "bridges", Mode::Async, ReplyKind::Json},
    {"proxy_analytics_http_request", "bridges", Mode::Async, ReplyKind::Json},
    {"session_sidecar_http_request", "bridges", Mode::Async, ReplyKind::Json},
    {"start_sse_proxy", "bridges", Mode::Async, ReplyKind::Json},
    {"stop_all_sse_proxies", "bridges", Mode::Async, ReplyKind::Json},
    {"stop_sse_proxy", "bridges", Mode::Async, ReplyKind::Json},

    // Desktop integration: notifications, shortcuts, language, updates.
    {"check_and_download_update", "desktop", Mode::Async, ReplyKind::Json},
    {"cmd_consume_notification_click", "desktop", Mode::Sync, ReplyKind::Json},
    {"cmd_get_global_summon_shortcut", "desktop", Mode::Async, ReplyKind::Json},
    {"cmd_get_ui_language_state", "desktop", Mode::Async, ReplyKind::Json},
    {"cmd_set_force_wake_lock", "desktop", Mode::Async, ReplyKind::Json},
    {"cmd_set_global_summon_shortcut", "desktop", Mode::Async, ReplyKind::Json},
    {"cmd_set_notification_badge", "desktop", Mode::Sync, ReplyKind::Json},
    {"cmd_set_ui_language", "desktop", Mode::Async, ReplyKind::Json},
    {"cmd_show_notification", "desktop", Mode::Sync, ReplyKind::Json},
    {"cmd_sync_ui_language_from_config", "desktop", Mode::Async, ReplyKind::Json},
    {"install_pending_update", "desktop", Mode::Async, ReplyKind::Json},
    {"restart_app", "desktop", Mode::Sync, ReplyKind::Json},
    {"test_update_connectivity", "desktop", Mode::Async, ReplyKind::Json},

    // Workspace file service.
    {"cmd_check_local_paths", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_download_local_bytes", "workspace_files", Mode::Async, ReplyKind::Bytes},
    {"cmd_download_local_file", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_ensure_memory_rule_substrate", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_ensure_update_memory_file", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_export_tool_attachment", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_list_slash_commands", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_open_path_external", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_open_path_with_default", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_prepare_user_image_attachments", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_read_local_preview", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_read_tool_attachment_bytes", "workspace_files", Mode::Async, ReplyKind::Bytes},
    {"cmd_workspace_add_gitignore", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_check_paths", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_copy_internal", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_copy_paths", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_delete", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_dir_expand", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_dir_tree", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_download_bytes", "workspace_files", Mode::Async, ReplyKind::Bytes},
    {"cmd_workspace_download_file", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_git_branch", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_import_files_b64", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_move", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_new_file", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_new_folder", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_open_in_finder", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_open_with_default", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_read_claude_md", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_read_files_b64", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_read_preview", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_rename", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_save_file", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_search_files_fuzzy", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_watch_start", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_watch_stop", "workspace_files", Mode::Async, ReplyKind::Json},
    {"cmd_workspace_write_claude_md", "workspace_files", Mode::Async, ReplyKind::Json},

    // Workspace commands, templates and resource sync.
    {"cmd_apply_template_to_workspace", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_check_sidecar_alive", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_copy_folder_to_templates", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_create_bot_workspace", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_create_workspace_from_bundled_template", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_create_workspace_from_template", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_delete_workspace_file", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_detect_runtimes", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_ensure_sidecar_running", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_fetch_provider_models", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_get_global_server_url", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_get_server_url", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_get_sidecar_status", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_get_tab_server_url", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_get_tab_sidecar_status", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_initialize_bundled_workspace", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_open_file", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_probe_provider_network", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_probe_proxy", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_read_file_base64", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_read_workspace_file", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_remove_bot_workspace", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_remove_template_folder", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_restart_sidecar", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_shutdown_for_update", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_start_global_sidecar", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_start_sidecar", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_start_tab_sidecar", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_stop_all_sidecars", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_stop_sidecar", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_stop_tab_sidecar", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_sync_admin_agent", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_sync_cli", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_sync_system_skills", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_template_apply_preview", "commands", Mode::Sync, ReplyKind::Json},
    {"cmd_wecom_qr_generate", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_wecom_qr_poll", "commands", Mode::Async, ReplyKind::Json},
    {"cmd_write_workspace_file", "commands", Mode::Async, ReplyKind::Json},

    // Task and thought stores.
    {"cmd_thought_create", "tasks/store", Mode::Async, ReplyKind::Json},
    {"cmd_thought_delete", "tasks/store", Mode::Async, ReplyKind::Json},
    {"cmd_thought_get", "tasks/store", Mode::Async, ReplyKind::Json},
    {"cmd_thought_list", "tasks/store", Mode::Async, ReplyKind::Json},
    {"cmd_thought_merge", "tasks/store", Mode::Async, ReplyKind::Json},
    {"cmd_thought_open_dir", "tasks/store", Mode::Async, ReplyKind::Json},
    {"cmd_thought_set_archived", "tasks/store", Mode::Async, ReplyKind::Json},
    {"cmd_thought_update", "tasks/store", Mode::Async, ReplyKind::Json},

    // Task application, scheduler and inbox.
    {"cmd_inbox_deliver", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_append_session", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_archive", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_create_attached", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_create_direct", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_create_from_alignment", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_delete", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_get", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_get_run_stats", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_list", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_open_docs_dir", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_read_doc", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_update", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_update_status", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_write_alignment_metadata", "tasks/app", Mode::Async, ReplyKind::Json},
    {"cmd_task_write_doc", "tasks/app", Mode::Async, ReplyKind::Json},

    // Scheduled tasks and memory jobs.
    {"cmd_configure_memory_auto_update_task", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_configure_memory_evolution_tasks", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_create_cron_task", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_delete_cron_task", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_get_cron_runs", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_get_cron_task", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_get_cron_tasks", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_get_session_cron_task", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_get_unmigrated_legacy_cron_tasks", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_get_workspace_cron_tasks", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_is_task_executing", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_start_cron_task", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_stop_cron_task", "cron_task", Mode::Async, ReplyKind::Json},
    {"cmd_update_cron_task_fields", "cron_task", Mode::Async, ReplyKind::Json},

    // Session goals.
    {"cmd_create_session_goal", "session_goal", Mode::Async, ReplyKind::Json},
    {"cmd_get_session_goal", "session_goal", Mode::Async, ReplyKind::Json},
    {"cmd_get_user_scheduler_lifecycle_snapshot", "session_goal", Mode::Async, ReplyKind::Json},
    {"cmd_mark_session_goal_terminal", "session_goal", Mode::Async, ReplyKind::Json},
    {"cmd_pause_session_goal", "session_goal", Mode::Async, ReplyKind::Json},
    {"cmd_resume_session_goal", "session_goal", Mode::Async, ReplyKind::Json},

    // IM channel control.
    {"cmd_agent_channel_status", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_agent_status", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_all_agents_status", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_approve_group", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_handover_session_to_channel", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_im_conversations", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_reject_group", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_remove_group", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_session_new_with_surface_migration", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_start_agent_channel", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_stop_agent_channel", "im/control", Mode::Async, ReplyKind::Json},
    {"cmd_update_agent_config", "im/control", Mode::Async, ReplyKind::Json},

    // IM plugin bridge.
    {"cmd_install_openclaw_plugin", "im/plugin_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_list_openclaw_plugins", "im/plugin_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_plugin_qr_login_start", "im/plugin_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_plugin_qr_login_wait", "im/plugin_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_plugin_restart_gateway", "im/plugin_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_restart_channels_using_plugin", "im/plugin_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_uninstall_openclaw_plugin", "im/plugin_bridge", Mode::Async, ReplyKind::Json},

    // Full-text search.
    {"cmd_invalidate_workspace_index", "search", Mode::Async, ReplyKind::Json},
    {"cmd_refresh_workspace_index", "search", Mode::Async, ReplyKind::Json},
    {"cmd_search_index_status", "search", Mode::Async, ReplyKind::Json},
    {"cmd_search_sessions", "search", Mode::Async, ReplyKind::Json},
    {"cmd_search_tasks", "search", Mode::Async, ReplyKind::Json},
    {"cmd_search_thoughts", "search", Mode::Async, ReplyKind::Json},
    {"cmd_search_workspace_files", "search", Mode::Async, ReplyKind::Json},

    // Cloud account and client.
    {"cmd_space_api_request", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_auth_ack", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_auth_poll", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_auth_start", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_get_avatar_presets", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_get_capability", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_get_session", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_logout", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_set_active_space", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_update_profile", "space/account", Mode::Async, ReplyKind::Json},
    {"cmd_space_update_space", "space/account", Mode::Async, ReplyKind::Json},

    // Cloud agents and delivery connector.
    {"cmd_space_list_local_agents", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_mark_delivery_delivered", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_mark_dispatch_delivered", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_poll_deliveries", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_poll_dispatches", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_process_deliveries_once", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_process_dispatches_once", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_register_agent", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_revoke_registered_agent", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_update_registered_agent", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_update_registered_agent_avatar", "space/agents", Mode::Async, ReplyKind::Json},
    {"cmd_space_wake_connector", "space/agents", Mode::Async, ReplyKind::Json},

    // Cloud CLI bridge, issues and skills.
    {"cmd_space_cleanup_skill_export_packages", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_comment_issue_with_attachments", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_create_issue_with_attachments", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_download_attachment", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_download_skill_zip", "space/cli_bridge", Mode::Async, ReplyKind::Bytes},
    {"cmd_space_export_skill_from_url", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_inspect_attachment_drafts", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_inspect_skill_source", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_install_skill", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_list_local_skills", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_upload_issue_attachments", "space/cli_bridge", Mode::Async, ReplyKind::Json},
    {"cmd_space_upload_skill", "space/cli_bridge", Mode::Async, ReplyKind::Json},

    // Grok sign-in.
    {"cmd_grok_auth_status", "grok_auth", Mode::Async, ReplyKind::Json},
    {"cmd_grok_fetch_models", "grok_auth", Mode::Async, ReplyKind::Json},
    {"cmd_grok_login_cancel", "grok_auth", Mode::Async, ReplyKind::Json},
    {"cmd_grok_login_start", "grok_auth", Mode::Async, ReplyKind::Json},
    {"cmd_grok_login_status", "grok_auth", Mode::Async, ReplyKind::Json},
    {"cmd_grok_logout", "grok_auth", Mode::Async, ReplyKind::Json},
    {"cmd_grok_verify_account", "grok_auth", Mode::Async, ReplyKind::Json},

    // Managed Codex runtime.
    {"cmd_managed_codex_check_update", "managed_codex", Mode::Async, ReplyKind::Json},
    {"cmd_managed_codex_download", "managed_codex", Mode::Async, ReplyKind::Json},
    {"cmd_managed_codex_login", "managed_codex", Mode::Async, ReplyKind::Json},
    {"cmd_managed_codex_login_start", "managed_codex", Mode::Async, ReplyKind::Json},
    {"cmd_managed_codex_login_status", "managed_codex", Mode::Async, ReplyKind::Json},
    {"cmd_managed_codex_logout", "managed_codex", Mode::Async, ReplyKind::Json},
    {"cmd_managed_codex_status", "managed_codex", Mode::Async, ReplyKind::Json},

    // Floating ball and pets.
    {"cmd_fb_ax_status", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_capabilities", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_capture_context", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_disable", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_drag_ball_cancel", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_drag_ball_end", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_drag_ball_move", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_drag_ball_start", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_drag_companion_end", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_drag_companion_move", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_drag_companion_start", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_enable", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_hide_companion", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_move_ball_to", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_move_companion_to", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_open_desktop_pet_settings", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_open_main_with_session", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_pet_delete_installed", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_pet_import_codex", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_pet_import_path", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_pet_import_petdex", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_pet_list_installed", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_pin_companion", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_relay", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_screenshot", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_set_companion_size", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_shield_dismiss", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_show_companion", "floating_ball", Mode::Async, ReplyKind::Json},
    {"cmd_fb_snap_ball", "floating_ball", Mode::Async, ReplyKind::Json},
};

// Kept as a number of its own and not taken from std::size(kCommands), which would agree with the
// table whatever was added or lost. As it stands, a row dropped by accident, say in a merge, shows
// up as 276 against 277. Change it only together with a deliberate change of the rows.
constexpr std::size_t kCommandCount = 277;
// The synchronous rows among the 277, which leaves 249 asynchronous ones. Turning one existing row
// from Async to Sync leaves the total alone but makes this 29, so the change of mode has to be
// confirmed here.
constexpr std::size_t kSyncCount = 28;
// The commands whose reply is a raw body instead of JSON, listed by name because a bare count
// would not notice one command taking another's place. The length of this list also serves as the
// expected number of byte rows, so there is no separate constant to keep in step. The order does
// not matter, but a name must stand here once: a repeat would make the length 5 against 4 byte
// rows and fail the check.
constexpr std::string_view kByteCommands[] = {
    "cmd_download_local_bytes",
    "cmd_read_tool_attachment_bytes",
    "cmd_space_download_skill_zip",
    "cmd_workspace_download_bytes",
};

} // namespace

// The span points straight at kCommands and takes its length from the array type, so nothing is
// copied and the view stays valid for the whole run. The array is constexpr and so is ready before
// any dynamic initialisation, which lets static objects elsewhere call this too. Callers get the
// rows as written: check_table is not run from here.
std::span<const CommandInfo> command_table() { return kCommands; }

// Looks a command up by its exact name and returns its row, or null when there is none, so a
// caller has to test the result before using it. Case and length both count: "cmd_get_cron_task"
// and "cmd_get_cron_tasks" are two different commands. The pointer leads into the static table, so
// it stays valid for the whole run and must not be freed. The name is only read during the call,
// so a view of a temporary string will do.
const CommandInfo* find_command(std::string_view name) {
    // A plain scan, at most 277 comparisons, because the table is sorted only within each owner's
    // block: "cmd_record_renderer_boot_event" comes before "check_pending_update". A binary search
    // over the whole table would miss rows. The first match wins, and the unique names that
    // check_table asks for make it the only one.
    for (const auto& row : kCommands) {
        // The loop variable has to stay a reference. With a copy, &row would be the address of a
        // local that is gone once the function returns.
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Tallies the rows in one pass and judges nothing; the comparison with the expected figures is
// left to check_table. Mode and reply form are counted independently, so the fields overlap: sync
// and async add up to total, while a byte row is counted in bytes as well as in its mode. For the
// present table that gives total 277, sync 28, async 249 and bytes 4.
TableCounts count_table() {
    // The increments below build on the values TableCounts starts with, so its members have to
    // begin at zero.
    TableCounts counts;
    for (const auto& row : kCommands) {
        ++counts.total;
        // Whatever is not Sync lands in async, which is why the two add up to the total. A further
        // Mode value would be counted as asynchronous without notice, so this branch needs another
        // look if the enum grows.
        if (row.mode == Mode::Sync) ++counts.sync;
        else ++counts.async;
        // A separate test with no else: JSON rows get no counter of their own and follow from
        // total minus bytes, now 277 - 4 = 273.
        if (row.reply == ReplyKind::Bytes) ++counts.bytes;
    }
    return counts;
}

// Holds the table against the constants above it and returns the first mismatch as an error text,
// so one mistake can hide the next. Add a synchronous JSON row and change nothing else, and the
// result is "278 commands in the table, expected 277"; with that number raised, the next call says
// "29 synchronous commands, expected 28". The check happens at run time, and neither command_table
// nor find_command depends on it, so it protects only if it is called and its result looked at.
Result<void> check_table() {
    // Holds views of the names in the static table, not copies of their text, and is needed only
    // for the duplicate test.
    std::set<std::string_view> names;
    for (const auto& row : kCommands) {
        // insert reports false in second when the name is already there. The total cannot stand in
        // for this test: if a row were overwritten with a copy of another, there would still be
        // 277 rows, yet one command would be gone and find_command would never reach the second
        // copy. Running it first also means that the counts below are counts of distinct commands.
        if (!names.insert(row.name).second) return pm::error("duplicate command " + std::string(row.name));
    }
    // One tally serves the three comparisons that follow, so they all speak of the same pass over
    // the rows.
    auto counts = count_table();
    // Tested before the finer counts because an added or lost row often shifts those as well, and
    // the total is then the clearer message. The error gives both numbers but cannot name the row,
    // which has to be found by comparing the table with its earlier state.
    if (counts.total != kCommandCount)
        return pm::error(std::to_string(counts.total) + " commands in the table, expected " +
                         std::to_string(kCommandCount));
    // With the total already confirmed, this settles the asynchronous rows too: 277 - 28 = 249, so
    // counts.async needs no test of its own. It checks the number only; two rows that swapped
    // their modes would still give 28.
    if (counts.sync != kSyncCount)
        return pm::error(std::to_string(counts.sync) + " synchronous commands, expected " +
                         std::to_string(kSyncCount));
    // This and the loop below need each other. The loop shows that each listed name is a byte row;
    // the equal count shows that there are no byte rows beyond the list. Without it, a fifth
    // command marked Bytes but not listed would pass unnoticed.
    if (counts.bytes != std::size(kByteCommands))
        return pm::error(std::to_string(counts.bytes) + " byte commands, expected " +
                         std::to_string(std::size(kByteCommands)));
    // Catches what the count cannot. If "cmd_workspace_download_bytes" became Json and
    // "cmd_open_file" became Bytes, there would still be four byte rows, but the first of them
    // would fail here by name. The lookup is a full scan per name, which is of no weight for a
    // list this short.
    for (auto name : kByteCommands) {
        const auto* row = find_command(name);
        // The null test has to come first, since the two others read through the pointer; null
        // means that a listed command was renamed or removed in the table without a change here.
        // The three causes share one message. The mode is pinned by name as well: if a byte
        // command became Sync while some synchronous one became Async, the count would stay at 28
        // and only this test would object.
        if (row == nullptr || row->reply != ReplyKind::Bytes || row->mode != Mode::Async)
            return pm::error(std::string(name) + " must be an asynchronous byte command");
    }
    // Success covers the rows and the constants alone: names unique, counts as expected, byte
    // commands as listed. It says nothing about whether an owner has bound a body to each command.
    return pm::ok();
}

} // namespace pm::ipc

// core/session_visibility.hpp: which entries of sessions.json belong in the user's history.
// Every doubt (an unreadable or corrupt message file) keeps a session visible.
#pragma once
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace pm::core::session_visibility {

bool is_history_visible_session(const nlohmann::json& session, const std::filesystem::path& sessions_dir);
bool is_legacy_pre_query_managed_codex_draft(const nlohmann::json& session, const std::filesystem::path& sessions_dir);
bool session_has_user_messages(const std::string& session_id, const std::filesystem::path& sessions_dir);
// `stats` may be null (absent).
bool stats_show_activity(const nlohmann::json* stats);

} // namespace pm::core::session_visibility

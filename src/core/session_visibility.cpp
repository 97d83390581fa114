#include "core/session_visibility.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace pm::core::session_visibility {
namespace {

bool is_text(const Json& obj, const char* key, std::string_view expected) {
    const Json* v = json_member(obj, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

const std::string* text_of(const Json& obj, const char* key) {
    const Json* v = json_member(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool is_present(const Json& obj, const char* key) { return json_member(obj, key) != nullptr; }

bool is_non_empty_text(const Json& obj, const char* key) {
    const std::string* s = text_of(obj, key);
    return s && !s->empty();
}

enum class ReadOutcome { Missing, Failed, Ok };

ReadOutcome read_file(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    out.clear();
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return ReadOutcome::Failed;
        }
    }
    ::close(fd);
    return ReadOutcome::Ok;
}

bool ran_on_managed_codex(const Json& s) {
    if (const Json* pei = json_member(s, "providerExecutionIdentity")) {
        if (is_text(*pei, "kind", "runtime-backed-provider") && is_text(*pei, "providerId", "codex-sub") &&
            is_text(*pei, "runtime", "codex") && is_text(*pei, "runtimeSource", "managed-provider"))
            return true;
    }
    return is_text(s, "runtime", "codex") && is_text(s, "runtimeSource", "managed-provider") &&
           is_text(s, "providerId", "codex-sub");
}

} // namespace

bool stats_show_activity(const Json* stats) {
    if (!stats || !stats->is_object()) return false;
    for (const char* key : {"messageCount", "totalInputTokens", "totalOutputTokens", "totalCacheReadTokens",
                            "totalCacheCreationTokens"}) {
        const Json* v = json_member(*stats, key);
        if (!v) continue;
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > 0) return true;
        if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() > 0) return true;
    }
    return false;
}

bool session_has_user_messages(const std::string& session_id, const std::filesystem::path& sessions_dir) {
    std::string content;
    switch (read_file(sessions_dir / (session_id + ".jsonl"), content)) {
    case ReadOutcome::Failed: return true;
    case ReadOutcome::Missing: break;
    case ReadOutcome::Ok: {
        std::string_view rest = content;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = text::trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (line.empty()) continue;
            auto value = parse_json(line);
            if (!value) return true;
            if (is_text(*value, "role", "user")) return true;
        }
        break;
    }
    }
    switch (read_file(sessions_dir / (session_id + ".json"), content)) {
    case ReadOutcome::Failed: return true;
    case ReadOutcome::Missing: return false;
    case ReadOutcome::Ok: break;
    }
    auto value = parse_json(content);
    if (!value) return true;
    const Json* messages = json_member(*value, "messages");
    if (!messages || !messages->is_array()) return false;
    for (const auto& m : *messages)
        if (is_text(m, "role", "user")) return true;
    return false;
}

bool is_legacy_pre_query_managed_codex_draft(const Json& s, const std::filesystem::path& sessions_dir) {
    if (is_text(s, "materializationState", "prepared")) return false;
    if (!ran_on_managed_codex(s)) return false;
    if (const Json* origin = json_member(s, "origin")) {
        if (const std::string* kind = text_of(*origin, "kind"); kind && *kind != "desktop" && *kind != "unknown")
            return false;
    }
    if (const std::string* source = text_of(s, "source"); source && *source != "desktop") return false;
    if (const Json* fav = json_member(s, "favorite"); fav && fav->is_boolean() && fav->get<bool>()) return false;
    if (is_non_empty_text(s, "cronTaskId")) return false;
    if (!is_text(s, "title", "New Chat")) return false;
    if (is_text(s, "titleSource", "user")) return false;
    if (is_non_empty_text(s, "lastMessagePreview")) return false;
    if (is_present(s, "lastContextUsage")) return false;
    if (is_present(s, "runtimeUsageTotals")) return false;
    if (stats_show_activity(json_member(s, "stats"))) return false;
    const std::string* id = text_of(s, "id");
    if (!id) return false;
    return !session_has_user_messages(*id, sessions_dir);
}

bool is_history_visible_session(const Json& s, const std::filesystem::path& sessions_dir) {
    if (is_text(s, "materializationState", "prepared")) return false;
    if (const std::string* kind = text_of(s, "systemMaintenanceKind")) {
        auto trimmed = text::trim(*kind);
        if (trimmed == "memory_molt" || trimmed == "memory_gardener") return false;
    }
    return !is_legacy_pre_query_managed_codex_draft(s, sessions_dir);
}

} // namespace pm::core::session_visibility

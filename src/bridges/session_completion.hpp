// bridges/session_completion.hpp: the completion record of one finished agent turn, as the end
// events of a session's chat stream carry it, and the narrow hand-over to the desktop
// notifications, which decide whether a toast is shown.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pm::bridges {

struct SessionCompletionTurnOwner {
    std::string kind;
    std::string id;
    bool operator==(const SessionCompletionTurnOwner&) const = default;
};

struct SessionCompletionOrigin {
    std::string kind;
    std::string surface;
    bool operator==(const SessionCompletionOrigin&) const = default;
};

enum class SessionCompletionStatus { Complete, Stopped, Error };

struct SessionCompletionTerminal {
    std::string session_id;
    std::string workspace_path;
    std::string turn_id;
    std::optional<SessionCompletionTurnOwner> turn_owner;
    SessionCompletionOrigin origin;
    SessionCompletionStatus status = SessionCompletionStatus::Complete;
    bool operator==(const SessionCompletionTerminal&) const = default;
};

// The record under "completionTerminal", inside "payload" when the data has one, else at the top
// level; nothing when the data is not JSON or the record is missing or malformed.
std::optional<SessionCompletionTerminal> completion_terminal_from_sse_data(std::string_view data);

// Where claimed completions go. Blocking (window queries, a settings read): run it on the
// blocking pool.
using SessionCompletionSubmitter = std::function<void(SessionCompletionTerminal)>;

} // namespace pm::bridges

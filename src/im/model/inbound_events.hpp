// im/model/inbound_events.hpp: what a platform adapter hands its channel beside chat messages:
// the bot joining or leaving a group, and a press on a tool-approval button.
#pragma once
#include "im/model/types.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace pm::im {

struct GroupEvent {
    enum class Kind { BotAdded, BotRemoved };
    Kind kind = Kind::BotAdded;
    std::string chat_id;                  // the group chat's id
    std::string group_name;               // BotAdded only
    std::optional<std::string> added_by;  // BotAdded only: who added the bot, when known
    ImPlatform platform;
    // Set by a channel inbox that keeps the event in its file until the event has been handled.
    std::string record_id;

    static GroupEvent bot_added(std::string chat_id, std::string group_name, std::optional<std::string> added_by,
                                ImPlatform platform) {
        return {Kind::BotAdded, std::move(chat_id), std::move(group_name), std::move(added_by), std::move(platform), {}};
    }
    static GroupEvent bot_removed(std::string chat_id, ImPlatform platform) {
        return {Kind::BotRemoved, std::move(chat_id), {}, std::nullopt, std::move(platform), {}};
    }
    bool operator==(const GroupEvent&) const = default;
};

// A tool-approval decision from a platform button or card.
struct ApprovalCallback {
    std::string request_id;
    std::string decision;   // "allow_once", "always_allow" or "deny"
    std::string sender_id;  // who pressed; may be empty
    bool operator==(const ApprovalCallback&) const = default;
};

// An answer to a question (a card or a chat reply); no answers means the user cancelled.
struct QuestionCallback {
    std::string request_id;
    std::string sender_id;
    std::optional<std::map<std::string, std::string>> answers;
};

} // namespace pm::im

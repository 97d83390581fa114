// ipc/call.hpp: one IPC call from a page, as the window shell hands it to the command registry,
// and the one reply it gets back.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace pm::ipc {

struct Reply {
    enum class Kind { Ok, Error, Bytes };
    Kind kind = Kind::Ok;
    // Ok: the result; Error: the error value. Ordered, so record replies keep the key order their
    // type declares: write it out as ordered_json (or dump() it) to keep that order on the wire.
    std::shared_ptr<const nlohmann::ordered_json> value;
    // Ok: the result written already as compact JSON text, in place of `value`: a long list
    // written from its records' stored text rather than built as values first.
    std::optional<std::string> json_text;
    std::string bytes;  // Bytes: the raw body

    static Reply ok(nlohmann::ordered_json value);
    // `compact_json` must be one compact JSON value, as dump_compact writes it.
    static Reply ok_json_text(std::string compact_json);
    static Reply error(nlohmann::ordered_json value);
    static Reply error_text(std::string text);  // a text error travels as a JSON string
    static Reply raw(std::string bytes);

    // Ok and Error: the value as compact JSON text ("null" without one), appended to `out`.
    void append_value_text(std::string& out) const;
    std::string value_text() const;
};

using ReplyFn = std::function<void(Reply)>;

struct Call {
    std::string command;
    // The arguments object; null when the page sent a raw byte body instead.
    std::shared_ptr<const nlohmann::json> args;
    std::optional<std::string> raw_body;
    std::string window_label;  // "main", "fb-ball", ...
    std::string origin;        // the calling page's origin, for the permission check
    // The page instance that sent it, unique within one shell's run (a reload is a new page); 0
    // when no page did. Handles the facilities give out belong to it.
    std::uint64_t page = 0;
    // The document that sent it, which a page keeps across reconnections (a reload is a new one);
    // 0 when none is known. What it attaches is let go when it ends (shell::DocumentEnd).
    std::uint64_t document = 0;
    ReplyFn reply;             // call exactly once
};

} // namespace pm::ipc

// Calls one registered command and waits (bounded, real time) for its one reply.
#pragma once
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace pm::test {

// Sends one call without waiting for it: the future holds its reply once one comes.
inline std::future<ipc::Reply> send_command(ipc::Registry& r, const std::string& command, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto future = promise->get_future();
    ipc::Call call;
    call.command = command;
    call.args = std::make_shared<const nlohmann::json>(std::move(args));
    call.window_label = "main";
    call.reply = [promise](ipc::Reply reply) { promise->set_value(std::move(reply)); };
    if (!r.invoke(std::move(call))) promise->set_value(ipc::Reply::error_text("not a command"));
    return future;
}

// The reply of a sent call, or "no reply" when none came within `limit`.
inline ipc::Reply reply_of(std::future<ipc::Reply>& sent, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (sent.wait_for(limit) != std::future_status::ready) return ipc::Reply::error_text("no reply");
    return sent.get();
}

inline ipc::Reply call_command(ipc::Registry& r, const std::string& command, nlohmann::json args) {
    auto sent = send_command(r, command, std::move(args));
    return reply_of(sent);
}

// The error text of a reply, or "<ok: ...>" when it succeeded.
inline std::string error_of(const ipc::Reply& reply) {
    if (reply.kind == ipc::Reply::Kind::Error && reply.value && reply.value->is_string())
        return reply.value->get<std::string>();
    return "<ok: " + (reply.kind == ipc::Reply::Kind::Bytes ? std::string("bytes") : reply.value_text()) + ">";
}

inline std::string ok_dump(const ipc::Reply& reply) {
    if (reply.kind != ipc::Reply::Kind::Ok || (!reply.value && !reply.json_text)) return "<error: " + error_of(reply) + ">";
    return reply.value_text();
}

} // namespace pm::test

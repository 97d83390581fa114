/*
 * Refreshes, switches and ends the stored sign-in session, and forwards API calls from the front
 * end with its token. Network calls run without the file lock; afterwards the file is read again
 * under the lock, and a refresh is written only if base URL and token still match. Disk work goes
 * to the blocking pool and the coroutines wait for it there. Commands that return a session hand
 * out its public view, without the token.
 */
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "space/account/account.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/device.hpp"
#include "space/account/envelope.hpp"

#include <exception>

namespace pm::space {

namespace {

// Runs blocking work on the pool; a task that throws becomes `prefix` + its description.
template <class T, class F>
awaitable<Result<T>> blocking_or(const char* prefix, F work) {
    // Lives in this coroutine's frame, which stays alive while the pool runs the lambda, so
    // capturing it by reference holds up.
    std::exception_ptr failure;
    auto result = co_await runtime::blocking([&]() -> Result<T> {
        try {
            // An ordinary error returned by the work passes through unchanged; only a thrown
            // exception gets the prefix.
            return work();
        } catch (...) {
            failure = std::current_exception();
            // A placeholder to satisfy the return type. The check on `failure` below replaces it
            // with the real text.
            return error("");
        }
    });
    if (failure) co_return error(prefix + exception_text(failure, "unknown failure"));
    co_return result;
}

} // namespace

// The session is taken by value because it must survive the suspension. The refreshed copy exists
// in memory only, and callers that want it kept must pass it to commit_refreshed_session.
awaitable<Result<SpaceSession>> refresh_session_from_cloud(const SpaceCloud& cloud, SpaceSession session) {
    PM_CO_TRY(auto data, co_await authorized_json_data_request(cloud, session, "GET", "/api/me", std::nullopt));
    co_return session_from_me_data(session, data);
}

Result<SpaceSession> commit_refreshed_session_blocking(const std::filesystem::path& path, SpaceSession refreshed) {
    PM_TRY_VOID(with_json_file_lock(path, [&]() -> Result<void> {
        auto stored = PM_TRY(read_session_from_path(path));
        // The file may have changed while the request was out: logged out, moved to another
        // service, or signed in again with a new token. Writing in those cases would bring back a
        // session the user had already left.
        if (!stored || !space_base_urls_equal(stored->base_url, refreshed.base_url) ||
            stored->session_token != refreshed.session_token)
            return error("Space session changed while refresh was in flight");
        // A choice saved while the refresh was out wins over the one it started from.
        refreshed.last_active_space_id = stored->last_active_space_id;
        return write_private_json_unlocked(path, session_to_file_json(refreshed));
    }));
    // The returned session includes the active Space merged in above, so the caller shows the same
    // state as the file.
    return refreshed;
}

awaitable<Result<SpaceSession>> commit_refreshed_session(const SpaceCloud& cloud, SpaceSession refreshed) {
    co_return co_await blocking_or<SpaceSession>("commit refreshed Space session task failed: ",
                                                 [&]() -> Result<SpaceSession> {
        auto path = PM_TRY(session_path(cloud.capability(), cloud.dirs()));
        return commit_refreshed_session_blocking(path, std::move(refreshed));
    });
}

// Unlike cmd_space_get_session, a failed request ends this call with its error; there is no
// fallback to the stored snapshot.
awaitable<Result<SpaceSession>> refresh_cli_session(const SpaceCloud& cloud) {
    PM_CO_TRY(auto session,
              co_await runtime::blocking([&] { return require_session(cloud.capability(), cloud.dirs()); }));
    // Uses the base URL and token just read, the same pair that the commit step later compares
    // with the file.
    PM_CO_TRY(auto data, co_await authorized_json_data_request_scoped(cloud, "GET", "/api/me", std::nullopt,
                                                                     session.base_url, session.session_token,
                                                                     std::nullopt));
    auto refreshed = session_from_me_data(session, data);
    co_return co_await commit_refreshed_session(cloud, std::move(refreshed));
}

Result<std::optional<SpaceSession>> set_active_space_in_session_file(const std::filesystem::path& path,
                                                                     std::string_view expected_base_url,
                                                                     std::string_view expected_binding_id,
                                                                     std::string_view space_id) {
    std::optional<SpaceSession> updated;
    PM_TRY_VOID(with_json_file_lock(path, [&]() -> Result<void> {
        auto stored = PM_TRY(read_session_from_path(path));
        // With nobody signed in there is nothing to update. `updated` stays empty and the command
        // answers null.
        if (!stored) return ok();
        // The caller names the session it was looking at. If another sign-in has replaced it, the
        // choice belongs to a different account and must not be saved.
        if (!space_base_urls_equal(stored->base_url, expected_base_url) ||
            space_session_binding_id(*stored) != expected_binding_id)
            return error("Space session changed before active Space was saved");
        // An empty id clears the choice, after which session_space_segment falls back to the slug
        // or id of the session's space.
        stored->last_active_space_id = space_id.empty() ? std::nullopt : std::optional<std::string>(space_id);
        stored->updated_at = space_now_text();
        PM_TRY_VOID(write_private_json_unlocked(path, session_to_file_json(*stored)));
        // Filled only after the write succeeded, so a returned session is one that is on disk.
        updated = std::move(stored);
        return ok();
    }));
    return updated;
}

awaitable<Result<OrderedJson>> cmd_space_get_session(CloudRef cloud) {
    PM_CO_TRY_VOID(ensure_space_available(cloud->capability()));
    PM_CO_TRY(auto stored, co_await runtime::blocking([&] { return read_current_session(cloud->capability(), cloud->dirs()); }));
    if (!stored) co_return OrderedJson(nullptr);
    PM_CO_TRY(auto identity, co_await runtime::blocking([&] { return cloud->current_device_identity(); }));
    // Not awaited: the device update runs beside this command and does not delay its answer.
    spawn_space_user_device_upsert(cloud, *stored, std::move(identity));
    SpaceSession current = *stored;
    auto refreshed = co_await refresh_session_from_cloud(*cloud, *stored);
    // When the service cannot be reached the user stays signed in with the stored snapshot, and
    // the failure is only logged.
    if (!refreshed) {
        core::unified_log(core::LogLevel::Warn, "[space] failed to refresh /api/me session snapshot: " + refreshed.error());
    } else {
        // A failed commit does fail the command, because the stored snapshot may then no longer be
        // the current session.
        PM_CO_TRY(current, co_await commit_refreshed_session(*cloud, std::move(*refreshed)));
    }
    co_return session_public_json(current);
}

awaitable<Result<void>> cmd_space_logout(CloudRef cloud) {
    // Read once, so the file path, the service check and the request headers all rest on the same
    // capability.
    auto capability = cloud->space_build_capability();
    PM_CO_TRY(auto removed, co_await blocking_or<std::optional<SpaceSession>>(
                                "remove Space session task failed: ", [&]() -> Result<std::optional<SpaceSession>> {
                                    auto path = PM_TRY(session_path(capability, cloud->dirs()));
                                    // The local session goes first, so a slow or failing network
                                    // cannot keep the user signed in on this device.
                                    return take_session_for_logout(path);
                                }));
    if (!removed) co_return ok();
    if (!capability.available) co_return ok();
    auto base = capability_base_url(capability);
    // The token is sent only to the configured service. A session from another base URL is removed
    // locally and no revocation is attempted.
    if (!base || !space_base_urls_equal(removed->base_url, *base)) co_return ok();

    auto make = [&cloud] { return http_client(cloud->dirs()); };
    auto request = co_await runtime::blocking(make);
    auto url = api_url(removed->base_url, "/api/logout");
    // Either half may have failed; in the log line "none" marks the half that worked.
    if (!request || !url) {
        core::unified_log(core::LogLevel::Warn,
                          "[space] local logout completed but remote revoke could not start: client=" +
                              (request ? std::string("none") : request.error()) +
                              " url=" + (url ? std::string("none") : url.error()));
        co_return ok();
    }
    request->method = "POST";
    request->url = *url;
    request->headers.emplace_back("Authorization", "Bearer " + removed->session_token);
    const auto* facts = co_await client_facts(*cloud);
    auto add_headers = [&] { with_space_client_context_headers(*request, capability, *facts, cloud->dirs(), cloud->system_locale()); };
    co_await runtime::blocking(add_headers);
    // The revocation is best effort: the local session is already gone.
    (void)co_await cloud->http().send(std::move(*request));
    co_return ok();
}

awaitable<Result<OrderedJson>> cmd_space_set_active_space(CloudRef cloud, std::string space_id,
                                                          std::string expected_binding_id) {
    PM_CO_TRY_VOID(ensure_space_available(cloud->capability()));
    PM_CO_TRY(auto base, space_base_url(cloud->capability()));
    // Trimming turns a blank id into an empty one, which set_active_space_in_session_file treats
    // as clearing the choice.
    std::string trimmed{core::text::trim(space_id)};
    PM_CO_TRY(auto updated, co_await blocking_or<std::optional<SpaceSession>>(
                                "set active Space task failed: ", [&]() -> Result<std::optional<SpaceSession>> {
                                    auto path = PM_TRY(session_path(cloud->capability(), cloud->dirs()));
                                    return set_active_space_in_session_file(path, base, expected_binding_id, trimmed);
                                }));
    if (!updated) co_return OrderedJson(nullptr);
    co_return session_public_json(*updated);
}

Result<SpaceApiRequestInput> space_api_request_input(const Json& value) {
    PM_TRY_VOID(json_expect_object(value, ""));
    SpaceApiRequestInput input;
    input.method = PM_TRY(get_string(value, "method", ""));
    input.path = PM_TRY(get_string(value, "path", ""));
    // A null body counts as no body, so neither content nor a Content-Type header is sent for it.
    if (auto body = value.find("body"); body != value.end() && !body->is_null()) input.body = *body;
    return input;
}

namespace {

// Accepts the characters HTTP allows in a method token, and refuses an empty name.
bool is_method_token(std::string_view method) {
    if (method.empty()) return false;
    for (char c : method) {
        bool tchar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!tchar) return false;
    }
    return true;
}

} // namespace

awaitable<Result<OrderedJson>> cmd_space_api_request(CloudRef cloud, SpaceApiRequestInput input) {
    std::string method;
    // Raises ASCII letters only, independent of the locale: "patch" becomes "PATCH", other bytes
    // stay as they are.
    for (char c : input.method) method.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (!is_method_token(method)) co_return error("Invalid HTTP method");
    // Comes after the token check so the two errors stay distinct: "GE T" is invalid, while "HEAD"
    // is well formed but unsupported.
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH")
        co_return error("Unsupported Space API method");
    PM_CO_TRY(auto capability, ensure_space_available(cloud->capability()));
    PM_CO_TRY(auto session, co_await runtime::blocking([&] { return require_session(capability, cloud->dirs()); }));
    auto make = [&cloud] { return http_client(cloud->dirs()); };
    PM_CO_TRY(auto request, co_await runtime::blocking(make));
    PM_CO_TRY(request.url, api_url(session.base_url, input.path));
    request.method = method;
    request.headers.emplace_back("Authorization", "Bearer " + session.session_token);
    const auto* facts = co_await client_facts(*cloud);
    auto add_headers = [&] {
        with_space_client_context_headers(request, cloud->space_build_capability(), *facts, cloud->dirs(), cloud->system_locale());
    };
    co_await runtime::blocking(add_headers);
    if (input.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = dump_compact(*input.body);
    }
    auto sent = co_await cloud->http().send(std::move(request));
    if (!sent) {
        std::string_view cause = sent.error();
        // The prefix is 21 characters long. Removing it avoids two failure phrases in a row in the
        // message.
        if (cause.starts_with("HTTP request failed: ")) cause.remove_prefix(21);
        co_return error("Space API request failed: " + std::string(cause));
    }
    // No status check happens here; the JSON body is passed to the front end as it arrived.
    auto parsed = parse_ordered_json(sent->body);
    if (!parsed) co_return error("Invalid Space API response: " + parsed.error());
    co_return std::move(*parsed);
}

} // namespace pm::space

#include "bridges/browser.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "space/account/account.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/device.hpp"
#include "space/account/envelope.hpp"

namespace pm::space {

namespace {

struct AuthTarget {
    SpaceBuildCapability capability;
    std::string base_url;
    net::HttpClientRequest request;
};

// Reads the proxy settings and the interface language from disk.
Result<AuthTarget> auth_request(const SpaceCloud& cloud, const SpaceClientFacts& facts, const char* method,
                                const std::string& path) {
    auto capability = PM_TRY(ensure_space_available(cloud.capability()));
    auto base = PM_TRY(capability_base_url(capability));
    auto request = PM_TRY(http_client(cloud.dirs()));
    request.url = PM_TRY(api_url(base, path));
    request.method = method;
    with_space_client_context_headers(request, capability, facts, cloud.dirs(), cloud.system_locale());
    return AuthTarget{std::move(capability), std::move(base), std::move(request)};
}

awaitable<Result<OrderedJson>> send_auth(const SpaceCloud& cloud, net::HttpClientRequest request, const char* failed) {
    auto sent = co_await cloud.http().send(std::move(request));
    if (!sent) co_return error(failed + client_cause(sent.error()));
    co_return parse_cloud_data(*sent);
}

OrderedJson member_or_null(const OrderedJson& data, const char* key) {
    auto it = data.find(key);
    return it == data.end() ? OrderedJson(nullptr) : *it;
}

} // namespace

awaitable<Result<OrderedJson>> cmd_space_auth_start(CloudRef cloud) {
    PM_CO_TRY_VOID(ensure_space_available(cloud->capability()));
    const auto* facts = co_await client_facts(*cloud);
    auto make = [&] { return auth_request(*cloud, *facts, "POST", "/api/auth/desktop/start"); };
    PM_CO_TRY(auto target, co_await runtime::blocking(make));
    PM_CO_TRY(auto data, co_await send_auth(*cloud, std::move(target.request), "Space auth start failed: "));
    if (data.is_object()) {
        auto url = data.find("authorizationUrl");
        if (url != data.end() && url->is_string()) bridges::spawn_external_open(cloud->opener(), url->get<std::string>());
    }
    co_return std::move(data);
}

awaitable<Result<OrderedJson>> cmd_space_auth_poll(CloudRef cloud, std::string login_token) {
    PM_CO_TRY_VOID(ensure_space_available(cloud->capability()));
    const auto* facts = co_await client_facts(*cloud);
    auto make = [&] { return auth_request(*cloud, *facts, "GET", "/api/auth/desktop/poll?token=" + url_component(login_token)); };
    PM_CO_TRY(auto target, co_await runtime::blocking(make));
    PM_CO_TRY(auto data, co_await send_auth(*cloud, std::move(target.request), "Space auth poll failed: "));
    if (!data.is_object()) co_return std::move(data);
    auto status = data.find("status");
    if (status == data.end() || !status->is_string() || status->get_ref<const std::string&>() != "done")
        co_return std::move(data);
    auto token = data.find("sessionToken");
    if (token == data.end() || !token->is_string()) co_return error("Space auth completed without session token");

    SpaceSession session;
    session.base_url = target.base_url;
    session.session_token = token->get<std::string>();
    if (auto expires = data.find("expiresAt"); expires != data.end() && expires->is_string())
        session.expires_at = expires->get<std::string>();
    session.user = shared_json(member_or_null(data, "user"));
    session.account_plan = shared_json(member_or_null(data, "accountPlan"));
    session.space = shared_json(member_or_null(data, "space"));
    session.membership = shared_json(member_or_null(data, "membership"));
    auto spaces = data.find("spaces");
    session.spaces = shared_json(spaces != data.end() && spaces->is_array() ? *spaces : OrderedJson::array());
    session.updated_at = space_now_text();

    PM_CO_TRY_VOID(co_await runtime::blocking([&]() -> Result<void> {
        auto path = PM_TRY(session_path(target.capability, cloud->dirs()));
        return write_private_json(path, session);
    }));
    PM_CO_TRY(auto identity, co_await runtime::blocking([&] { return cloud->current_device_identity(); }));
    spawn_space_user_device_upsert(cloud, session, std::move(identity));
    data.erase("sessionToken");
    co_return std::move(data);
}

awaitable<Result<void>> cmd_space_auth_ack(CloudRef cloud, std::string login_token) {
    PM_CO_TRY_VOID(ensure_space_available(cloud->capability()));
    const auto* facts = co_await client_facts(*cloud);
    auto make = [&] { return auth_request(*cloud, *facts, "POST", "/api/auth/desktop/ack"); };
    PM_CO_TRY(auto target, co_await runtime::blocking(make));
    Json body = Json::object();
    body["token"] = login_token;
    target.request.headers.emplace_back("Content-Type", "application/json");
    target.request.body = dump_compact(body);
    PM_CO_TRY(auto data, co_await send_auth(*cloud, std::move(target.request), "Space auth ack failed: "));
    (void)data;
    co_return ok();
}

SpaceSession session_from_me_data(const SpaceSession& current, const OrderedJson& data) {
    SpaceSession next = current;
    const bool object = data.is_object();
    auto take = [&](const char* key, SharedJson& slot) {
        if (!object) return;
        if (auto it = data.find(key); it != data.end()) slot = shared_json(*it);
    };
    take("user", next.user);
    take("space", next.space);
    take("membership", next.membership);
    next.account_plan = shared_json(OrderedJson(nullptr));
    take("accountPlan", next.account_plan);
    if (object) {
        if (auto spaces = data.find("spaces"); spaces != data.end() && spaces->is_array()) next.spaces = shared_json(*spaces);
    }
    next.updated_at = space_now_text();
    return next;
}

} // namespace pm::space

#include "im/bot/provider_commands.hpp"

#include "core/logger.hpp"
#include "im/router/session_identity.hpp"
#include "im/router/sidecar_ensure.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <charconv>

namespace pm::im::bot {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr auto kModelListTimeout = std::chrono::seconds(30);
constexpr std::string_view kInvalidIndex = "❌ 无效的序号，请使用 /model 查看可用列表";

bool is_external_runtime(std::string_view runtime) {
    return runtime == "codex" || runtime == "gemini" || runtime == "claude-code";
}

std::string text_or(const Json& object, const char* key, std::string_view fallback) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

awaitable<std::vector<Json>> load_providers(const CommandScope& scope) {
    auto read = scope.services.control.read_available_providers;
    auto text = co_await runtime::blocking([read] { return read ? read() : std::optional<std::string>(); });
    co_return filter_legacy_provider_command_providers(parse_provider_list(text));
}

std::string current_model_text(const std::optional<std::string>& model) { return model.value_or("(默认)"); }

awaitable<void> provider_runtime_notice(const CommandScope& scope, const std::string& runtime, bool with_argument) {
    const std::string name = runtime_display_name(runtime);
    if (with_argument)
        co_await reply(scope,
                       "❌ 当前 Runtime 是 " + name + "，不能通过 /provider 切换Pellomarix供应商。\n供应商/账号由 " + name +
                           " 管理。如需切换模型，请使用 /model。",
                       "/provider runtime");
    else
        co_await reply(scope,
                       "📡 当前 Runtime：" + name + "\n\n供应商/账号由 " + name +
                           " 管理，IM Bot 不能通过 /provider 切换Pellomarix供应商。\n如需切换模型，请使用 /model 查看 " + name +
                           " 可用模型。",
                       "/provider runtime");
}

awaitable<void> model_builtin(const CommandScope& scope, const std::string& argument) {
    auto& ctx = scope.ctx;
    const auto providers = co_await load_providers(scope);
    const auto env = co_await ctx.settings.provider_env->get();
    const Json* current = nullptr;
    if (!env) {
        for (const auto& p : providers)
            if (is_subscription_provider(text_or(p, "id", ""))) {
                current = &p;
                break;
            }
    } else {
        current = provider_for_env(providers, env->get());
    }
    std::vector<Json> models;
    if (current && current->contains("models") && (*current)["models"].is_array())
        for (const auto& m : (*current)["models"]) models.push_back(m);
    const std::string current_model = current_model_text(co_await ctx.settings.model->get());

    if (argument.empty()) {
        if (models.empty()) {
            co_await reply(scope, "📊 当前模型: " + current_model + "\n\n提示: 可直接输入模型 ID 切换\n用法: /model <模型ID>",
                           "/model help");
            co_return;
        }
        std::string text = "📊 当前模型: " + current_model + "\n\n可用模型:\n";
        for (std::size_t i = 0; i < models.size(); ++i) {
            const std::string id = text_or(models[i], "model", "?");
            text += std::to_string(i + 1) + ". " + text_or(models[i], "modelName", id) + " (" + id + ")\n";
        }
        text += "\n用法: /model <序号或模型ID>";
        co_await reply(scope, std::move(text), "/model list");
        co_return;
    }
    std::string chosen = argument;
    if (auto index = parse_index_argument(argument)) {
        const bool in_range = *index >= 1 && *index <= models.size();
        const Json* entry = in_range ? &models[*index - 1] : nullptr;
        if (!entry || !entry->contains("model") || !(*entry)["model"].is_string()) {
            co_await reply(scope, std::string(kInvalidIndex), "/model invalid");
            co_return;
        }
        chosen = (*entry)["model"].get<std::string>();
    }
    co_await ctx.settings.model->set(chosen);
    {
        auto guard = co_await ctx.router->mutex.lock();
        for (const auto& session : ctx.router->router.active_sessions())
            if (session.session_key == scope.session_key) {
                unified_log(LogLevel::Info, "[im] /model: set to " + chosen + " (session=" + scope.session_key + ")");
                break;
            }
    }
    co_await reply(scope, "✅ 模型已切换为: " + chosen, "/model switch");
    BotConfigPatch patch;
    patch.model = chosen;
    scope.services.persist_bot_config(scope.ctx.bot_id, std::move(patch), "[im] /model persist failed: ");
    emit_event(ctx.app, "im:bot-config-changed", Json{{"botId", ctx.bot_id}});
}

awaitable<void> model_runtime(const CommandScope& scope, const std::string& runtime, const std::string& argument) {
    auto& ctx = scope.ctx;
    const std::string name = runtime_display_name(runtime);
    const auto config = co_await ctx.settings.runtime_config->get();
    const std::string current_model = runtime_config_string(config, "model").value_or("(默认)");
    const auto source = runtime_config_string(config, "source");
    const bool managed = runtime == "codex" && source == "managed-provider";

    auto choices = fallback_runtime_models(runtime);
    if (choices.empty()) {
        auto port = co_await ensure_sidecar_port_for_command(ctx, scope.session_key, runtime, source);
        Result<std::vector<RuntimeModelChoice>> listed = Unexpected(std::string());
        if (port) listed = co_await query_runtime_models_from_sidecar(ctx.router->router.client(), *port, runtime, source);
        if (port && listed) {
            choices = std::move(*listed);
        } else if (argument.empty()) {
            if (!port)
                co_await reply(scope,
                               "❌ 启动 " + name + " Runtime 以查询模型失败：" + port.error() +
                                   "\n\n你仍可以直接使用 /model <模型ID> 设置模型。",
                               "/model runtime ensure failed");
            else
                co_await reply(scope,
                               "❌ 查询 " + name + " 模型列表失败：" + listed.error() +
                                   "\n\n你仍可以直接使用 /model <模型ID> 设置模型。",
                               "/model runtime query failed");
            co_return;
        }
    }

    if (argument.empty()) {
        std::string text = "📊 当前 Runtime：" + name + "\n当前模型: " + current_model + "\n\n可用模型:\n";
        if (choices.empty()) text += "(未能获取模型列表，可直接输入模型 ID)\n";
        for (std::size_t i = 0; i < choices.size(); ++i) {
            const auto& c = choices[i];
            text += std::to_string(i + 1) + ". " + c.display_name + " (" + (c.value.empty() ? "default" : c.value) + ")" +
                    (c.is_default ? " [默认]" : "") + "\n";
        }
        text += "\n用法: /model <序号或模型ID>";
        co_await reply(scope, std::move(text), "/model runtime list");
        co_return;
    }
    std::string chosen = argument;
    if (auto index = parse_index_argument(argument)) {
        if (*index < 1 || *index > choices.size()) {
            co_await reply(scope, std::string(kInvalidIndex), "/model runtime invalid");
            co_return;
        }
        chosen = choices[*index - 1].value;
    }
    const std::string shown = chosen.empty() ? "(默认)" : chosen;
    // The owning agent: the link's, or, in the moment between an agent channel's start and its
    // link being filed, the agent it was started for, so a change asked then is stored all the same.
    const auto link = co_await ctx.agent_link->get();
    const std::optional<std::string> owner = link ? std::optional<std::string>(link->agent_id) : ctx.agent_id;
    const std::string owner_channel = link ? link->channel_id : ctx.bot_id;

    if (managed) {
        if (!owner) {
            unified_log(LogLevel::Warn, "[im] /model managed runtime has no Agent owner");
            co_await reply(scope, "❌ 当前 managed Runtime 未绑定 Agent，无法持久化模型", "/model managed owner missing");
            co_return;
        }
        auto persist = scope.services.control.persist_agent_channel_model;
        Result<AgentConfigPatch> written =
            co_await runtime::blocking([persist, agent = *owner, channel = owner_channel, chosen] {
                return persist ? persist(agent, channel, chosen)
                               : Result<AgentConfigPatch>(Unexpected(std::string("unavailable")));
            });
        Result<void> updated;
        if (!written) {
            updated = Unexpected(written.error());
        } else {
            auto reload = scope.services.control.reload_agent_config;
            updated = reload ? co_await reload(*owner, std::move(*written))
                             : Result<void>(Unexpected(std::string("Agent runtime state is unavailable")));
        }
        if (!updated) {
            unified_log(LogLevel::Warn, "[im] /model managed model update failed: " + updated.error());
            co_await reply(scope, "❌ 模型切换失败：" + updated.error(), "/model managed update failed");
            co_return;
        }
    } else {
        JsonValue next = runtime_config_with_string(config, "model", chosen);
        if (chosen.empty()) {
            Json object = next.get();
            object["model"] = nullptr;
            next = JsonValue(object);
        }
        co_await ctx.settings.runtime_config->set(next);
        co_await sync_runtime_config_to_sidecars(runtime, next, ctx.router);
        if (owner) {
            if (link && link->runtime_config) co_await link->runtime_config->set(next);
            scope.services.writes->push(
                [persist = scope.services.control.persist_agent_runtime_config, agent = *owner, next] {
                    return persist ? persist(agent, next.get()) : Result<void>(Unexpected(std::string("unavailable")));
                },
                "[im] /model runtime persist failed: ");
            emit_event(ctx.app, "agent:config-changed", Json::object());
        }
    }
    unified_log(LogLevel::Info, "[im] /model: set " + runtime + " runtime model to " + shown);
    co_await reply(scope, "✅ " + name + " 模型已切换为: " + shown, "/model runtime switch");
}

} // namespace

std::vector<Json> filter_legacy_provider_command_providers(std::vector<Json> providers) {
    std::erase_if(providers, [](const Json& p) {
        return p.is_object() && p.contains("id") && p["id"].is_string() && p["id"].get<std::string>() == "codex-sub";
    });
    return providers;
}

std::vector<Json> parse_provider_list(const std::optional<std::string>& text) {
    if (!text) return {};
    Json parsed = parse_json(*text).value_or(Json());
    if (!parsed.is_array()) return {};
    return parsed.get<std::vector<Json>>();
}

std::optional<std::uint64_t> parse_index_argument(std::string_view argument) {
    if (argument.starts_with('+')) argument.remove_prefix(1);
    if (argument.empty()) return std::nullopt;
    for (char c : argument)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), value);
    if (ec != std::errc() || end != argument.data() + argument.size()) return std::nullopt;
    return value;
}

bool is_subscription_provider(std::string_view id) { return id.find("sub") != std::string_view::npos; }

Json provider_env_of(const Json& provider) {
    Json env = Json::object();
    for (const char* key : {"baseUrl", "apiKey", "authType", "apiProtocol"}) {
        auto it = provider.is_object() ? provider.find(key) : provider.end();
        env[key] = provider.is_object() && it != provider.end() ? *it : Json(nullptr);
    }
    return env;
}

const Json* provider_for_env(const std::vector<Json>& providers, const Json& env) {
    const Json* base = env.is_object() && env.contains("baseUrl") ? &env["baseUrl"] : nullptr;
    const bool env_has_text = base && base->is_string();
    for (const auto& p : providers) {
        const bool has_text = p.is_object() && p.contains("baseUrl") && p["baseUrl"].is_string();
        if (env_has_text ? (has_text && p["baseUrl"] == *base) : !has_text) return &p;
    }
    return nullptr;
}

awaitable<void> command_provider(const CommandScope& scope, std::string argument) {
    auto& ctx = scope.ctx;
    const std::string runtime = co_await ctx.settings.runtime->get();
    if (is_external_runtime(runtime)) {
        co_await provider_runtime_notice(scope, runtime, !argument.empty());
        co_return;
    }
    const auto providers = co_await load_providers(scope);
    if (argument.empty()) {
        const auto env = co_await ctx.settings.provider_env->get();
        std::string current = "Anthropic (订阅) [默认]";
        if (env) {
            const Json* match = provider_for_env(providers, env->get());
            current = match ? text_or(*match, "name", "自定义") : "自定义";
        }
        std::string text = "📡 当前供应商: " + current + "\n\n可用供应商:\n";
        for (std::size_t i = 0; i < providers.size(); ++i)
            text += std::to_string(i + 1) + ". " + text_or(providers[i], "name", "?") + " (" + text_or(providers[i], "id", "?") +
                    ")\n";
        text += "\n用法: /provider <序号或ID>";
        co_await reply(scope, std::move(text), "/provider list");
        co_return;
    }
    const Json* selected = nullptr;
    if (auto index = parse_index_argument(argument)) {
        const std::uint64_t position = *index == 0 ? 1 : *index;
        if (position <= providers.size()) selected = &providers[position - 1];
    } else {
        for (const auto& p : providers)
            if (p.is_object() && p.contains("id") && p["id"].is_string() && p["id"].get<std::string>() == argument) {
                selected = &p;
                break;
            }
    }
    if (!selected) {
        co_await reply(scope, "❌ 未找到该供应商，请使用 /provider 查看可用列表", "/provider not found");
        co_return;
    }
    const std::string name = text_or(*selected, "name", "?");
    const std::string primary = text_or(*selected, "primaryModel", "");
    const std::string id = text_or(*selected, "id", "");
    // Empty texts remove the keys: the subscription runs without a provider of its own.
    BotConfigPatch patch;
    if (is_subscription_provider(id)) {
        co_await ctx.settings.provider_env->set(std::nullopt);
        patch.provider_id = "";
        patch.provider_env_json = "";
    } else {
        Json env = provider_env_of(*selected);
        co_await ctx.settings.provider_env->set(JsonValue(env));
        patch.provider_id = id;
        patch.provider_env_json = dump_compact(env);
    }
    if (!primary.empty()) {
        co_await ctx.settings.model->set(primary);
        patch.model = primary;
    }
    co_await reply(scope, "✅ 已切换供应商: " + name + "\n模型: " + primary, "/provider switch");
    scope.services.persist_bot_config(scope.ctx.bot_id, std::move(patch), "[im] /provider persist failed: ");
    emit_event(ctx.app, "im:bot-config-changed", Json{{"botId", ctx.bot_id}});
}

awaitable<void> command_model(const CommandScope& scope, std::string argument) {
    const std::string runtime = co_await scope.ctx.settings.runtime->get();
    if (is_external_runtime(runtime))
        co_await model_runtime(scope, runtime, argument);
    else
        co_await model_builtin(scope, argument);
}

awaitable<Result<std::uint16_t>> ensure_sidecar_port_for_command(BotContext& ctx, const std::string& session_key,
                                                                  std::string runtime, std::optional<std::string> source) {
    bool drifted = false;
    SessionEntrySeen seen;
    {
        auto guard = co_await ctx.router->mutex.lock();
        PM_CO_TRY(auto drift, co_await check_and_reset_on_runtime_identity_drift(ctx.router->router, session_key, runtime, source,
                                                                                  ctx.sidecars, &seen));
        drifted = drift.has_value();
    }
    if (drifted) co_await persist_router_active_sessions(*ctx.health, *ctx.router, "command-runtime-drift");
    PrepareEnsureResult prepared;
    {
        auto guard = co_await ctx.router->mutex.lock();
        prepared = co_await prepare_ensure_sidecar(ctx.router->router, session_key, ctx.sidecars,
                                                   seen.session_id.empty() ? nullptr : &seen);
    }
    if (auto* ready = std::get_if<EnsureReady>(&prepared)) co_return ready->port;
    auto info = std::get<EnsureSidecarInfo>(prepared).with_runtime_identity(runtime, source);
    PM_CO_TRY(auto created, co_await create_sidecar_blocking(info, ctx.sidecars));
    {
        auto guard = co_await ctx.router->mutex.lock();
        commit_ensure_sidecar(ctx.router->router, session_key, info, created.port, ctx.sidecars.get());
    }
    co_await persist_router_active_sessions(*ctx.health, *ctx.router, "command-ensure-sidecar");
    co_return created.port;
}

awaitable<Result<std::vector<RuntimeModelChoice>>> query_runtime_models_from_sidecar(const net::LoopbackClient& client,
                                                                                     std::uint16_t port,
                                                                                     std::string runtime,
                                                                                     std::optional<std::string> source) {
    auto reply = co_await client.get(port, runtime_models_target(runtime, source), kModelListTimeout);
    if (!reply) co_return Unexpected("查询 Runtime 模型失败: " + reply.error());
    if (reply->status < 200 || reply->status > 299)
        co_return Unexpected("查询 Runtime 模型失败: HTTP " + std::to_string(reply->status));
    auto body = parse_json(reply->body);
    if (!body) co_return Unexpected("解析 Runtime 模型失败: " + body.error());
    co_return runtime_models_from_reply(*body);
}

} // namespace pm::im::bot

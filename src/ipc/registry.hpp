// ipc/registry.hpp: the one table of the program's IPC commands and their dispatch.
//
// Every command of the program is a row of the command table (ipc/command_table.cpp) and answers
// "NOT_IMPLEMENTED: <name>" until its owner binds the real body at start-up:
//
//   r.async("cmd_ensure_session_sidecar",
//           ipc::args(ipc::str("sessionId"), ipc::str("workspacePath")),
//           [&state](std::string session_id, std::string workspace)
//               -> awaitable<Result<EnsureSidecarResult>> { ... });
//   r.sync("cmd_has_session_sidecar", ipc::args(ipc::str("sessionId")),
//          [&state](std::string session_id) -> Result<bool> { ... });
//
// Bodies take plain C++ values in declared order; injected state is captured by the lambda. A body
// returns a value, Result<T>, or Result<T, ipc::RecordError> (sync), or an awaitable of one
// of those (async); void and Result<void> answer null. Records are written with the owner's
// to_json (an ordered_json one keeps the declared key order). A file that binds a command with a
// record argument or a record result includes "pm/json.hpp" as well.
//
// Binding a name that is not in the table, with the wrong mode or reply kind, or twice, is a
// programming error and throws std::logic_error at start-up. Bind everything before the first
// invoke(); after that the registry is read-only and invoke() may be called from any thread. A
// running call keeps its body and decoded values alive itself; what a body captures by reference
// must outlive the calls' tasks.
#pragma once
#include "ipc/call.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pm::ipc {

template <class T = void>
using awaitable = runtime::awaitable<T>;

// ---- The command table ----
enum class Mode { Sync, Async };
enum class ReplyKind { Json, Bytes };

struct CommandInfo {
    std::string_view name;
    std::string_view owner;  // the folder (and area) whose code gives the body: "core", "sidecar", ...
    Mode mode;
    ReplyKind reply;
};

// All rows, in table order.
std::span<const CommandInfo> command_table();
// The row with exactly this name (byte for byte), or null.
const CommandInfo* find_command(std::string_view name);

struct TableCounts {
    std::size_t total = 0, sync = 0, async = 0, bytes = 0;
};
TableCounts count_table();
// Checks the table's shape: 277 unique names, 28 synchronous, the three byte commands.
Result<void> check_table();

// ---- Errors that are records ----
// A command whose error type is a record answers that record instead of a text.
class RecordError {
public:
    explicit RecordError(nlohmann::ordered_json value);
    const nlohmann::ordered_json& value() const { return *value_; }

private:
    std::shared_ptr<const nlohmann::ordered_json> value_;
};

// ---- Argument reading ----
// The arguments of one call, as the decoders read them. Every error it gives is already the full
// reply text: "invalid args `<key>` for command `<name>`: <detail>".
class ArgSource {
public:
    explicit ArgSource(const Call& call);
    const std::string& command() const { return call_.command; }
    // The value under `key`. An error for a raw byte body and for a missing required key; null
    // for a missing optional key and for an optional key sent as null (a required one sent as null
    // is handed to the decoder, whose type check refuses it unless it takes any JSON).
    Result<const nlohmann::json*> lookup(std::string_view key, bool required) const;
    std::string wrap(std::string_view key, std::string_view detail) const;

private:
    const Call& call_;
};

// Decoders: each names its JSON key and the C++ type the body receives. A text (or a text of a
// list) under a key that names a path (`path`, `paths`, `workspace`, `cwd`, `root`, or a key ending
// in Path, Paths, Dir or Dirs) is refused when it holds a NUL byte: "Path contains a NUL byte".
struct StrArg {
    using type = std::string;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct OptStrArg {
    using type = std::optional<std::string>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct BoolArg {
    using type = bool;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct OptBoolArg {
    using type = std::optional<bool>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct U16Arg {
    using type = std::uint16_t;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct OptU16Arg {
    using type = std::optional<std::uint16_t>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct U32Arg {
    using type = std::uint32_t;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct OptU32Arg {
    using type = std::optional<std::uint32_t>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct U64Arg {
    using type = std::uint64_t;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct OptU64Arg {
    using type = std::optional<std::uint64_t>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct I64Arg {
    using type = std::int64_t;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct NumberArg {
    using type = double;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct OptNumberArg {
    using type = std::optional<double>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct StrListArg {
    using type = std::vector<std::string>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct OptStrListArg {
    using type = std::optional<std::vector<std::string>>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct U8ListArg {
    using type = std::vector<std::uint8_t>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
// Any JSON value (null included), untouched. Required: a missing key fails.
struct AnyArg {
    using type = nlohmann::json;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};
struct OptAnyArg {
    using type = std::optional<nlohmann::json>;
    std::string key;
    Result<type> read(const ArgSource& src) const;
};

// A record decoder: JSON in, the owner's type or the reader's error text out.
template <class T>
using RecordDecoder = std::function<Result<T>(const nlohmann::json&)>;

namespace detail {
// Dependent on J so that only the binding file, which includes pm/json.hpp, needs the full type.
template <class T, class J = nlohmann::json>
Result<T> from_json_decoder(const J& j) {
    try {
        return j.template get<T>();
    } catch (const std::exception& e) {
        return pm::error(e.what());
    }
}
} // namespace detail

template <class T>
struct RecordArg {
    using type = T;
    std::string key;
    RecordDecoder<T> decode;
    Result<type> read(const ArgSource& src) const {
        auto found = PM_TRY(src.lookup(key, true));
        auto value = decode(*found);
        if (!value) return pm::error(src.wrap(key, value.error()));
        return std::move(*value);
    }
};
template <class T>
struct OptRecordArg {
    using type = std::optional<T>;
    std::string key;
    RecordDecoder<T> decode;
    Result<type> read(const ArgSource& src) const {
        auto found = PM_TRY(src.lookup(key, false));
        if (found == nullptr) return type{};
        auto value = decode(*found);
        if (!value) return pm::error(src.wrap(key, value.error()));
        return type(std::move(*value));
    }
};

inline StrArg str(std::string key) { return {std::move(key)}; }
inline OptStrArg opt_str(std::string key) { return {std::move(key)}; }
inline BoolArg boolean(std::string key) { return {std::move(key)}; }
inline OptBoolArg opt_bool(std::string key) { return {std::move(key)}; }
inline U16Arg u16(std::string key) { return {std::move(key)}; }
inline OptU16Arg opt_u16(std::string key) { return {std::move(key)}; }
inline U32Arg u32(std::string key) { return {std::move(key)}; }
inline OptU32Arg opt_u32(std::string key) { return {std::move(key)}; }
inline U64Arg u64(std::string key) { return {std::move(key)}; }
inline OptU64Arg opt_u64(std::string key) { return {std::move(key)}; }
inline I64Arg i64(std::string key) { return {std::move(key)}; }
inline NumberArg number(std::string key) { return {std::move(key)}; }
inline OptNumberArg opt_number(std::string key) { return {std::move(key)}; }
inline StrListArg str_list(std::string key) { return {std::move(key)}; }
inline OptStrListArg opt_str_list(std::string key) { return {std::move(key)}; }
inline U8ListArg u8_list(std::string key) { return {std::move(key)}; }
inline AnyArg any(std::string key) { return {std::move(key)}; }
inline OptAnyArg opt_any(std::string key) { return {std::move(key)}; }
// Records: read by `decode`, or by nlohmann's from_json for T when none is given. A list of
// records is record<std::vector<T>>.
template <class T>
RecordArg<T> record(std::string key, RecordDecoder<T> decode = {}) {
    if (!decode) decode = [](const nlohmann::json& j) { return detail::from_json_decoder<T>(j); };
    return {std::move(key), std::move(decode)};
}
template <class T>
OptRecordArg<T> opt_record(std::string key, RecordDecoder<T> decode = {}) {
    if (!decode) decode = [](const nlohmann::json& j) { return detail::from_json_decoder<T>(j); };
    return {std::move(key), std::move(decode)};
}

// The JSON arguments of one command, in declared order.
template <class... D>
struct Args {
    std::tuple<D...> decoders;
};
template <class... D>
Args<std::decay_t<D>...> args(D&&... decoders) {
    return {{std::forward<D>(decoders)...}};
}

// A result already written as one compact JSON value (as dump_compact writes it), answered as
// it is: for long lists whose records keep their own text.
struct JsonText {
    std::string text;
};

// ---- Turning outcomes into replies ----
namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<tl::expected<T, E>> : std::true_type {};
template <class T, class E>
struct is_expected<Result<T, E>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<runtime::awaitable<T>> : std::true_type {};

Reply ok_null();
Reply ok_bool(bool v);
Reply ok_int(std::int64_t v);
Reply ok_uint(std::uint64_t v);
Reply ok_double(double v);
Reply ok_string(const std::string& v);
Reply ok_strings(const std::vector<std::string>& v);
Reply ok_json(const nlohmann::json& v);
Reply ok_ordered(nlohmann::ordered_json&& v);
Reply ok_json_text(const JsonText& v);
Reply ok_json_text(JsonText&& v);
Reply error_text(const std::string& text);
Reply error_record(const RecordError& e);
// A value that could not be written becomes an error holding the writer's message.
Reply write_failed(const std::exception& e);
Reply bytes_reply(std::string bytes);
Reply bytes_reply(const std::vector<std::uint8_t>& bytes);

template <class T, class OJ = nlohmann::ordered_json, class J = nlohmann::json>
Reply encode_record(const T& v) {
    try {
        if constexpr (std::is_constructible_v<OJ, const T&>) {
            return ok_ordered(OJ(v));
        } else {
            return ok_ordered(OJ(J(v)));
        }
    } catch (const std::exception& e) {
        return write_failed(e);
    }
}

template <class T>
Reply encode_ok(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return ok_bool(v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return ok_int(v);
    else if constexpr (std::is_integral_v<T>) return ok_uint(v);
    else if constexpr (std::is_floating_point_v<T>) return ok_double(v);
    else if constexpr (std::is_same_v<T, std::string>) return ok_string(v);
    else if constexpr (std::is_same_v<T, std::nullptr_t>) return ok_null();
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return ok_strings(v);
    else if constexpr (std::is_same_v<T, nlohmann::json>) return ok_json(v);
    else if constexpr (std::is_same_v<T, JsonText>) return ok_json_text(v);
    else if constexpr (std::is_same_v<T, nlohmann::ordered_json>)
        return ok_ordered(nlohmann::ordered_json(v));
    else if constexpr (is_optional<T>::value) {
        if (!v) return ok_null();
        return encode_ok(*v);
    } else
        return encode_record(v);
}

template <class E>
Reply encode_error(const E& e) {
    if constexpr (std::is_same_v<E, RecordError>) return error_record(e);
    else return error_text(std::string(e));
}

// A result the reply can take over instead of copying: a tree of values or a text.
template <class V>
Reply encode_ok_taken(V&& v) {
    using T = std::decay_t<V>;
    if constexpr (!std::is_lvalue_reference_v<V> && std::is_same_v<T, nlohmann::ordered_json>)
        return ok_ordered(std::move(v));
    else if constexpr (!std::is_lvalue_reference_v<V> && std::is_same_v<T, JsonText>)
        return ok_json_text(std::move(v));
    else
        return encode_ok(v);
}

template <class R>
Reply outcome_to_reply(R&& outcome) {
    using T = std::decay_t<R>;
    if constexpr (is_expected<T>::value) {
        if (!outcome) return encode_error(outcome.error());
        if constexpr (std::is_void_v<typename T::value_type>) return ok_null();
        else return encode_ok_taken(*std::forward<R>(outcome));
    } else {
        return encode_ok_taken(std::forward<R>(outcome));
    }
}

template <class R>
Reply bytes_outcome_to_reply(R&& outcome) {
    using T = std::decay_t<R>;
    if constexpr (is_expected<T>::value) {
        if (!outcome) return encode_error(outcome.error());
        return bytes_reply(std::move(*outcome));
    } else {
        return bytes_reply(std::forward<R>(outcome));
    }
}

// Reads every decoder in declared order into its slot and stops at the first failure. The values
// stay in their slots (no Result of a tuple, which costs each binding file much compile time).
template <class... D>
using Slots = std::tuple<std::optional<typename D::type>...>;
template <class D, class Slot>
bool read_one(const D& decoder, const ArgSource& src, Slot& slot, std::string& failure) {
    auto value = decoder.read(src);
    if (!value) {
        failure = std::move(value).error();
        return false;
    }
    slot.emplace(std::move(*value));
    return true;
}
template <class... D, std::size_t... I>
bool read_all(const std::tuple<D...>& decoders, const ArgSource& src, Slots<D...>& slots, std::string& failure,
              std::index_sequence<I...>) {
    return (read_one(std::get<I>(decoders), src, std::get<I>(slots), failure) && ...);
}
// Calls the body with the values, moved out of their filled slots.
template <class F, class... T, std::size_t... I>
decltype(auto) call_with(F& body, std::tuple<std::optional<T>...>& slots, std::index_sequence<I...>) {
    return std::invoke(body, std::move(*std::get<I>(slots))...);
}

awaitable<Reply> ready(Reply reply);

// Awaits a body's task and turns its outcome into the reply. Typed on the outcome only, so the
// bindings of one file share few instances; `keep` holds the body and the decoded values (which a
// body may take by reference) until the task has ended.
template <bool Bytes, class Outcome>
awaitable<Reply> finish_async(awaitable<Outcome> task, std::shared_ptr<void> keep) {
    if constexpr (std::is_void_v<Outcome>) {
        static_assert(!Bytes, "a byte command returns its bytes");
        co_await std::move(task);
        keep.reset();
        co_return ok_null();
    } else {
        auto outcome = co_await std::move(task);
        keep.reset();
        if constexpr (Bytes) co_return bytes_outcome_to_reply(std::move(outcome));
        else co_return outcome_to_reply(std::move(outcome));
    }
}

// One bound command: its decoders and its body, shared by every call of it.
template <class F, class... D>
struct Binding {
    Args<D...> args;
    F body;
};

// A binding's state and a call's values are shared behind a plain deleter, one control block type
// for all: make_shared makes a control block class, with its virtual functions, for each binding
// (tasks/task_commands.cpp compiled to a fifth more code with it).
template <class T>
void delete_shared(void* p) {
    delete static_cast<T*>(p);
}
template <class T>
std::shared_ptr<void> share(T value) {
    return std::shared_ptr<void>(static_cast<void*>(new T(std::move(value))), &delete_shared<T>);
}

template <class F, class... D>
Reply sync_thunk(const std::shared_ptr<void>& state, const Call& call) {
    auto& b = *static_cast<Binding<F, D...>*>(state.get());
    ArgSource src(call);
    constexpr auto all = std::index_sequence_for<D...>{};
    Slots<D...> values;
    std::string failure;
    if (!read_all(b.args.decoders, src, values, failure, all)) return error_text(failure);
    using R = decltype(call_with(b.body, values, all));
    static_assert(!is_awaitable<std::decay_t<R>>::value,
                  "a synchronous body returns its outcome, not an awaitable: bind it with async()");
    if constexpr (std::is_void_v<R>) {
        call_with(b.body, values, all);
        return ok_null();
    } else {
        return outcome_to_reply(call_with(b.body, values, all));
    }
}

template <bool Bytes, class F, class... D>
awaitable<Reply> async_thunk(const std::shared_ptr<void>& state, const Call& call) {
    auto& b = *static_cast<Binding<F, D...>*>(state.get());
    ArgSource src(call);
    constexpr auto all = std::index_sequence_for<D...>{};
    // The values are read straight into what the task keeps.
    using Keep = std::pair<std::shared_ptr<void>, Slots<D...>>;
    auto kept = share(Keep(state, Slots<D...>{}));
    auto keep = static_cast<Keep*>(kept.get());
    std::string failure;
    if (!read_all(b.args.decoders, src, keep->second, failure, all)) return ready(error_text(failure));
    using Task = decltype(call_with(b.body, keep->second, all));
    static_assert(is_awaitable<Task>::value, "an asynchronous body returns awaitable<...>: bind it with sync()");
    Task task = call_with(b.body, keep->second, all);
    return finish_async<Bytes, typename Task::value_type>(std::move(task), std::move(kept));
}
} // namespace detail

// Writes a record's fields under their own names in declared order, for records whose keys are
// their field names (`path`, `is_new`). Use it where pm/json.hpp is included.
#define PM_IPC_ORDERED_TO_JSON(Type, ...)                                                         \
    inline void to_json(nlohmann::ordered_json& nlohmann_json_j, const Type& nlohmann_json_t) {   \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))                  \
    }

// ---- The registry ----
class Registry {
public:
    // A synchronous handler answers inside invoke; an asynchronous one runs as a task.
    using SyncHandler = std::function<Reply(const Call&)>;
    using AsyncHandler = std::function<awaitable<Reply>(const Call&)>;

    // Every row of the table, each with its placeholder body.
    Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();

    template <class... D, class F>
    void sync(std::string_view name, Args<D...> a, F body);
    template <class... D, class F>
    void async(std::string_view name, Args<D...> a, F body);
    // The three commands whose success reply is a byte body (std::string or bytes vector).
    template <class... D, class F>
    void async_bytes(std::string_view name, Args<D...> a, F body);

    // The type-erased form of the three above.
    void bind_sync(std::string_view name, SyncHandler handler);
    void bind_async(std::string_view name, ReplyKind reply, AsyncHandler handler);
    // The same with a plain function over shared state, which the templates use: one function
    // per binding instead of a std::function each keeps the binding files quick to compile.
    using SyncThunk = Reply (*)(const std::shared_ptr<void>& state, const Call& call);
    using AsyncThunk = awaitable<Reply> (*)(const std::shared_ptr<void>& state, const Call& call);
    void bind_sync(std::string_view name, SyncThunk thunk, std::shared_ptr<void> state);
    void bind_async(std::string_view name, ReplyKind reply, AsyncThunk thunk, std::shared_ptr<void> state);

    // The dispatch: false for a name that is not exactly a command (the call is left to the
    // shell, which answers "Command <name> not found"); true when the registry has taken the call
    // and answers it exactly once: now for a synchronous command, from a worker task otherwise.
    bool invoke(Call call);

    bool is_bound(std::string_view name) const;
    // The commands still answering "NOT_IMPLEMENTED: <name>", in table order.
    std::vector<std::string_view> unbound() const;

private:
    struct Entry;
    Entry& entry_for_binding(std::string_view name, Mode mode, ReplyKind reply);
    std::unordered_map<std::string_view, std::unique_ptr<Entry>> entries_;
};

template <class... D, class F>
void Registry::sync(std::string_view name, Args<D...> a, F body) {
    using B = detail::Binding<F, D...>;
    bind_sync(name, &detail::sync_thunk<F, D...>, detail::share(B{std::move(a), std::move(body)}));
}

template <class... D, class F>
void Registry::async(std::string_view name, Args<D...> a, F body) {
    using B = detail::Binding<F, D...>;
    bind_async(name, ReplyKind::Json, &detail::async_thunk<false, F, D...>,
               detail::share(B{std::move(a), std::move(body)}));
}

template <class... D, class F>
void Registry::async_bytes(std::string_view name, Args<D...> a, F body) {
    using B = detail::Binding<F, D...>;
    bind_async(name, ReplyKind::Bytes, &detail::async_thunk<true, F, D...>,
               detail::share(B{std::move(a), std::move(body)}));
}

} // namespace pm::ipc

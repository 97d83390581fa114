/*
 * Turns a named command call into a handler run and one reply, with the command table as the
 * authority on which commands exist, how they run and what they answer. The registry fills an
 * entry for each table row with a stub that reports NOT_IMPLEMENTED, and binding later swaps the
 * stub for a real handler after checking it against the row. Handlers get their arguments through
 * typed readers, which look a key up in the call's JSON, check type and range, and wrap a failure
 * in a text naming key and command. A synchronous command is answered before invoke returns, while
 * an asynchronous one is spawned as a task that owns its call and answers later. The entries are
 * read and changed here without a lock, so binding has to be finished before calls arrive from
 * other threads.
 */
#include "ipc/registry.hpp"

#include "pm/json.hpp"
#include "pm/json_write.hpp"

#include <atomic>
#include <limits>

namespace pm::ipc {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- Record errors ----
RecordError::RecordError(nlohmann::ordered_json value)
    : value_(std::make_shared<const nlohmann::ordered_json>(std::move(value))) {}

// ---- Argument reading ----
namespace {

// One shared object with static lifetime, so lookup can bind a reference to it when a call has no
// usable arguments.
const Json& empty_object() {
    static const Json kEmpty = Json::object();
    return kEmpty;
}

// What a value is, for the type-mismatch texts; scalars show their value, texts do not.
std::string describe(const Json& j) {
    // Signed and unsigned integers are separate cases because reading a large unsigned value as
    // int64 would print it as negative. The default covers the library's remaining kinds, binary
    // and discarded.
    switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return j.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + dump_compact(j) + "`";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return j.type_name();
    }
}

// Example: the number 3 where a text is wanted gives "invalid type: integer `3`, expected a
// string".
std::string mismatch(const Json& j, std::string_view expected) {
    return "invalid type: " + describe(j) + ", expected " + std::string(expected);
}

Result<std::string> read_string(const Json& j) {
    if (!j.is_string()) return pm::error(mismatch(j, "a string"));
    return j.get<std::string>();
}

// Keys whose texts become paths: `path`, `paths`, `workspace`, `cwd`, `root` and every key that ends
// in Path, Paths, Dir or Dirs (`workspacePath`, `sourcePaths`, `targetDir`, `agentDir`). Read
// here, so a new command with such a key is covered without asking.
bool names_a_path(std::string_view key) {
    if (key == "path" || key == "paths" || key == "workspace" || key == "cwd" || key == "root") return true;
    // The size test asks for something in front of the suffix, so `targetDir` matches and a bare
    // `Dir` does not. Matching is case sensitive.
    for (std::string_view suffix : {"Path", "Paths", "Dir", "Dirs"})
        if (key.size() > suffix.size() && key.ends_with(suffix)) return true;
    return false;
}

// The system cuts a path at a NUL while every check before it reads the whole text.
constexpr std::string_view kNulInPath = "Path contains a NUL byte";
bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The NUL check runs only after the type check succeeded and only for path keys; other texts may
// contain a NUL and pass unchanged.
Result<std::string> read_text_for(std::string_view key, const Json& j) {
    auto text = read_string(j);
    if (text && names_a_path(key) && has_nul(*text)) return pm::error(std::string(kNulInPath));
    return text;
}

Result<bool> read_bool(const Json& j) {
    if (!j.is_boolean()) return pm::error(mismatch(j, "a boolean"));
    return j.get<bool>();
}

// An unsigned integer no larger than `max`; floats are refused even when whole, as for any
// integer key.
Result<std::uint64_t> read_unsigned(const Json& j, std::uint64_t max, std::string_view expected) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values and reading those as int64 would turn 2^63 and above negative.
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        // Example: 70000 with a maximum of 65535 gives "invalid value: integer `70000`, expected
        // an integer 0..65535".
        if (v > max) return pm::error("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
        return v;
    }
    // Reached for values stored as signed: negative numbers from parsed text, and also
    // non-negative ones when the JSON was built from signed C++ integers.
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        // The sign is tested before the cast; -1 cast to unsigned is 18446744073709551615, which
        // would pass when max is the full 64-bit range.
        if (v < 0 || static_cast<std::uint64_t>(v) > max)
            return pm::error("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
        return static_cast<std::uint64_t>(v);
    }
    return pm::error(mismatch(j, expected));
}

// Accepts both integer storage kinds. An unsigned value above 9223372036854775807 is refused
// because the cast below could not represent it.
Result<std::int64_t> read_signed(const Json& j) {
    constexpr std::string_view kExpected = "a 64-bit integer";
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return pm::error("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(kExpected));
        return static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return pm::error(mismatch(j, kExpected));
}

// Unlike the integer readers this takes whole and fractional numbers alike. Integers beyond 2^53
// may be rounded when they become a double.
Result<double> read_number(const Json& j) {
    if (!j.is_number()) return pm::error(mismatch(j, "a number"));
    return j.get<double>();
}

// One bad item fails the whole list, so a caller never gets a partial one. An empty array is valid
// and gives an empty vector.
Result<std::vector<std::string>> read_strings(std::string_view key, const Json& j) {
    if (!j.is_array()) return pm::error(mismatch(j, "a list of strings"));
    const bool paths = names_a_path(key);
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& item : j) {
        if (!item.is_string()) return pm::error(mismatch(item, "a string"));
        out.push_back(item.get<std::string>());
        if (paths && has_nul(out.back())) return pm::error(std::string(kNulInPath));
    }
    return out;
}

Result<std::vector<std::uint8_t>> read_bytes(const Json& j) {
    constexpr std::string_view kExpected = "a byte 0..255";
    if (!j.is_array()) return pm::error(mismatch(j, "a list of bytes"));
    std::vector<std::uint8_t> out;
    out.reserve(j.size());
    for (const auto& item : j) {
        // Each item goes through the range check, so 256 or -1 ends the read with an error and the
        // narrowing cast below loses nothing.
        auto v = PM_TRY(read_unsigned(item, 255, kExpected));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

constexpr std::string_view kU16 = "an integer 0..65535";
constexpr std::string_view kU32 = "an unsigned 32-bit integer";
constexpr std::string_view kU64 = "an unsigned 64-bit integer";

// One required JSON argument: look it up, read it, wrap any failure.
template <class T, class Read>
Result<T> required(const ArgSource& src, const std::string& key, Read read) {
    // Lookup errors are already wrapped with key and command and are passed on as they are; only
    // errors from the reader are wrapped below.
    auto found = PM_TRY(src.lookup(key, true));
    auto value = read(*found);
    if (!value) return pm::error(src.wrap(key, value.error()));
    // The reader may return a wider type than T, such as uint64 for a 16-bit argument. The
    // reader's maximum has to fit T, since this conversion does no check of its own.
    return T(std::move(*value));
}

// Absent keys and explicit nulls both come back from lookup as a null pointer and give an empty
// optional. A value that is present but wrong is still an error, not an empty result.
template <class T, class Read>
Result<std::optional<T>> optional(const ArgSource& src, const std::string& key, Read read) {
    auto found = PM_TRY(src.lookup(key, false));
    if (found == nullptr) return std::optional<T>{};
    auto value = read(*found);
    if (!value) return pm::error(src.wrap(key, value.error()));
    return std::optional<T>(T(std::move(*value)));
}

} // namespace

ArgSource::ArgSource(const Call& call) : call_(call) {}

// Example: key `path` of command `open` with detail "D" gives "invalid args `path` for command
// `open`: D".
std::string ArgSource::wrap(std::string_view key, std::string_view detail) const {
    std::string out = "invalid args `";
    out.append(key).append("` for command `").append(call_.command).append("`: ").append(detail);
    return out;
}

// Returns a pointer into the call's own arguments, so it is valid only as long as they are. A null
// pointer comes back only for optional keys; for a required key the result is either a value or an
// error, which is why required can dereference it untested.
Result<const nlohmann::json*> ArgSource::lookup(std::string_view key, bool is_required) const {
    // A bytes payload has no keys, so even an optional argument is an error here instead of
    // counting as absent.
    if (call_.raw_body) {
        return pm::error(wrap(key, "command " + call_.command + " expected a value for key " +
                                       std::string(key) + " but the IPC call used a bytes payload"));
    }
    // Anything but an object carries no keys.
    const Json& object = call_.args && call_.args->is_object() ? *call_.args : empty_object();
    auto it = object.find(key);
    if (it == object.end()) {
        if (is_required)
            return pm::error(wrap(key, "command " + call_.command + " missing required key " + std::string(key)));
        return nullptr;
    }
    // For a required key an explicit null is handed on as a value: typed readers then refuse it as
    // "invalid type: null", while AnyArg accepts it.
    if (!is_required && it->is_null()) return nullptr;
    return &*it;
}

Result<std::string> StrArg::read(const ArgSource& src) const {
    return required<std::string>(src, key, [this](const Json& j) { return read_text_for(key, j); });
}
Result<std::optional<std::string>> OptStrArg::read(const ArgSource& src) const {
    return optional<std::string>(src, key, [this](const Json& j) { return read_text_for(key, j); });
}
Result<bool> BoolArg::read(const ArgSource& src) const { return required<bool>(src, key, read_bool); }
Result<std::optional<bool>> OptBoolArg::read(const ArgSource& src) const {
    return optional<bool>(src, key, read_bool);
}
Result<std::uint16_t> U16Arg::read(const ArgSource& src) const {
    return required<std::uint16_t>(src, key, [](const Json& j) { return read_unsigned(j, 65535, kU16); });
}
Result<std::optional<std::uint16_t>> OptU16Arg::read(const ArgSource& src) const {
    return optional<std::uint16_t>(src, key, [](const Json& j) { return read_unsigned(j, 65535, kU16); });
}
Result<std::uint32_t> U32Arg::read(const ArgSource& src) const {
    return required<std::uint32_t>(src, key, [](const Json& j) {
        return read_unsigned(j, std::numeric_limits<std::uint32_t>::max(), kU32);
    });
}
Result<std::optional<std::uint32_t>> OptU32Arg::read(const ArgSource& src) const {
    return optional<std::uint32_t>(src, key, [](const Json& j) {
        return read_unsigned(j, std::numeric_limits<std::uint32_t>::max(), kU32);
    });
}
Result<std::uint64_t> U64Arg::read(const ArgSource& src) const {
    return required<std::uint64_t>(src, key, [](const Json& j) {
        return read_unsigned(j, std::numeric_limits<std::uint64_t>::max(), kU64);
    });
}
Result<std::optional<std::uint64_t>> OptU64Arg::read(const ArgSource& src) const {
    return optional<std::uint64_t>(src, key, [](const Json& j) {
        return read_unsigned(j, std::numeric_limits<std::uint64_t>::max(), kU64);
    });
}
Result<std::int64_t> I64Arg::read(const ArgSource& src) const { return required<std::int64_t>(src, key, read_signed); }
Result<double> NumberArg::read(const ArgSource& src) const { return required<double>(src, key, read_number); }
Result<std::optional<double>> OptNumberArg::read(const ArgSource& src) const {
    return optional<double>(src, key, read_number);
}
Result<std::vector<std::string>> StrListArg::read(const ArgSource& src) const {
    return required<std::vector<std::string>>(src, key, [this](const Json& j) { return read_strings(key, j); });
}
Result<std::optional<std::vector<std::string>>> OptStrListArg::read(const ArgSource& src) const {
    return optional<std::vector<std::string>>(src, key, [this](const Json& j) { return read_strings(key, j); });
}
Result<std::vector<std::uint8_t>> U8ListArg::read(const ArgSource& src) const {
    return required<std::vector<std::uint8_t>>(src, key, read_bytes);
}
Result<nlohmann::json> AnyArg::read(const ArgSource& src) const {
    return required<Json>(src, key, [](const Json& j) -> Result<Json> { return j; });
}
// Null and absent cannot be told apart here, since lookup reports both as no value.
Result<std::optional<nlohmann::json>> OptAnyArg::read(const ArgSource& src) const {
    return optional<Json>(src, key, [](const Json& j) -> Result<Json> { return j; });
}

// ---- Replies ----
namespace detail {

Reply ok_null() { return Reply::ok(nullptr); }
Reply ok_bool(bool v) { return Reply::ok(v); }
Reply ok_int(std::int64_t v) { return Reply::ok(v); }
Reply ok_uint(std::uint64_t v) { return Reply::ok(v); }
Reply ok_double(double v) { return Reply::ok(v); }
Reply ok_string(const std::string& v) { return Reply::ok(v); }
Reply ok_strings(const std::vector<std::string>& v) { return Reply::ok(v); }
// The source type keeps its keys sorted, so the reply lists them in that order; use ok_ordered
// where insertion order matters.
Reply ok_json(const nlohmann::json& v) { return Reply::ok(OrderedJson(v)); }
Reply ok_ordered(nlohmann::ordered_json&& v) { return Reply::ok(std::move(v)); }
Reply ok_json_text(const JsonText& v) { return Reply::ok_json_text(v.text); }
Reply ok_json_text(JsonText&& v) { return Reply::ok_json_text(std::move(v.text)); }
Reply error_text(const std::string& text) { return Reply::error_text(text); }
Reply error_record(const RecordError& e) { return Reply::error(e.value()); }
Reply write_failed(const std::exception& e) { return Reply::error_text(e.what()); }
Reply bytes_reply(std::string bytes) { return Reply::raw(std::move(bytes)); }
Reply bytes_reply(const std::vector<std::uint8_t>& bytes) {
    return Reply::raw(std::string(bytes.begin(), bytes.end()));
}

// Wraps a finished reply as an awaitable, so that code without anything to wait for fits the
// asynchronous handler type. The reply is taken by value and therefore lives in the coroutine
// frame until it is awaited.
awaitable<Reply> ready(Reply reply) { co_return reply; }

} // namespace detail

// ---- The registry ----
struct Registry::Entry {
    const CommandInfo* info = nullptr;
    bool bound = false;
    SyncHandler sync;
    AsyncHandler async;
};

namespace {

Reply not_implemented(std::string_view name) { return Reply::error_text("NOT_IMPLEMENTED: " + std::string(name)); }

// Rethrows to recover the exception's type. The pointer must not be null; both callers take it
// from current_exception inside a catch block.
std::string failure_text(std::exception_ptr failure, const std::string& command) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "command " + command + " failed";
    }
}

// Answers an accepted asynchronous call exactly once, also when its task is dropped before it
// could answer (the runtime stopping), so no page waits forever.
class ReplyOnce {
public:
    ReplyOnce(std::string command, ReplyFn reply) : command_(std::move(command)), reply_(std::move(reply)) {}
    // A copy would carry its own answered_ flag and its destructor could answer the same call a
    // second time.
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ~ReplyOnce() {
        if (!answered_) {
            // An exception leaving a destructor would end the process, so failures of the reply
            // function stop here.
            try {
                send(Reply::error_text("command " + command_ + " was stopped before it answered"));
            } catch (...) {
                // A shell that is already gone cannot be answered.
            }
        }
    }
    void send(Reply reply) {
        if (answered_) return;
        // Set before the reply function runs, so if that throws, neither the error path nor the
        // destructor tries to answer again.
        answered_ = true;
        if (reply_) reply_(std::move(reply));
    }

private:
    std::string command_;
    ReplyFn reply_;
    bool answered_ = false;
};

// Handler and call are taken by value so that they live in the coroutine frame: the handler's
// captures and the Call reference it receives stay valid across each suspension.
awaitable<void> run_async_call(Registry::AsyncHandler handler, Call call) {
    // The command is copied because the handler and the failure text still need it, while the
    // reply function is moved out, leaving ReplyOnce as the one that answers.
    ReplyOnce reply(call.command, std::move(call.reply));
    std::exception_ptr failure;
    try {
        Reply answer = co_await handler(call);
        reply.send(std::move(answer));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // If the exception came from sending the answer itself, the call already counts as answered
    // and this send does nothing.
    reply.send(Reply::error_text(failure_text(failure, call.command)));
}

} // namespace

Registry::Registry() {
    // A faulty table stops construction with an exception before any entry exists.
    if (auto checked = check_table(); !checked) throw std::logic_error("command table: " + checked.error());
    entries_.reserve(command_table().size());
    for (const auto& row : command_table()) {
        auto entry = std::make_unique<Entry>();
        entry->info = &row;
        auto name = row.name;
        if (row.mode == Mode::Sync) {
            entry->sync = [name](const Call&) { return not_implemented(name); };
        } else {
            entry->async = [name](const Call&) { return detail::ready(not_implemented(name)); };
        }
        entries_.emplace(row.name, std::move(entry));
    }
}

// Defined here because Entry is complete only in this source file, and destroying the owned
// entries needs the complete type.
Registry::~Registry() = default;

// Finds the entry a handler may be stored in. Unknown name, wrong mode, wrong reply kind and a
// second binding all throw logic_error before anything is changed, so a refused binding leaves the
// entry as it was.
Registry::Entry& Registry::entry_for_binding(std::string_view name, Mode mode, ReplyKind reply) {
    auto it = entries_.find(name);
    if (it == entries_.end()) throw std::logic_error("binding unknown command " + std::string(name));
    Entry& entry = *it->second;
    if (entry.info->mode != mode) {
        throw std::logic_error("command " + std::string(name) + " is " +
                               (entry.info->mode == Mode::Sync ? "synchronous" : "asynchronous") +
                               " in the command table");
    }
    if (entry.info->reply != reply) {
        throw std::logic_error("command " + std::string(name) +
                               (entry.info->reply == ReplyKind::Bytes ? " answers bytes: bind it with async_bytes"
                                                                      : " answers JSON: bind it with async"));
    }
    if (entry.bound) throw std::logic_error("command " + std::string(name) + " is bound twice");
    return entry;
}

void Registry::bind_sync(std::string_view name, SyncHandler handler) {
    // Synchronous handlers are bound as JSON replies only; a row that declares bytes is refused
    // here.
    Entry& entry = entry_for_binding(name, Mode::Sync, ReplyKind::Json);
    entry.sync = std::move(handler);
    entry.bound = true;
}

void Registry::bind_async(std::string_view name, ReplyKind reply, AsyncHandler handler) {
    Entry& entry = entry_for_binding(name, Mode::Async, reply);
    entry.async = std::move(handler);
    entry.bound = true;
}

void Registry::bind_sync(std::string_view name, SyncThunk thunk, std::shared_ptr<void> state) {
    // The lambda shares ownership of the state, so it lives as long as any copy of the handler
    // does. With two arguments this call selects the overload above, not itself.
    bind_sync(name, [thunk, state = std::move(state)](const Call& call) { return thunk(state, call); });
}

void Registry::bind_async(std::string_view name, ReplyKind reply, AsyncThunk thunk, std::shared_ptr<void> state) {
    // Because invoke copies the handler into the spawned task, a running call holds its own share
    // of the state.
    bind_async(name, reply, [thunk, state = std::move(state)](const Call& call) { return thunk(state, call); });
}

// Returns false for an unknown command without calling the reply function, so the caller has to
// answer that case. True means the call was taken on, not that it succeeded: handler failures
// travel as error replies.
bool Registry::invoke(Call call) {
    auto it = entries_.find(std::string_view(call.command));
    if (it == entries_.end()) return false;
    const Entry& entry = *it->second;
    if (entry.info->mode == Mode::Sync) {
        Reply answer;
        try {
            answer = entry.sync(call);
        } catch (...) {
            answer = Reply::error_text(failure_text(std::current_exception(), call.command));
        }
        // Outside the try block, so an exception thrown by the reply function reaches the caller
        // instead of causing a second reply.
        if (call.reply) call.reply(std::move(answer));
        return true;
    }
    // Built before the spawn because the call is moved in that statement and its arguments have no
    // fixed evaluation order.
    std::string task_name = "ipc " + call.command;
    runtime::spawn(run_async_call(entry.async, std::move(call)), std::move(task_name));
    return true;
}

// False both for an unknown name and for a command that still has its stub.
bool Registry::is_bound(std::string_view name) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second->bound;
}

// Lists the commands still answering NOT_IMPLEMENTED, in table order; an empty result means the
// whole table is bound.
std::vector<std::string_view> Registry::unbound() const {
    std::vector<std::string_view> out;
    for (const auto& row : command_table()) {
        if (!is_bound(row.name)) out.push_back(row.name);
    }
    return out;
}

} // namespace pm::ipc

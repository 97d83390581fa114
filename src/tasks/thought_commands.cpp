/*
 * Binds the thought commands to the IPC registry, pairing each name and its argument decoders with
 * a coroutine that forwards to the shared store. The handlers hold the store by shared pointer, so
 * it lives as long as they do. Opening the folder is the one command that also needs an opener,
 * which the caller may supply in place of the XDG one.
 */
#include "tasks/thought_commands.hpp"

#include "core/utils/unicode_text.hpp"
#include "ipc/registry.hpp"
#include "platform/opener.hpp"
#include "pm/json.hpp"

#include <stdexcept>

namespace pm::tasks {

namespace fs = std::filesystem;

namespace {

// Adapts the platform opener to the FolderOpener interface, turning the path into valid UTF-8 text
// before passing it on.
class XdgFolderOpener final : public FolderOpener {
public:
    Result<void> open_folder(const fs::path& folder) override {
        return opener_.open_path(fs::path(core::text::to_valid_utf8(folder.string())));
    }

private:
    platform::XdgOpener opener_;
};

// from_json returns nothing, so a decoding error can only leave it as an exception. On failure the
// output is not touched.
template <class T>
void read_thought_or_throw(Result<T> value, T& out) {
    if (!value) throw std::invalid_argument(value.error());
    out = std::move(*value);
}

} // namespace

// The registry's record decoders fall back on from_json; ours are given explicitly, so these
// only keep that fallback well-formed.
void from_json(const nlohmann::json& j, ThoughtCreateInput& out) { read_thought_or_throw(thought_create_input_from_json(j), out); }
void from_json(const nlohmann::json& j, ThoughtUpdateInput& out) { read_thought_or_throw(thought_update_input_from_json(j), out); }
void from_json(const nlohmann::json& j, ThoughtListFilter& out) { read_thought_or_throw(thought_list_filter_from_json(j), out); }

std::shared_ptr<FolderOpener> xdg_folder_opener() { return std::make_shared<XdgFolderOpener>(); }

void register_thought_commands(ipc::Registry& r, std::shared_ptr<ThoughtStore> store,
                               std::shared_ptr<FolderOpener> opener) {
    using ipc::awaitable;
    // A null opener selects the XDG one, so the handler below can use its captured pointer without
    // a check.
    if (!opener) opener = xdg_folder_opener();

    r.async("cmd_thought_create",
            ipc::args(ipc::record<ThoughtCreateInput>("input", thought_create_input_from_json)),
            [store](ThoughtCreateInput input) -> awaitable<Result<Thought>> {
                co_return co_await store->create(std::move(input));
            });
    r.async("cmd_thought_get", ipc::args(ipc::str("id")),
            [store](std::string id) -> awaitable<std::optional<Thought>> { co_return co_await store->get(id); });
    r.async("cmd_thought_list",
            ipc::args(ipc::opt_record<ThoughtListFilter>("filter", thought_list_filter_from_json)),
            [store](std::optional<ThoughtListFilter> filter) -> awaitable<std::vector<Thought>> {
                // An absent filter is replaced by a default-constructed one, so the store receives
                // a filter either way.
                co_return co_await store->list(filter ? std::move(*filter) : ThoughtListFilter{});
            });
    r.async("cmd_thought_update",
            ipc::args(ipc::record<ThoughtUpdateInput>("input", thought_update_input_from_json)),
            [store](ThoughtUpdateInput input) -> awaitable<Result<Thought>> {
                // The id is copied out first, because reading it in the same call that moves the
                // input could find it already emptied.
                std::string id = input.id;
                co_return co_await store->update(std::move(id), std::move(input));
            });
    r.async("cmd_thought_set_archived", ipc::args(ipc::str("id"), ipc::boolean("archived")),
            [store](std::string id, bool archived) -> awaitable<Result<Thought>> {
                co_return co_await store->set_archived(std::move(id), archived);
            });
    r.async("cmd_thought_delete", ipc::args(ipc::str("id")), [store](std::string id) -> awaitable<Result<void>> {
        co_return co_await store->remove(std::move(id));
    });
    r.async("cmd_thought_merge", ipc::args(ipc::str_list("sourceIds")),
            [store](std::vector<std::string> ids) -> awaitable<Result<MergeResult>> {
                co_return co_await store->merge(std::move(ids));
            });
    r.async("cmd_thought_open_dir", ipc::args(), [store, opener]() -> awaitable<Result<void>> {
        // The folder is created before it is opened, so the command also works when nothing has
        // been stored yet. The disk work goes through runtime::blocking to keep it off the
        // coroutine's own thread, and a failure there returns before the opener is called.
        auto make_dir = [&store] { return core::utils::create_private_folders(store->root()); };
        if (auto made = co_await runtime::blocking(make_dir); !made) co_return error("mkdir thought dir: " + made.error().text());
        auto opened = opener->open_folder(store->root());
        if (!opened) co_return error("open finder: " + opened.error());
        co_return ok();
    });
}

} // namespace pm::tasks

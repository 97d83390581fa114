// shell/gtk/schemes.hpp: what the GTK shell's web views load from the program itself: the front
// end on pmapp://localhost/ and the schemes the program registers, served through the web
// context to the front end's own views only (a pane shows somebody else's site). Main thread,
// but for the asset provider and the answers, which may come from any thread.
#pragma once
#include "pm/result.hpp"
#include "shell/page_protocol.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace pm::shell::gtk {

inline constexpr std::string_view kFrontendScheme = "pmapp";
inline constexpr std::string_view kFrontendOrigin = "pmapp://localhost";

// "scheme://host[:port]" of a URL; "null" when it has none.
std::string origin_of(std::string_view url);
bool is_own_frontend(std::string_view url);
// A front-end path as the URL a view loads; a full URL stays as it is.
std::string frontend_url(std::string_view path);

class MainLoop;

// The shell's Frontend: what its views load, the script each window's view gets, and the door of
// the pages' calls.
class SchemeServer final : public Frontend {
public:
    // The label of the window whose live front-end view `view` is; none for a pane, a view
    // that is gone or one the shell does not know.
    using ViewOwner = std::function<std::optional<std::string>(WebKitWebView* view)>;
    SchemeServer(ViewOwner owner, const MainLoop& main) : owner_(std::move(owner)), main_(main) {}
    SchemeServer(const SchemeServer&) = delete;
    SchemeServer& operator=(const SchemeServer&) = delete;

    // Serves the front end through `context`, which outlives this server's use.
    void attach(WebKitWebContext* context);
    // A name the program may register: none of the web's own or the front end's.
    static Result<void> check_name(const std::string& scheme);
    // What a window's view gets after the bridge.
    std::string initialization_script() const;
    const CallDoor& door() const { return door_; }

    // -- Frontend
    void set_asset_provider(AssetProvider provider) override;
    void set_initialization_script(std::string script) override;
    void set_authoriser(Authoriser authoriser) override { door_.set_authoriser(std::move(authoriser)); }
    void set_dispatcher(Dispatcher dispatcher) override { door_.set_dispatcher(std::move(dispatcher)); }
    void set_document_end_handler(DocumentEndHandler handler) override {
        door_.set_document_end_handler(std::move(handler));
    }
    // Main thread.
    Result<void> register_uri_scheme(const std::string& scheme, SchemeHandler handler) override;
    std::string frontend_origin() const override { return std::string(kFrontendOrigin); }
    std::string frontend_url(std::string_view path) const override { return gtk::frontend_url(path); }

private:
    static void on_frontend_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_custom_request(WebKitURISchemeRequest* request, gpointer data);
    void serve_frontend(WebKitURISchemeRequest* request);
    void serve_custom(WebKitURISchemeRequest* request);

    ViewOwner owner_;
    const MainLoop& main_;
    WebKitWebContext* context_ = nullptr;
    mutable std::mutex mutex_;
    AssetProvider assets_;
    std::string init_script_;
    CallDoor door_;
    std::map<std::string, std::shared_ptr<SchemeHandler>> schemes_;
};

} // namespace pm::shell::gtk

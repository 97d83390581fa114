/*
 * Answers page requests for the front end's scheme and for schemes the program registers. WebKit
 * calls the static callbacks on the main thread, which pass to serve_frontend() or serve_custom();
 * both ask owner_ which window the view belongs to before looking anything up. Front-end files are
 * answered at once, while a custom handler gets a responder it may keep and call later from
 * another thread, with PendingScheme holding the request until then. Both paths end in
 * finish_scheme(). The mutex guards the provider, the script and the handler table, and is
 * released before a provider or handler runs. attach() must come before register_uri_scheme(),
 * which uses the context it stores.
 */
#include "shell/gtk/schemes.hpp"

#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/main_queue.hpp"

#include <atomic>
#include <libsoup/soup.h>

namespace pm::shell::gtk {

namespace {

// Largest request body a page may hand a custom scheme.
constexpr std::size_t kMaxSchemeBody = 64u << 20;

// The pieces of a request URL as split_url() cuts them. Percent escapes stay as they came, and a
// port stays part of the host.
struct UrlParts {
    std::string host;
    std::string path;   // "/..." without the query
    std::string query;  // without "?"
};
UrlParts split_url(std::string_view url) {
    UrlParts parts;
    if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    auto sep = url.find("://");
    // Without "://" the rest starts after the first colon, or at the start of the text when there
    // is none, since npos + 1 is 0.
    std::string_view rest = sep == std::string_view::npos ? url.substr(url.find(':') + 1) : url.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    parts.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    auto question = rest.find('?');
    parts.path = std::string(rest.substr(0, question));
    if (parts.path.empty()) parts.path = "/";
    if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
    return parts;
}

// A custom-scheme request waiting for its answer, which may come from any thread.
struct PendingScheme {
    // A reference of our own, taken in the constructor, because WebKit's callback returns before a
    // late answer arrives.
    WebKitURISchemeRequest* request;
    // Weak, so that a slow handler does not keep a closed view alive; it reads as null once the
    // view is gone.
    GWeakRef view;
    // Set by the first answer. The destructor reads it to tell an answered request from one whose
    // handler dropped the responder.
    std::atomic<bool> done{false};

    PendingScheme(WebKitURISchemeRequest* r, WebKitWebView* v) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {
        g_weak_ref_init(&view, v);
    }
    // Runs when the last copy of the responder, or the posted answer holding this object, lets go,
    // on whatever thread that happens. An unanswered request is finished with an error, so the
    // page's load does not wait for ever.
    ~PendingScheme() {
        bool answered = done.load();
        auto* owned = request;
        // The posted function runs after this object is gone, so it needs a weak reference of its
        // own. GLib records the address of a GWeakRef, so it cannot be copied as plain bytes; a
        // new one on the heap is pointed at the same view.
        auto* weak = new GWeakRef;
        g_weak_ref_init(weak, nullptr);
        if (auto* v = g_weak_ref_get(&view)) {
            g_weak_ref_set(weak, v);
            g_object_unref(v);
        }
        g_weak_ref_clear(&view);
        // The request is finished and released on the main thread, whichever thread drops it.
        post_to_main_context([owned, weak, answered] {
            // A request must be finished once at most: one already answered is merely released
            // here.
            if (!answered) {
                if (auto* v = g_weak_ref_get(weak)) {
                    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the scheme handler did not answer");
                    webkit_uri_scheme_request_finish_error(owned, err);
                    g_error_free(err);
                    g_object_unref(v);
                }
            }
            g_weak_ref_clear(weak);
            delete weak;
            g_object_unref(owned);
        });
    }
};

// Turns a response into WebKit's form and finishes the request; main thread. `view_alive` is
// tested for null and not otherwise used, so callers have to keep the view alive during the call.
void finish_scheme(WebKitURISchemeRequest* request, WebKitWebView* view_alive, SchemeResponse response) {
    if (!view_alive) return;  // the page is gone: nobody waits for the answer
    std::string content_type;
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) content_type = value;
        // The length is given to WebKit with the stream, so a handler's own Content-Length is left
        // out and cannot disagree with the body.
        if (g_ascii_strcasecmp(name.c_str(), "content-length") == 0) continue;
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    auto size = static_cast<gint64>(response.body.size());
    // Copies the body, so the stream does not depend on `response`, which ends with this function
    // while WebKit may still be reading.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(answer, content_type.c_str());
    // The response takes over `headers`, which is why they are not released with the other objects
    // below.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

SchemeResponse text_response(int status, std::string text) {
    return SchemeResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// Reads in blocks of 16384 bytes and gives up once the total passes the limit, so an oversized
// body costs at most one block more than the limit. A body of exactly 64 MiB fills 4096 blocks and
// passes; one byte more makes the result too long, which serve_custom() turns into a 413. A null
// stream gives an empty body.
std::string read_stream(GInputStream* stream) {
    std::string out;
    if (!stream) return out;
    char buffer[16384];
    for (;;) {
        gsize got = 0;
        if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &got, nullptr, nullptr) || got == 0) break;
        out.append(buffer, got);
        if (out.size() > kMaxSchemeBody || got < sizeof buffer) break;
    }
    return out;
}

} // namespace

// "scheme://host[:port]" of a URL; "null" when it has none.
std::string origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return "null";
    auto end = url.find_first_of("/?#", sep + 3);
    return std::string(url.substr(0, end));
}

bool is_own_frontend(std::string_view url) {
    return url.substr(0, kFrontendOrigin.size() + 1) == std::string(kFrontendOrigin) + "/";
}

std::string frontend_url(std::string_view path) {
    if (path.find("://") != std::string_view::npos) return std::string(path);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(kFrontendOrigin) + "/" + std::string(path);
}

// Hands WebKit a plain pointer to this server with no destroy notice, so the server must stay
// alive while the context can still deliver requests.
void SchemeServer::attach(WebKitWebContext* context) {
    context_ = context;
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kFrontendScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kFrontendScheme).c_str());
    webkit_web_context_register_uri_scheme(context_, std::string(kFrontendScheme).c_str(), &SchemeServer::on_frontend_request,
                                           this, nullptr);
}

void SchemeServer::set_asset_provider(AssetProvider provider) {
    std::lock_guard lock(mutex_);
    assets_ = std::move(provider);
}

// Compares the reserved names exactly, then checks the characters: "my-app" passes, "my_app" does
// not because of the underscore.
Result<void> SchemeServer::check_name(const std::string& scheme) {
    if (scheme.empty() || scheme == kFrontendScheme || scheme == "http" || scheme == "https" || scheme == "file" ||
        scheme == "about" || scheme == "data" || scheme == "blob")
        return error("the scheme " + scheme + " cannot be registered");
    for (char c : scheme)
        if (!(g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.')) return error("invalid scheme name: " + scheme);
    return ok();
}

void SchemeServer::set_initialization_script(std::string script) {
    std::lock_guard lock(mutex_);
    init_script_ = std::move(script);
}

std::string SchemeServer::initialization_script() const {
    std::lock_guard lock(mutex_);
    return init_script_;
}

// The table and WebKit's registration have to agree, so the name and the thread are checked before
// either is changed. A second registration of a name is an error and leaves the first handler in
// place.
Result<void> SchemeServer::register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
    PM_TRY_VOID(check_name(scheme));
    if (!main_.on_main_thread()) return error("custom schemes are registered on the main thread");
    {
        std::lock_guard lock(mutex_);
        if (schemes_.count(scheme)) return error("the scheme " + scheme + " is already registered");
        // Shared ownership lets serve_custom() take the handler out under the lock and call it
        // after unlocking.
        schemes_.emplace(scheme, std::make_shared<SchemeHandler>(std::move(handler)));
    }
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &SchemeServer::on_custom_request, this, nullptr);
    return ok();
}

void SchemeServer::on_frontend_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<SchemeServer*>(data)->serve_frontend(request);
}

void SchemeServer::on_custom_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<SchemeServer*>(data)->serve_custom(request);
}

void SchemeServer::serve_frontend(WebKitURISchemeRequest* request) {
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    auto parts = split_url(webkit_uri_scheme_request_get_uri(request));
    // `request` and `view` are captured by reference, which holds because every answer here is
    // given before the function returns.
    auto answer = [&](SchemeResponse response) { finish_scheme(request, view, std::move(response)); };
    // Only the shell's own views see the front end; a pane asking gets nothing.
    if (!owner_(view)) return answer(text_response(403, "forbidden"));
    // The host is compared with its port, so "localhost:80" is not found either.
    if (parts.host != "localhost") return answer(text_response(404, "not found"));
    std::string method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
    if (method != "GET" && method != "HEAD") return answer(text_response(405, "method not allowed"));
    // Copied under the lock and called outside it, so a slow provider does not block the setters,
    // and one that calls a setter does not deadlock.
    AssetProvider provider;
    {
        std::lock_guard lock(mutex_);
        provider = assets_;
    }
    auto asset = provider ? provider(parts.path) : std::nullopt;
    if (!asset) return answer(text_response(404, "not found"));
    SchemeResponse response;
    response.headers = asset->headers;
    response.headers.emplace_back("Content-Type", asset->content_type.empty() ? "application/octet-stream" : asset->content_type);
    // A prefix test, so "text/html; charset=utf-8" counts as well.
    if (asset->content_type.rfind("text/html", 0) == 0) response.headers.emplace_back("Cache-Control", "no-store");
    // HEAD gets the same headers as GET with an empty body.
    if (method == "GET") response.body = std::move(asset->bytes);
    answer(std::move(response));
}

void SchemeServer::serve_custom(WebKitURISchemeRequest* request) {
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    // A pane shows somebody else's site: the program's schemes are not for it.
    auto window_label = owner_(view);
    if (!window_label) return finish_scheme(request, view, text_response(403, "forbidden"));
    SchemeRequest out;
    out.scheme = webkit_uri_scheme_request_get_scheme(request);
    std::shared_ptr<SchemeHandler> handler;
    {
        std::lock_guard lock(mutex_);
        if (auto it = schemes_.find(out.scheme); it != schemes_.end()) handler = it->second;
    }
    if (!handler) return finish_scheme(request, view, text_response(404, "unknown scheme: " + out.scheme));
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto parts = split_url(uri);
    out.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
    out.path = parts.path;
    out.query = parts.query;
    out.uri = out.scheme + "://" + (parts.host.empty() ? std::string("localhost") : parts.host) + parts.path +
              (parts.query.empty() ? "" : "?" + parts.query);
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer list) {
                static_cast<Headers*>(list)->emplace_back(name, value);
            },
            &out.headers);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        out.body = read_stream(body);
        g_object_unref(body);
        if (out.body.size() > kMaxSchemeBody) return finish_scheme(request, view, text_response(413, "request body too large"));
    }
    out.window_label = std::move(*window_label);
    // From here on the request may outlive this call; the earlier refusals finish it directly.
    auto pending = std::make_shared<PendingScheme>(request, view);
    // May be called from any thread and more than once; the exchange lets one call through and the
    // rest do nothing. The posted function holds `pending`, so the request lives until it has been
    // finished.
    SchemeResponder respond = [pending](SchemeResponse response) {
        if (pending->done.exchange(true)) return;
        post_to_main_context([pending, response = std::move(response)]() mutable {
            // Gives a strong reference, or null when the view is gone, and so keeps the view alive
            // while finish_scheme() runs.
            auto* alive = static_cast<WebKitWebView*>(g_weak_ref_get(&pending->view));
            finish_scheme(pending->request, alive, std::move(response));
            if (alive) g_object_unref(alive);
        });
    };
    (*handler)(std::move(out), std::move(respond));
}

} // namespace pm::shell::gtk

// libcurl, loaded while someone holds it (net/curl_library.hpp). With the thirty-odd libraries it
// brings (TLS, Kerberos, LDAP, SSH, IDN) it was about a third of what every exec of the program
// loaded and relocated, and about 4 MB of its resident set, while a run may make its first outside
// request a minute later or never, and most runs make a few and then none for a long time.
// These functions keep libcurl's names and forward to it, so its callers are unchanged: a function
// of libcurl that is not listed here does not link.
#include "net/curl_library.hpp"

#include "runtime/blocking_check.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <utility>

#define PM_CURL_FUNCTIONS(X)                                                                      \
    X(curl_global_init) X(curl_global_cleanup) X(curl_free) X(curl_easy_init) X(curl_easy_cleanup) \
    X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append)          \
    X(curl_slist_free_all) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)      \
    X(curl_multi_remove_handle) X(curl_multi_setopt) X(curl_multi_socket_action)                  \
    X(curl_multi_info_read) X(curl_multi_strerror) X(curl_url) X(curl_url_cleanup) X(curl_url_get) \
    X(curl_url_set) X(curl_url_strerror) X(curl_mime_init) X(curl_mime_free) X(curl_mime_addpart) \
    X(curl_mime_name) X(curl_mime_type) X(curl_mime_filename) X(curl_mime_filedata) X(curl_mime_data)

namespace {

struct Curl {
#define PM_CURL_POINTER(name) decltype(&::name) name = nullptr;
    PM_CURL_FUNCTIONS(PM_CURL_POINTER)
#undef PM_CURL_POINTER
};

[[noreturn]] void unavailable(const char* what) {
    std::fprintf(stderr, "pellomarix: libcurl.so.4 cannot be used: %s\n", what);
    std::abort();
}

// The library while it is loaded. Created once and never freed, like the function table.
struct Loaded {
    std::mutex mutex;
    unsigned holds = 0;      // guarded by mutex
    bool pinned = false;     // a call made without a hold: never unloaded again
    void* library = nullptr;
    Curl table;
    std::atomic<const Curl*> current{nullptr};
};

Loaded& loaded() {
    static Loaded* state = new Loaded();
    return *state;
}

// Under the mutex. The global set-up (TLS, OpenSSL's configuration file) is part of the load, so
// that a loaded library is ready for transfers and nothing after this reads a file.
void load(Loaded& state) {
    if (state.library) return;
    pm::runtime::assert_blocking_allowed("net::curl_library load");
    state.library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!state.library) unavailable(::dlerror());
#define PM_CURL_RESOLVE(name)                                                                     \
    state.table.name = reinterpret_cast<decltype(&::name)>(::dlsym(state.library, #name));        \
    if (!state.table.name) unavailable("no " #name);
    PM_CURL_FUNCTIONS(PM_CURL_RESOLVE)
#undef PM_CURL_RESOLVE
    state.table.curl_global_init(CURL_GLOBAL_DEFAULT);
    state.current.store(&state.table, std::memory_order_release);
}

const Curl& curl() {
    auto& state = loaded();
    if (const Curl* table = state.current.load(std::memory_order_acquire)) return *table;
    // Every caller of this program holds the library; one that does not keeps it loaded for good
    // rather than have it unloaded under its feet.
    std::lock_guard lock(state.mutex);
    load(state);
    state.pinned = true;
    return state.table;
}

// The option's number says its argument's type, as libcurl itself reads it; the easy and the
// multi handle's options share the ranges.
template <class Set, class Handle, class Option>
auto pass_option(Set set, Handle* handle, Option option, va_list ap) {
    if (option < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(ap, long));
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(ap, void*));
    if (option < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(ap, void (*)()));
    if (option < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(ap, curl_off_t));
    return set(handle, option, va_arg(ap, void*));
}

} // namespace

namespace pm::net {

std::optional<CurlLibraryHold> CurlLibraryHold::if_loaded() {
    auto& state = loaded();
    std::lock_guard lock(state.mutex);
    if (!state.library) return std::nullopt;
    ++state.holds;
    CurlLibraryHold hold;
    hold.held_ = true;
    return hold;
}

CurlLibraryHold CurlLibraryHold::loading() {
    auto& state = loaded();
    std::lock_guard lock(state.mutex);
    load(state);
    ++state.holds;
    CurlLibraryHold hold;
    hold.held_ = true;
    return hold;
}

CurlLibraryHold::CurlLibraryHold(CurlLibraryHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}

CurlLibraryHold& CurlLibraryHold::operator=(CurlLibraryHold&& other) noexcept {
    if (this != &other) {
        CurlLibraryHold gone(std::move(*this));
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

CurlLibraryHold::~CurlLibraryHold() {
    if (!held_) return;
    auto& state = loaded();
    std::lock_guard lock(state.mutex);
    --state.holds;
}

bool unload_curl_if_unheld() {
    auto& state = loaded();
    std::lock_guard lock(state.mutex);
    if (!state.library) return true;
    if (state.holds > 0 || state.pinned) return false;
    pm::runtime::assert_blocking_allowed("net::curl_library unload");
    state.current.store(nullptr, std::memory_order_release);
    state.table.curl_global_cleanup();
    ::dlclose(state.library);
    state.library = nullptr;
    state.table = Curl{};
    return true;
}

bool curl_library_loaded() {
    auto& state = loaded();
    std::lock_guard lock(state.mutex);
    return state.library != nullptr;
}

} // namespace pm::net

extern "C" {

CURLcode curl_global_init(long flags) { return curl().curl_global_init(flags); }
void curl_global_cleanup(void) { curl().curl_global_cleanup(); }
void curl_free(void* p) { curl().curl_free(p); }
CURL* curl_easy_init(void) { return curl().curl_easy_init(); }
void curl_easy_cleanup(CURL* handle) { curl().curl_easy_cleanup(handle); }

// libcurl's own declarations end in an enum before the "...", which both ABIs pass as an int.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    const CURLcode rc = pass_option(curl().curl_easy_setopt, handle, option, ap);
    va_end(ap);
    return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return curl().curl_easy_getinfo(handle, info, out);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    va_list ap;
    va_start(ap, option);
    const CURLMcode rc = pass_option(curl().curl_multi_setopt, multi, option, ap);
    va_end(ap);
    return rc;
}

#pragma GCC diagnostic pop

const char* curl_easy_strerror(CURLcode code) { return curl().curl_easy_strerror(code); }
curl_slist* curl_slist_append(curl_slist* list, const char* data) { return curl().curl_slist_append(list, data); }
void curl_slist_free_all(curl_slist* list) { curl().curl_slist_free_all(list); }
CURLM* curl_multi_init(void) { return curl().curl_multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return curl().curl_multi_cleanup(multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) { return curl().curl_multi_add_handle(multi, handle); }
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) { return curl().curl_multi_remove_handle(multi, handle); }
CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
    return curl().curl_multi_socket_action(multi, socket, events, running);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) { return curl().curl_multi_info_read(multi, queued); }
const char* curl_multi_strerror(CURLMcode code) { return curl().curl_multi_strerror(code); }
CURLU* curl_url(void) { return curl().curl_url(); }
void curl_url_cleanup(CURLU* url) { curl().curl_url_cleanup(url); }
CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    return curl().curl_url_get(url, what, part, flags);
}
CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    return curl().curl_url_set(url, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) { return curl().curl_url_strerror(code); }
curl_mime* curl_mime_init(CURL* handle) { return curl().curl_mime_init(handle); }
void curl_mime_free(curl_mime* mime) { curl().curl_mime_free(mime); }
curl_mimepart* curl_mime_addpart(curl_mime* mime) { return curl().curl_mime_addpart(mime); }
CURLcode curl_mime_name(curl_mimepart* part, const char* name) { return curl().curl_mime_name(part, name); }
CURLcode curl_mime_type(curl_mimepart* part, const char* type) { return curl().curl_mime_type(part, type); }
CURLcode curl_mime_filename(curl_mimepart* part, const char* name) { return curl().curl_mime_filename(part, name); }
CURLcode curl_mime_filedata(curl_mimepart* part, const char* file) { return curl().curl_mime_filedata(part, file); }
CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) { return curl().curl_mime_data(part, data, size); }

} // extern "C"

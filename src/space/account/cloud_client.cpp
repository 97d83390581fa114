/*
 * Builds the common parts of a service request: a checked https URL, a request with fixed limits
 * and proxy, and the headers that describe the client. SpaceCloud holds the shared context and
 * works out the client facts on first use, then keeps them. Callers take a request from
 * http_client, then add the headers from the capability, those facts and the current UI language.
 * Text meant for headers is first reduced to printable ASCII, and an optional fact with nothing
 * left is omitted.
 */
#include "space/account/cloud_client.hpp"

#include "workspace_files/protected_paths.hpp"

#include "bridges/proxy_config.hpp"
#include "core/app_dirs.hpp"
#include "core/config_io.hpp"
#include "desktop/i18n.hpp"
#include "pm/strings.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace pm::space {

namespace core_id = core::device_identity;
constexpr std::size_t kMaxHeaderFactChars = 256;

namespace {

bool is_dot(std::string_view segment) { return segment == "." || lower_ascii(segment) == "%2e"; }
// Either dot may be written as %2e in either case, so the mixed spellings count too.
bool is_dot_dot(std::string_view segment) {
    auto lower = lower_ascii(segment);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Dot segments (also percent-encoded ones) resolved, never climbing above the root.
std::string without_dot_segments(std::string_view path) {
    // The entries are views into `path`, joined only at the end. "/a/b/../c" becomes "/a/c", and
    // "/a/b/.." becomes "/a/" because a dot segment in last place leaves a folder.
    std::vector<std::string_view> kept;
    bool trailing_slash = false;
    std::size_t at = path.starts_with('/') ? 1 : 0;
    // The bound includes path.size() so that the empty segment after a final slash is seen; "/a/"
    // would otherwise lose that slash.
    while (at <= path.size()) {
        auto end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        auto segment = path.substr(at, end - at);
        bool last = end == path.size();
        if (is_dot_dot(segment)) {
            // With nothing left to remove, a climb is ignored, so "/../a" gives "/a".
            if (!kept.empty()) kept.pop_back();
            trailing_slash = last;
        } else if (is_dot(segment)) {
            trailing_slash = last;
        } else {
            kept.push_back(segment);
            trailing_slash = false;
        }
        at = end + 1;
    }
    std::string out;
    for (auto segment : kept) {
        out.push_back('/');
        out.append(segment);
    }
    if (trailing_slash || out.empty()) out.push_back('/');
    return out;
}

} // namespace

SpaceClientFacts client_facts_from_identity(const Result<DeviceIdentity>& identity) {
    SpaceClientFacts facts;
    // Without an identity the facts fall back to the build's own version and platform, and the
    // device id and OS version stay unset.
    if (!identity) {
        facts.client_version = core_id::kAppVersion;
        facts.platform = normalize_space_header_fact(core_id::kPlatform, "unknown");
        return facts;
    }
    facts.client_version = normalize_space_header_fact(identity->app_version, core_id::kAppVersion);
    facts.platform = normalize_space_header_fact(identity->platform, core_id::kPlatform);
    // An empty result becomes nullopt, so the header is left out later instead of being sent
    // empty.
    auto optional_fact = [](const std::string& value) -> std::optional<std::string> {
        auto normalised = normalize_space_header_fact(value, "");
        if (normalised.empty()) return std::nullopt;
        return normalised;
    };
    facts.device_id = optional_fact(identity->device_id);
    if (identity->os_version) facts.os_version = optional_fact(*identity->os_version);
    return facts;
}

// The HTTP client and the opener are held by reference and must outlive this object.
SpaceCloud::SpaceCloud(SpaceBuildCapability capability, core::AppDirs dirs, net::HttpClient& http,
                       platform::Opener& opener, IdentitySource identity, desktop::Locale system_locale,
                       std::shared_ptr<workspace_files::ProtectedIdentities> protected_files)
    : capability_(std::move(capability)), dirs_(std::move(dirs)), http_(http), opener_(opener),
      identity_(std::move(identity)), system_locale_(system_locale), protected_files_(std::move(protected_files)) {
    // The default source captures `this`. That holds because the deleted copy operations also keep
    // the object from being moved.
    if (!identity_) identity_ = [this] { return core_id::current_device_identity(dirs_, {}); };
    if (!protected_files_) protected_files_ = std::make_shared<workspace_files::ProtectedIdentities>(dirs_.home_or_empty());
}

const SpaceClientFacts& SpaceCloud::facts() const {
    // Concurrent first callers wait for one computation. An error from the identity source is not
    // retried: the facts without a device id are kept for the object's lifetime. Only an exception
    // leaves the flag unset, so that a later call tries again.
    std::call_once(facts_once_, [this] { facts_ = client_facts_from_identity(identity_()); });
    return *facts_;
}

runtime::awaitable<const SpaceClientFacts*> client_facts(const SpaceCloud& cloud) {
    // The cloud is captured by reference and the result points into it, so it must outlive both
    // the wait and any use of the pointer.
    co_return co_await runtime::blocking([&cloud] { return &cloud.facts(); });
}

std::string normalize_space_header_fact(std::string_view value, std::string_view fallback) {
    std::string kept;
    std::size_t pos = 0;
    // The limit counts characters kept, not bytes read, and applies before trimming, so the result
    // can be shorter than 256 even for a long value.
    while (pos < value.size() && kept.size() < kMaxHeaderFactChars) {
        auto byte = static_cast<unsigned char>(value[pos]);
        // The lead byte gives the length of a UTF-8 character, so that it is skipped whole: "Zoë
        // 1" becomes "Zo 1". A stray continuation byte advances by one. A character cut off at the
        // end moves `pos` past the size, which ends the loop.
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        // Control characters, CR and LF among them, are dropped, so a value cannot begin a new
        // header line.
        if (byte >= 0x20 && byte <= 0x7E) kept.push_back(static_cast<char>(byte));
        pos += length;
    }
    auto trimmed = trim_ascii(kept);
    // The fallback is returned as given, without the filtering above.
    if (trimmed.empty()) return std::string(fallback);
    return std::string(trimmed);
}

Result<std::string> api_url(std::string_view base_url, std::string_view path) {
    if (!(path.starts_with("/api/") || path == "/" || path == "/health"))
        return error("Space API path must start with /api/");
    auto parsed = boost::urls::parse_uri(base_url);
    if (!parsed) return error("Invalid Space base URL: " + parsed.error().message());
    boost::urls::url base(*parsed);
    // The scheme is lower-cased first, so a base URL written with "HTTPS" passes the comparison.
    base.normalize_scheme();
    if (base.scheme() != "https") return error("Space base URL must use https");
    if (!base.has_authority() || base.host().empty()) return error("Invalid Space base URL: empty host");
    base.normalize_authority();
    base.remove_fragment();
    if (base.path().empty()) base.set_path("/");

    // Without its leading slashes the path resolves below the base's folder and not at the host's
    // root. A base path of "/v1/" with "/api/x" gives "/v1/api/x"; a base path of "/v1" gives
    // "/api/x", because the text after the last slash is replaced.
    auto relative = path;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    auto reference = boost::urls::parse_relative_ref(relative);
    if (!reference) return error("Invalid Space API path: " + reference.error().message());
    // Resolution of a relative path against the base, on the encoded text so that escapes such
    // as %2F stay as they were sent.
    std::string merged;
    std::string query;
    bool has_query = false;
    auto base_path = base.encoded_path();
    // This is the case of the path "/": the base path is kept whole, and so is its query unless
    // the reference brings its own.
    if (reference->encoded_path().empty()) {
        merged = std::string(base_path);
        has_query = reference->has_query() || base.has_query();
        query = std::string(reference->has_query() ? reference->encoded_query() : base.encoded_query());
    } else {
        merged = std::string(base_path.substr(0, base_path.rfind('/') + 1));
        merged += reference->encoded_path();
        has_query = reference->has_query();
        query = std::string(reference->encoded_query());
    }
    std::string out = std::string(base.scheme()) + "://" + std::string(base.encoded_authority()) +
                      without_dot_segments(merged);
    if (has_query) out += "?" + query;
    // The URL was joined by hand, so it is parsed once more before anyone uses it. A fragment in
    // the given path is not carried over.
    if (auto checked = boost::urls::parse_uri(out); !checked)
        return error("Invalid Space API path: " + checked.error().message());
    return out;
}

std::string url_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Plain char may be signed; a negative value would give a negative index into kHex below.
        // As unsigned bytes, "b é" becomes "b%20%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

Result<std::string> space_base_url(const SpaceBuildCapability& capability) {
    auto available = PM_TRY(ensure_space_available(capability));
    return capability_base_url(available);
}

Result<net::HttpClientRequest> http_client(const core::AppDirs& dirs) {
    auto proxy = bridges::general_client_proxy(dirs.home_data());
    if (!proxy) return error("Failed to build Space HTTP client: " + proxy.error());
    net::HttpClientRequest request;
    request.total_timeout = std::chrono::seconds(30);
    request.follow_redirects = true;
    request.max_redirects = 5;
    request.redirect_https_only = true;
    request.origin_bound_headers = {kSpaceContextHeader};
    // The outer value is the Result and the inner one an optional: when no proxy is configured,
    // the request keeps its default.
    if (*proxy) request.proxy = **proxy;
    return request;
}

void with_space_client_context_headers(net::HttpClientRequest& request, const SpaceBuildCapability& capability,
                                       const SpaceClientFacts& facts, const core::AppDirs& dirs,
                                       desktop::Locale system_locale) {
    // Headers are appended and not replaced, so calling this twice on one request would send each
    // of them twice.
    auto& h = request.headers;
    if (capability.public_client_id) {
        auto id = trim_ascii(*capability.public_client_id);
        if (!id.empty()) h.emplace_back("X-Brantovo-Space-Client-Id", std::string(id));
    }
    h.emplace_back("X-Brantovo-Client-Version", facts.client_version);
    h.emplace_back("X-Brantovo-Platform", facts.platform);
    auto locale = desktop::effective_locale(desktop::current_ui_language(core::config_json_path(dirs.home_data())),
                                            system_locale);
    // Two languages are told apart: English sends "en-US", and any other locale sends "zh-CN".
    h.emplace_back("Accept-Language", locale == desktop::Locale::En ? "en-US" : "zh-CN");
    h.emplace_back("User-Agent", "Brantovo/" + facts.client_version + " (" + facts.platform + ")");
    // Absent facts send no header at all, so the set of headers varies with what the device
    // identity could supply.
    if (facts.device_id) h.emplace_back("X-Brantovo-Device-Id", *facts.device_id);
    if (facts.os_version) h.emplace_back("X-Brantovo-OS-Version", *facts.os_version);
}

} // namespace pm::space

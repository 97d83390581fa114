// Pets from the gallery: reading a pasted link, finding the archive on a pet's page, and the
// download with its limits and hand-checked redirects.
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "floating_ball/floating_ball_pets.hpp"
#include "net/http_client.hpp"
#include "pm/strings.hpp"
#include "workspace_files/protected_paths.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>

namespace pm::floating_ball::pets {

namespace {

// Accepts a pasted gallery link, fetches the pet's page when the link is not already an archive,
// picks the archive's address out of the page and passes the downloaded bytes to the zip import.
// Every address, whether pasted, found in the page or named by a redirect, goes through
// gallery_parse and is compared with the two configured hosts, so the rules for links sit in one
// place. Downloads are held in memory up to a limit, and the import then runs as a blocking task
// outside the coroutine. This first limit is for pages: 2 × 1024 × 1024 bytes.
constexpr std::uint64_t kPageLimit = 2097152;
// 64 × 1024 × 1024 bytes, the same bound that import_pet_zip_bytes puts on the bytes it receives.
constexpr std::uint64_t kArchiveLimit = 67108864;

// The parts of a link that the host and path rules compare. Scheme and authority are in lower
// case, while the path keeps its case and its percent-encoding.
struct GalleryUrl {
    std::string scheme, authority, path;
    std::string without_query;  // query and fragment removed
    std::vector<std::string> segments;  // encoded, empty ones dropped
};

// Needs an absolute address: a relative reference such as "/pets/cat" has no scheme and gives an
// error.
Result<GalleryUrl> gallery_parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return error(parsed.error().message());
    boost::urls::url u(*parsed);
    GalleryUrl g;
    g.scheme = u.scheme();
    for (auto& c : g.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    g.authority = u.encoded_host();
    for (auto& c : g.authority) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // A port counts as part of the authority even when it is the scheme's usual one, so "host:443"
    // does not equal "host".
    if (u.has_port()) g.authority += ":" + std::string(u.port());
    g.path = u.encoded_path();
    for (auto seg : u.encoded_segments())
        if (!std::string(seg).empty()) g.segments.emplace_back(seg);
    // Done after the other parts were taken, as these calls change u itself.
    u.remove_query();
    u.remove_fragment();
    g.without_query = u.buffer();
    return g;
}

// "https://host[:port]" to "host[:port]" (lower case).
std::string gallery_authority(const std::string& origin) {
    auto parsed = gallery_parse(origin);
    // An origin that does not parse gives an empty authority, not an error.
    return parsed ? parsed->authority : std::string();
}

// The path must start with "/pets/" and end with "/zip.zip", in that case exactly; what lies
// between is free. The query is not looked at, because g.path excludes it.
bool gallery_zip_url(const GalleryHosts& hosts, const GalleryUrl& g) {
    const std::string& p = g.path;
    auto ends = [&](std::string_view s) { return p.size() >= s.size() && p.compare(p.size() - s.size(), s.size(), s) == 0; };
    return g.scheme == "https" && g.authority == gallery_authority(hosts.assets) && p.rfind("/pets/", 0) == 0 && ends("/zip.zip");
}

std::string gallery_reason(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Any other redirect status gets a general word; for the rest the empty text makes the caller
    // print the number alone.
    default: return status >= 300 && status < 400 ? "Redirection" : "";
    }
}

// A redirect may lead only to what a user could have pasted: an archive on the asset host or a
// single pet's page.
bool gallery_allowed_hop(const GalleryHosts& hosts, const std::string& link) {
    if (is_petdex_zip_url(hosts, link)) return true;
    return parse_petdex_import_source(hosts, link).has_value();
}

// Returns the body of the first 2xx answer. Redirects are followed by hand because each target has
// to pass gallery_allowed_hop before it is requested. Error texts name the link the caller gave,
// not the hop that failed.
runtime::awaitable<Result<std::string>> download_limited_bytes(net::HttpClient& http, const GalleryHosts& hosts,
                                                               const std::string& link, const std::string& label,
                                                               std::uint64_t limit) {
    auto size_text = label + " 超过大小上限 " + std::to_string(limit / 1048576) + "MB：" + link;
    std::vector<std::string> visited{link};
    std::string current = link;
    for (;;) {
        // Fresh for each hop, so the body of a redirect answer never mixes with the next one. It
        // is shared with the two callbacks, which are moved away inside the request.
        auto state = std::make_shared<std::pair<bool, std::string>>(false, std::string());  // too large, body
        net::HttpClientRequest request;
        request.url = current;
        request.follow_redirects = false;
        // The time applies to one request; a chain of redirects gets it anew at each hop.
        request.total_timeout = std::chrono::seconds(45);
        request.headers = {{"User-Agent", "pelloMarix/0.4.4"}};
        request.on_head = [state, limit](int status, const net::Headers& headers) {
            if (status < 200 || status >= 300) return true;
            for (const auto& [name, value] : headers) {
                std::string lower = name;
                for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                // Refuses early, before the body arrives. A missing or unreadable length is no
                // error here, since the chunk callback counts the bytes in any case.
                if (lower == "content-length" && std::strtoull(value.c_str(), nullptr, 10) > limit) {
                    state->first = true;
                    return false;
                }
            }
            return true;
        };
        request.on_body_chunk = [state, limit](std::string_view chunk) {
            // Checked before appending, so the held body never exceeds the limit.
            if (state->second.size() + chunk.size() > limit) {
                state->first = true;
                return false;
            }
            state->second.append(chunk);
            return true;
        };
        auto response = co_await http.send(std::move(request));
        // Comes before the look at the response: a callback that stopped the transfer should be
        // reported as the size limit, whatever send returns for it.
        if (state->first) co_return error(size_text);
        if (!response) co_return error("下载 " + label + " 失败：" + link + " (" + response.error() + ")");
        int status = response->status;
        if (status >= 300 && status < 400) {
            std::string location;
            for (const auto& [name, value] : response->headers) {
                std::string lower = name;
                for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                if (lower == "location") location = value;
            }
            if (!location.empty()) {
                // Location may be relative, so it is resolved against the current hop. If that
                // fails the raw text stays, and gallery_allowed_hop refuses it unless it is a
                // permitted address by itself.
                std::string next = location;
                if (auto base = boost::urls::parse_uri(current)) {
                    boost::urls::url resolved;
                    if (auto ref = boost::urls::parse_uri_reference(location); ref && boost::urls::resolve(*base, *ref, resolved))
                        next = resolved.buffer();
                }
                std::string stop;
                // The list starts with the original link, so four redirects are followed and the
                // fifth is refused. This also ends a loop between two pages.
                if (visited.size() > 4) stop = "too many Petdex redirects";
                else if (!gallery_allowed_hop(hosts, next)) stop = "Petdex redirect target is not allowed";
                if (!stop.empty())
                    co_return error("下载 " + label + " 失败：" + link + " (error following redirect for url (" + next + "): " + stop + ")");
                visited.push_back(next);
                current = next;
                continue;
            }
        }
        // A 3xx answer without a Location also lands here and is reported by its status.
        if (status < 200 || status >= 300) {
            auto reason = gallery_reason(status);
            co_return error("下载 " + label + " 失败：HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + " (" + link + ")");
        }
        co_return std::move(state->second);
    }
}

} // namespace

GalleryHosts GalleryHosts::of(const std::optional<std::string>& site, const std::optional<std::string>& assets) {
    return {service_base(site, PM_PETDEX_URL), service_base(assets, PM_PETDEX_ASSET_URL)};
}

bool is_petdex_zip_url(const GalleryHosts& hosts, std::string_view url) {
    auto parsed = gallery_parse(url);
    return parsed && gallery_zip_url(hosts, *parsed);
}

// Sorts a link into archive or page and returns it without query and fragment. Blanks around the
// pasted text are ignored.
Result<PetdexSource> parse_petdex_import_source(const GalleryHosts& hosts, std::string_view link) {
    auto text = core::text::trim(link);
    if (text.empty()) return error("请输入 Petdex 链接");
    auto parsed = gallery_parse(text);
    if (!parsed) return error("Petdex 链接格式不正确：" + parsed.error());
    // Tested before the site rule, because archives are on the asset host, which that rule would
    // turn away.
    if (gallery_zip_url(hosts, *parsed)) return PetdexSource{PetdexSource::Kind::Archive, parsed->without_query};
    auto site = gallery_authority(hosts.site);
    if (parsed->scheme != "https" || (parsed->authority != site && parsed->authority != "www." + site))
        return error("只支持 " + hosts.site + "/pets/... 链接");
    if (parsed->path.empty() || parsed->path.front() != '/') return error("Petdex 链接路径不正确");
    const auto& segs = parsed->segments;
    std::size_t at = segs.size();
    for (std::size_t i = 0; i < segs.size(); ++i)
        if (segs[i] == "pets") {
            at = i;
            break;
        }
    if (at == segs.size()) return error("Petdex 链接必须指向 /pets/<name>");
    // One segment may come before "pets". "/en/pets/cat" has at = 1 and three segments and passes;
    // "/a/b/pets/cat" and "/pets/cat/edit" are refused.
    if (at > 1 || segs.size() != at + 2) return error("Petdex 链接必须指向单个宠物页面");
    const auto& name = segs[at + 1];
    bool safe = !name.empty() && name.size() <= 96;
    // A percent sign is refused too, so an encoded character cannot stand in the name.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) safe = false;
    if (!safe) return error("Petdex 宠物名称不安全");
    return PetdexSource{PetdexSource::Kind::Page, parsed->without_query};
}

Result<std::string> extract_petdex_zip_url(const GalleryHosts& hosts, std::string_view page) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '-' || c == '.' ||
               c == '/' || c == ':' || c == '=' || c == '?' || c == '_';
    };
    std::size_t from = 0;
    for (;;) {
        auto at = page.find("https://", from);
        if (at == std::string_view::npos) return error("Petdex 页面里没有找到可下载的 zip 包");
        auto end = at;
        while (end < page.size() && allowed(page[end])) ++end;
        auto run = page.substr(at, end - at);
        if (auto parsed = gallery_parse(run); parsed && gallery_zip_url(hosts, *parsed)) return parsed->without_query;
        // Continues after the whole run, so each one is judged once.
        from = end > at ? end : at + 1;
    }
}

// hosts and link are taken by value, since the coroutine is suspended while it downloads. http and
// lock are references and must outlive it.
runtime::awaitable<Result<FbPetImportSummary>> import_petdex_link(net::HttpClient& http, PetImportLock& lock, GalleryHosts hosts,
                                                                  std::string link,
                                                                  std::shared_ptr<workspace_files::ProtectedIdentities> kept) {
    auto source = PM_CO_TRY(parse_petdex_import_source(hosts, link));
    std::string archive = source.url;
    if (source.kind == PetdexSource::Kind::Page) {
        PM_CO_TRY(auto page, co_await download_limited_bytes(http, hosts, source.url, "Petdex 页面", kPageLimit));
        if (!core::text::is_valid_utf8(page)) co_return error("Petdex 页面不是 UTF-8：invalid utf-8 sequence");
        auto found = PM_CO_TRY(extract_petdex_zip_url(hosts, page));
        archive = found;
    }
    PM_CO_TRY(auto bytes, co_await download_limited_bytes(http, hosts, archive, "Petdex zip", kArchiveLimit));
    try {
        // lock and kept are captured by reference, so both must stay valid until the blocking
        // import ends. The bytes are moved in, sparing a second copy of up to 64MB, and archive
        // serves as the label in error texts.
        co_return co_await runtime::blocking([&lock, &kept, data = std::move(bytes), archive]() mutable {
            return import_pet_zip_bytes(lock, std::move(data), archive, *kept);
        });
    } catch (const std::exception& e) {
        co_return error(std::string("[fb-pet] petdex import join: ") + e.what());
    }
}

} // namespace pm::floating_ball::pets

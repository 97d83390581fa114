/*
 * Answers front-end requests from a sorted table of Brotli streams. A request address is reduced
 * to a path, the path is expanded into a short list of candidate keys, and the first key that can
 * be found and unpacked supplies the body. The content type is then worked out from the unpacked
 * bytes and the matched key, and an HTML answer also carries the policy. Nothing is cached: each
 * lookup decompresses its entry again.
 */
#include "app/assets.hpp"

#include <algorithm>
#include <brotli/decode.h>

namespace pm::app {

namespace generated {
// The array is declared without a bound, so its length has to come along as a separate constant
// for the span to be built.
extern const std::size_t kEmbeddedAssetCount;
extern const AssetEntry kEmbeddedAssets[];
} // namespace generated

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

// The directory part is cut off first, so a dot in a folder name does not count: "/v1.2/readme"
// has no extension, while "/v1.2/app.js" gives "js".
std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return name.substr(dot + 1);
}

// The sv suffix matters for signatures with zero bytes: a plain literal would be measured up to
// its first zero, and one that begins with zero would become empty and match every file.
std::optional<std::string> sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
    // RIFF is a container shared by several formats, so the form name at offset 8 has to match
    // too; the length check keeps substr within the data.
    if (b.size() >= 12 && starts_with_bytes(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
    if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
    if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
    if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
    if (starts_with_bytes(b, "\x00\x01\x00\x00\x00"sv) || starts_with_bytes(b, "true"sv)) return "font/ttf";
    if (starts_with_bytes(b, "OTTO"sv)) return "font/otf";
    if (starts_with_bytes(b, "%PDF-"sv)) return "application/pdf";
    if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    return std::nullopt;
}

} // namespace

const AssetTable& embedded_assets() {
    static const AssetTable table{
        std::span<const AssetEntry>(generated::kEmbeddedAssets, generated::kEmbeddedAssetCount), {}};
    return table;
}

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view path) {
    // The binary search relies on the entries being in byte order. It stops at the first entry not
    // less than the path, which may be a different one, hence the equality test that follows.
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == table.entries.end() || it->path != path) return std::nullopt;

    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const std::uint8_t* next_in = it->data;
    std::size_t available_in = it->size;
    // Set to this value so that the loop runs at least once. Each round offers an empty 16384-byte
    // chunk and appends only the part that was filled: 40000 bytes come out as 16384, 16384 and
    // 7232.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char chunk[16384];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof chunk;
        auto* next_out = reinterpret_cast<std::uint8_t*>(chunk);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(chunk, sizeof chunk - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A stream that needs more input than the entry holds is as broken as a decoding error.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::vector<std::string> csp_hashes_for(const AssetTable& table, std::string_view) {
    return {table.global_csp_hashes.begin(), table.global_csp_hashes.end()};
}

std::string asset_content_type(std::string_view bytes, std::string_view path) {
    auto ext = extension_of(path);
    // Known signatures win over the extension, so a PNG stored under a .js name is still
    // image/png. SVG is text without a signature in the list and is settled by its extension
    // below.
    if (ext != "svg")
        if (auto sniffed = sniff(bytes)) return *sniffed;
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    // Served as HTML an SVG would not render as an image.
    if (ext == "svg") return "image/svg+xml";
    return "text/html";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view uri, std::string_view csp) {
    // The query and fragment go first, so that a "://" inside a query is not taken for the end of
    // the scheme. "/settings/?tab=1" becomes "/settings/", then "settings", and the keys tried are
    // "/settings", "/settings.html", "/settings/index.html" and "/index.html".
    if (auto cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
    if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
        auto rest = uri.substr(scheme + 3);
        auto slash = rest.find('/');
        uri = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
    std::string path = uri.empty() ? std::string("index.html") : std::string(uri.front() == '/' ? uri.substr(1) : uri);

    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        auto bytes = lookup_asset(table, key);
        // A corrupt entry looks the same as a missing one here, so the search simply moves on to
        // the next key.
        if (!bytes) continue;
        ServedAsset served;
        served.path = key;
        // Judged by the key that answered rather than the address asked for, and before the bytes
        // are moved away on the next line.
        served.content_type = asset_content_type(*bytes, key);
        served.bytes = std::move(*bytes);
        if (served.content_type == "text/html") served.content_security_policy = std::string(csp);
        return served;
    }
    return std::nullopt;
}

} // namespace pm::app

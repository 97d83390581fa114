/*
 * Answers asset requests by turning a URL path into a file inside the scope and returning its
 * bytes, whole or as one range. The handler moves each request to the blocking pool, where
 * asset_response calls serve_asset_file and then adds the headers that let the page's origin read
 * the answer. The path is checked against the scope by name before opening and again through the
 * open descriptor, and size and content both come from that same descriptor. Nothing is kept
 * between requests except the reference to the scope.
 */
#include "shell/asset_scheme.hpp"

#include "core/utils/file_io.hpp"
#include "net/http_types.hpp"
#include "runtime/runtime.hpp"
#include "shell/path_scope.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::shell {

namespace {

SchemeResponse plain_text_answer(int status, std::string text) {
    return SchemeResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// Cannot express an empty range, since both ends are inclusive; the pair {1, 0} therefore stands
// for a range that cannot be satisfied.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// Accepts only a text that is a decimal number from end to end. A sign, a space, a trailing letter
// ("12x") or a value beyond 64 bits gives none.
std::optional<std::uint64_t> byte_offset_of(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". None: no usable Range (the whole file is
// served). An unsatisfiable one gives first > last.
std::optional<ByteRange> requested_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit) return std::nullopt;
    header.remove_prefix(kUnit.size());
    // Several ranges would need a multipart answer, so such a header is ignored and treated like
    // no Range at all.
    if (header.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = header.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first_text = header.substr(0, dash), last_text = header.substr(dash + 1);
    if (first_text.empty()) {
        auto suffix = byte_offset_of(last_text);
        if (!suffix) return std::nullopt;
        // The suffix form counts from the end: "bytes=-500" of 2000 bytes gives 1500-1999, and of
        // 200 bytes gives 0-199 because the count is capped at the size. The zero cases leave
        // first, as size - 1 would wrap for an empty file.
        if (*suffix == 0 || size == 0) return ByteRange{1, 0};
        return ByteRange{size - std::min(*suffix, size), size - 1};
    }
    auto first = byte_offset_of(first_text);
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto given = byte_offset_of(last_text);
        // A reversed range such as "bytes=5-2" is malformed, not unsatisfiable, so it yields none
        // instead of a 416.
        if (!given || *given < *first) return std::nullopt;
        last = std::min(*given, last);
    }
    if (*first >= size) return ByteRange{1, 0};
    return ByteRange{*first, last};
}

SchemeResponse serve_asset_file(const FileSystemScope& scope, const SchemeRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") return plain_text_answer(405, "method not allowed");
    // "asset://localhost/%2Fhome%2F..." and "asset://localhost/home/..." name the same file.
    std::string path = net::percent_decode(request.path);
    while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
    // System calls end a path at the first NUL, so the name opened could differ from the name
    // checked.
    if (path.find('\0') != std::string::npos) return plain_text_answer(400, "path holds a NUL character");
    auto scoped = check_scoped_path(scope, path);
    if (!scoped) return plain_text_answer(403, scoped.error());
    const auto& file = scoped->resolved;
    // Opened before anything is answered, as a regular file only: a FIFO never holds the thread.
    auto opened = core::utils::open_regular_file(file, O_RDONLY);
    struct stat st {};
    if (!opened || ::fstat(opened->get(), &st) != 0) return plain_text_answer(404, "not found: " + path);
    // The name may have come to mean another file since the first check, so the scope also judges
    // the file that was really opened.
    if (auto admitted = scope.admit_opened(opened->get()); !admitted) return plain_text_answer(403, admitted.error());
    const auto size = static_cast<std::uint64_t>(st.st_size);

    SchemeResponse response;
    response.headers.emplace_back("Content-Type", net::content_type_for_file(file.filename().string()));
    response.headers.emplace_back("Accept-Ranges", "bytes");
    ByteRange range{0, size == 0 ? 0 : size - 1};
    bool whole = true;
    if (auto header = net::find_header(request.headers, "Range")) {
        if (auto asked = requested_range(*header, size)) {
            // Tested before the arithmetic below, which relies on first <= last and first < size.
            if (asked->first > asked->last) {
                response.status = 416;
                response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                return response;
            }
            range = *asked;
            // A range is answered with what fits in one body; the reader asks again for the rest.
            range.last = std::min(range.last, range.first + kMaxAssetBody - 1);
            whole = false;
            response.status = 206;
            response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                               std::to_string(range.last) + "/" + std::to_string(size));
        }
    }
    // Reached also when the Range header was unusable, so a large file needs a well-formed range
    // to be served.
    if (whole && size > kMaxAssetBody) return plain_text_answer(413, "file too large to serve whole: " + path);
    // An empty file keeps the range 0-0, which would count as one byte, hence the separate case.
    std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
    response.headers.emplace_back("Content-Length", std::to_string(length));
    if (request.method == "HEAD" || length == 0) return response;
    response.body.resize(length);
    std::uint64_t got = 0;
    while (got < length) {
        // pread may return fewer bytes than asked, so the loop continues at first + got. A return
        // of 0 means the file shrank after its size was taken; the promised length can't be met
        // and the answer becomes a 500.
        const ssize_t n = ::pread(opened->get(), response.body.data() + got, static_cast<std::size_t>(length - got),
                                  static_cast<off_t>(range.first + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return plain_text_answer(500, "cannot read " + path);
        got += static_cast<std::uint64_t>(n);
    }
    return response;
}

} // namespace

// Only the shell's own pages reach the scheme, so the page's origin may read every answer, a
// refusal included.
SchemeResponse asset_response(const FileSystemScope& scope, const SchemeRequest& request) {
    auto response = serve_asset_file(scope, request);
    if (auto origin = net::find_header(request.headers, "Origin")) {
        response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
        response.headers.emplace_back("Vary", "Origin");
    }
    return response;
}

SchemeHandler asset_scheme_handler(const FileSystemScope& scope) {
    return [&scope](SchemeRequest request, SchemeResponder respond) {
        // The inner lambda is a coroutine and captures nothing: its closure is gone once this call
        // ends, while its parameters live on in the coroutine frame. The request and responder are
        // moved in, the scope stays a reference.
        runtime::spawn(
            [](const FileSystemScope& scope, SchemeRequest request, SchemeResponder respond) -> runtime::awaitable<void> {
                auto response = co_await runtime::blocking([&] { return asset_response(scope, request); });
                respond(std::move(response));
            }(scope, std::move(request), std::move(respond)),
            "asset-scheme");
    };
}

} // namespace pm::shell

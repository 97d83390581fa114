/*
 * Stateless helpers for HTTP text: header lookup, status phrases, percent coding, a check on path
 * segments and a content type picked from a file name. The header lookups go through iequals, so
 * they ignore ASCII case, and both directions of percent coding work byte by byte. Bad input
 * raises no error of its own: it comes back as -1, false, an empty view, nullopt, a default type
 * or text left as it was. Nothing here changes shared state, so calls need no particular order.
 */
#include "net/http_types.hpp"

#include "pm/strings.hpp"

namespace pm::net {

namespace {
// Folds A-Z only and leaves bytes above 0x7F alone, so the result does not depend on the locale
// and a negative char is no problem, as it could be with std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
} // namespace

// Returns 0 to 15, or -1 for a character that is not a hex digit; callers must test for -1 before
// doing arithmetic with it.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Tab and 0x20 to 0x7E pass. CR and LF fail, so an accepted value cannot end its header line
// early, and so do DEL and all non-ASCII bytes. An empty value passes.
bool is_printable_header_value(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// Gives "404 Not Found" for 404, but just "599" for 599: with no known phrase the separating space
// is left out too.
std::string status_with_reason(int status) {
    std::string out = std::to_string(status);
    if (auto phrase = reason_phrase(status); !phrase.empty()) out += " " + std::string(phrase);
    return out;
}

// The first match wins when a name repeats. A header that is present but empty gives an empty
// string, which differs from nullopt for an absent one.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// Keeps repeats in the order of the list; the result is empty when nothing matches.
std::vector<std::string> find_headers(const Headers& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) out.push_back(value);
    }
    return out;
}

// The views point at string literals, so they stay valid for the whole run. An unlisted status
// gives an empty view, which status_with_reason tests for.
std::string_view reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

// Decodes in a single pass, so decoded output is not decoded again: "%2541" becomes "%41", not
// "A".
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text. A cut-off "%4" or a malformed "%zz" falls through
        // and its '%' is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own ++i steps past the '%'.
                i += 2;
                continue;
            }
        }
        // Only a literal '+' gets here. An escaped "%2B" has already been appended as '+' and
        // stays a plus.
        if (c == '+' && plus_is_space) c = ' ';
        out.push_back(c);
    }
    return out;
}

void append_percent_escaped(std::string& out, char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Made unsigned first, since a negative char would give a negative index into kHex. For '/',
    // 0x2F, the halves are 2 and 15, giving "%2F".
    auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

// Escapes '/', '%' and '+' as well, so "a b/c" becomes "a%20b%2Fc" and percent_decode restores the
// input with either setting of plus_is_space. A multi-byte UTF-8 character gets one escape per
// byte.
std::string percent_encode_path_segment(std::string_view text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) out += ch;
        else append_percent_escaped(out, ch);
    }
    return out;
}

// Refuses ".." anywhere, so a name like "a..b" fails too. The text is checked as given: "%2e%2e"
// passes, so any decoding has to come before this call.
bool is_safe_path_segment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment.find("..") != std::string_view::npos) return false;
    for (char c : segment)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

std::string content_type_for_file(std::string_view file_name) {
    constexpr std::string_view kOctetStream = "application/octet-stream";
    auto dot = file_name.rfind('.');
    // No dot, a leading dot as the only one (".json") or a trailing dot ("name.") means there is
    // no extension to look up.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return std::string(kOctetStream);
    // Only the part after the last dot counts: "a.tar.gz" is looked up as "gz", which is not in
    // the table and gets the default type.
    auto ext = std::string(file_name.substr(dot + 1));
    if (!is_valid_utf8(ext)) return std::string(kOctetStream);
    ext = lower_ascii(ext);
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"png", "image/png"},       {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},       {"webp", "image/webp"},    {"svg", "image/svg+xml"},
        {"bmp", "image/bmp"},       {"ico", "image/x-icon"},   {"mp4", "video/mp4"},
        {"webm", "video/webm"},     {"mp3", "audio/mpeg"},     {"wav", "audio/wav"},
        {"pdf", "application/pdf"}, {"json", "application/json"}, {"md", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"}, {"log", "text/plain; charset=utf-8"},
    };
    for (auto [key, type] : kTypes)
        if (ext == key) return std::string(type);
    return std::string(kOctetStream);
}

} // namespace pm::net

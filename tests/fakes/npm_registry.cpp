/*
 * Packs the fixture folders with tar at construction, keeps manifests and tarball bytes in memory,
 * and then serves both from one fallback handler. A package document is built anew for each
 * request, with tarball addresses and checksums that match the bytes the same server hands out.
 */
#include "fakes/npm_registry.hpp"

#include "net/http_server.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>

namespace pm::fakes {

namespace fs = std::filesystem;

namespace {

// Binary mode keeps tarball bytes unchanged; a file that cannot be opened reads as an empty
// string.
std::string npm_fake_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Returns the raw digest, 20 bytes for SHA-1 and 64 for SHA-512; the callers encode it.
std::string npm_fake_digest(const EVP_MD* md, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), size);
}

std::string npm_fake_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes above 127 from giving a negative index. Byte 0xAF gives 10 and
    // 15, so "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// "%2f" and "%40" are how npm writes scoped names in a path.
std::string npm_fake_decode(std::string_view path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // In "@scope%2fname" the % is at index 6; "2f" becomes "/" and i skips the two digits,
        // giving "@scope/name". A % with fewer than two characters after it is copied as it is.
        if (path[i] == '%' && i + 2 < path.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(path[i]);
        }
    }
    return out;
}

} // namespace

struct FakeNpmRegistry::Impl {
    net::HttpServer server;
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    struct Version {
        Json manifest;
        std::string tarball_name;
        std::string tarball;
    };
    // Both maps are filled before the server starts and not changed afterwards, so the handler
    // reads them without the mutex, which guards only requests.
    std::map<std::string, std::map<std::string, Version>> packages;  // name -> version -> packed
    std::map<std::string, std::string> tarballs;                     // "/-/<file>" -> bytes
};

FakeNpmRegistry::FakeNpmRegistry(const fs::path& fixtures, const fs::path& scratch) : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    fs::create_directories(scratch);
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(fixtures))
        if (entry.is_directory() && fs::exists(entry.path() / "package.json")) folders.push_back(entry.path());
    // Directory order is unspecified. Sorting fixes which folder wins when two hold the same name
    // and version: the later one.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        auto manifest = parse_json(npm_fake_read(folder / "package.json"));
        if (!manifest) throw std::runtime_error("fake npm registry: bad package.json in " + folder.string());
        auto name = (*manifest)["name"].get<std::string>();
        auto version = (*manifest)["version"].get<std::string>();
        // Uses the folder's name, as a scoped package name would bring a slash into the file name.
        // Folder tool at version 1.2.0 becomes tool-1.2.0.tgz.
        auto file = folder.filename().string() + "-" + version + ".tgz";
        auto out = scratch / file;
        // The transform turns the leading dot into package, so "./index.js" is stored as
        // "package/index.js", the layout of npm tarballs.
        std::string command = "tar -czf '" + out.string() + "' -C '" + folder.string() +
                              "' --owner=0 --group=0 --transform 's,^\\.,package,' .";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("fake npm registry: cannot pack " + folder.string());
        Impl::Version packed{std::move(*manifest), file, npm_fake_read(out)};
        // Copied here before the next line moves packed away.
        impl->tarballs["/-/" + file] = packed.tarball;
        impl->packages[name][version] = std::move(packed);
    }
    impl->server.set_fallback([impl](net::HttpRequest& request) -> net::awaitable<net::HttpResponse> {
        {
            std::lock_guard lock(impl->mutex);
            impl->requests.push_back(request.method + " " + request.path);
        }
        if (request.method != "GET") co_return net::HttpResponse::json(404, R"({"error":"not found"})");
        // Tarball paths are tried first; anything else is taken as a package name.
        if (auto t = impl->tarballs.find(request.path); t != impl->tarballs.end())
            co_return net::HttpResponse::bytes(200, "application/octet-stream", t->second);
        auto name = npm_fake_decode(std::string_view(request.path).substr(1));
        auto package = impl->packages.find(name);
        if (package == impl->packages.end()) co_return net::HttpResponse::json(404, R"({"error":"Not found"})");
        // The tarball addresses reuse the host and port by which the client reached the server.
        auto host = request.header("Host").value_or("127.0.0.1");
        Json document{{"name", name}, {"versions", Json::object()}};
        std::string latest;
        for (const auto& [version, packed] : package->second) {
            Json v = packed.manifest;
            v["_id"] = name + "@" + version;
            // npm checks a download against these, so they are computed from the very bytes
            // served: SHA-1 in hex, SHA-512 in base64 after its prefix.
            v["dist"] = {{"tarball", "http://" + host + "/-/" + packed.tarball_name},
                         {"shasum", npm_fake_hex(npm_fake_digest(EVP_sha1(), packed.tarball))},
                         {"integrity", "sha512-" + base64_encode(npm_fake_digest(EVP_sha512(), packed.tarball))}};
            document["versions"][version] = std::move(v);
            latest = version;
        }
        document["dist-tags"] = {{"latest", latest}};
        co_return net::HttpResponse::json(200, document.dump());
    });
    if (!impl->server.start()) throw std::runtime_error("fake npm registry: cannot listen");
}

FakeNpmRegistry::~FakeNpmRegistry() { impl_->server.stop_blocking(); }

std::string FakeNpmRegistry::registry_url() const { return impl_->server.base_url() + "/"; }

std::vector<std::string> FakeNpmRegistry::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

} // namespace pm::fakes

// libcurl is loaded at its first need and unloaded, with the libraries it brings, once nobody has
// held it for a while. Loading it (thirty-odd libraries, and OpenSSL's configuration read when its
// global state is set up) and unloading it block, so both run on the blocking pool: an event loop
// only takes a hold on a library that is loaded already. Every use of a curl_* function runs
// under a hold.
#pragma once
#include <optional>

namespace pm::net {

class CurlLibraryHold {
public:
    // A hold on the library when it is loaded, without loading it: for an event loop.
    static std::optional<CurlLibraryHold> if_loaded();
    // Loads libcurl and sets up its global state unless that is done, then holds it. Blocking:
    // run it through runtime::blocking.
    static CurlLibraryHold loading();

    CurlLibraryHold(CurlLibraryHold&& other) noexcept;
    CurlLibraryHold& operator=(CurlLibraryHold&& other) noexcept;
    CurlLibraryHold(const CurlLibraryHold&) = delete;
    CurlLibraryHold& operator=(const CurlLibraryHold&) = delete;
    // The last hold leaves the library loaded: unload_curl_if_unheld unloads it.
    ~CurlLibraryHold();

private:
    CurlLibraryHold() = default;
    bool held_ = false;
};

// Unloads libcurl when no hold is left, and says whether it is unloaded now. Blocking: run it
// through runtime::blocking.
bool unload_curl_if_unheld();

// Whether libcurl is loaded now.
bool curl_library_loaded();

} // namespace pm::net

// libcurl is loaded while it is held and unloaded, with the libraries it brings, when the last
// hold ends. Every use of a curl_* function runs under a hold: an event loop that runs the HTTP
// client's transfers holds it until it has had none for a while, a URL parsed with curl's parser
// holds it around the parse.
#pragma once

namespace pm::net {

class CurlLibraryHold {
public:
    CurlLibraryHold();   // loads libcurl when no other hold has
    ~CurlLibraryHold();  // the last one unloads it
    CurlLibraryHold(const CurlLibraryHold&) = delete;
    CurlLibraryHold& operator=(const CurlLibraryHold&) = delete;
};

// A hold that also keeps libcurl's global state set up (curl_global_init, which sets up TLS),
// for whoever runs transfers: the first one initialises it, the last one cleans it up.
class CurlGlobalHold {
public:
    CurlGlobalHold();
    ~CurlGlobalHold();
    CurlGlobalHold(const CurlGlobalHold&) = delete;
    CurlGlobalHold& operator=(const CurlGlobalHold&) = delete;
};

// Whether libcurl is loaded now.
bool curl_library_loaded();

} // namespace pm::net

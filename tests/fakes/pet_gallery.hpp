// A loopback fake of the pet gallery's two hosts over HTTPS: the site with its pet pages and the
// asset host with the archives. Each path answers what the test set (a page, an archive with or
// without Content-Length, a redirect); other paths answer 404.
#pragma once
#include "support/test_pki.hpp"

#include <memory>
#include <string>
#include <vector>

namespace pm::fakes {

class FakePetGallery {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string location;   // a redirect's target
        bool chunked = false;   // no Content-Length
    };
    // The site on 127.0.0.1, the assets on localhost (both names are in the test certificate).
    explicit FakePetGallery(const test::TestPki& pki);
    ~FakePetGallery();
    FakePetGallery(const FakePetGallery&) = delete;
    FakePetGallery& operator=(const FakePetGallery&) = delete;

    std::string site_origin() const;   // https://127.0.0.1:<port>
    std::string asset_origin() const;  // https://localhost:<port>
    void serve_site(const std::string& path, Reply reply);
    void serve_asset(const std::string& path, Reply reply);
    // Paths requested, oldest first ("site /pets/x", "assets /pets/x/zip.zip"), with their queries.
    std::vector<std::string> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes

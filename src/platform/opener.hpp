// platform/opener.hpp: handing URLs and paths to the desktop (default application, file manager).
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <string>

namespace pm::platform {

class Opener {
public:
    virtual ~Opener() = default;
    // Each starts the desktop's handler and returns once it has started; the error is the
    // platform's description of why it could not start.
    virtual Result<void> open_url(const std::string& url) = 0;
    virtual Result<void> open_path(const std::filesystem::path& path) = 0;
    // Shows the item in its folder. Linux file managers have no common "select" call, so this
    // opens the item's parent folder.
    virtual Result<void> reveal(const std::filesystem::path& path) = 0;
};

// `xdg-open` as a child in our process group, never through a shell; not waited for (a reaper on
// the runtime collects its exit status).
class XdgOpener : public Opener {
public:
    explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    Result<void> open_url(const std::string& url) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    Result<void> reveal(const std::filesystem::path& path) override;

private:
    Result<void> launch(const std::string& argument);
    std::string program_;
};

} // namespace pm::platform

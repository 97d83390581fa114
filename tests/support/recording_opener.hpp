// A recording Opener for tests: keeps every request, and can be told to fail.
#pragma once
#include "platform/opener.hpp"
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::test {

struct OpenRequest {
    std::string action;  // "url", "path" or "reveal"
    std::string target;
};

class RecordingOpener : public platform::Opener {
public:
    Result<void> open_url(const std::string& url) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    Result<void> reveal(const std::filesystem::path& path) override;

    // Every later request fails with this reason (and is not recorded); nullopt succeeds again.
    void fail_with(std::optional<std::string> reason);
    std::vector<OpenRequest> requests() const;

private:
    Result<void> record(std::string action, std::string target);
    mutable std::mutex mutex_;
    std::vector<OpenRequest> requests_;
    std::optional<std::string> failure_;
};

} // namespace pm::test

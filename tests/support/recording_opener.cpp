/*
 * Stores each open request as an action and a target instead of opening anything. The three
 * overrides differ only in the action word they hand to record, which checks for a set failure and
 * appends under the same lock, so fail_with takes effect between requests, never within one.
 */
#include "support/recording_opener.hpp"

namespace pm::test {

Result<void> RecordingOpener::record(std::string action, std::string target) {
    std::lock_guard lock(mutex_);
    if (failure_) return pm::error(*failure_);
    requests_.push_back({std::move(action), std::move(target)});
    return pm::ok();
}

Result<void> RecordingOpener::open_url(const std::string& url) { return record("url", url); }
Result<void> RecordingOpener::open_path(const std::filesystem::path& path) { return record("path", path.string()); }
Result<void> RecordingOpener::reveal(const std::filesystem::path& path) { return record("reveal", path.string()); }

void RecordingOpener::fail_with(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
}

std::vector<OpenRequest> RecordingOpener::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace pm::test

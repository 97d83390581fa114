#include "platform/screenshot.hpp"

#include "platform/spawn.hpp"

#include <cstring>
#include <sys/wait.h>

namespace pm::platform {

std::vector<std::string> capture_command(const std::string& program, const std::optional<CaptureRegion>& region,
                                         const std::filesystem::path& png) {
    std::vector<std::string> argv{program.empty() ? "import" : program, "-silent", "-window", "root"};
    if (region) {
        auto offset = [](std::int64_t v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); };
        argv.push_back("-crop");
        argv.push_back(std::to_string(region->width) + "x" + std::to_string(region->height) + offset(region->x) +
                       offset(region->y));
    }
    argv.push_back(png.string());
    return argv;
}

std::vector<std::string> resize_command(const std::string& program, const std::filesystem::path& png,
                                        const std::filesystem::path& jpg) {
    return {program.empty() ? "convert" : program, png.string(), "-resize", "1600x1600>", "-quality", "72", jpg.string()};
}

Result<int> run_program_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty()) return error("no program");
    SpawnRequest request;
    request.argv = argv;
    request.group = ProcessGroup::Own;
    request.in = Stream::Inherit;
    auto child = spawn_child(request);
    if (!child) return error(child.error().text_with_code());
    auto status = wait_for_child(child->pid);
    if (!status) return error(std::string(std::strerror(status.error())));
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return -1;
}

std::filesystem::path temporary_directory(const std::optional<std::string>& tmpdir) {
    if (tmpdir && !tmpdir->empty()) return *tmpdir;
    return "/tmp";
}

} // namespace pm::platform

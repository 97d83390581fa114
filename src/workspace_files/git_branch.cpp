/*
 * Runs git as a child process in the given folder and turns each failure into an empty optional,
 * so the caller gets either a non-empty trimmed text or nothing.
 */
#include "workspace_files/git_branch.hpp"

#include "core/process_cmd.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"

#include <sys/wait.h>

namespace pm::workspace_files {

std::optional<std::string> run_git_branch(const std::filesystem::path& root) {
    core::ChildSpawnOptions options;
    options.argv = {"git", "rev-parse", "--abbrev-ref", "HEAD"};
    options.pipe_stdout = true;
    options.null_unpiped = true;
    options.working_dir = root;
    auto child = core::ChildTree::spawn(options);
    if (!child) return std::nullopt;
    // Read to the end first: a full pipe would keep git from exiting.
    auto text = core::utils::read_up_to(child->stdout_fd());
    auto status = child->wait_then_end_group(std::nullopt);
    // Output counts only after a normal exit with code 0; a git ended by a signal fails WIFEXITED,
    // and what it had printed is dropped.
    if (!text || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    std::string branch(core::text::trim(core::text::to_valid_utf8(*text)));
    if (branch.empty()) return std::nullopt;
    return branch;
}

} // namespace pm::workspace_files

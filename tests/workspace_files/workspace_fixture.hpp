// A temporary HOME holding a workspace folder "ws" and a folder "outside" beside it.
#pragma once
#include "support/temp_home.hpp"
#include "workspace_files/protected_paths.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace pm::workspace_files::test {

// Derived fixtures that override SetUp must call this one first, since ws and outside stay empty
// paths until it runs.
class WorkspaceTest : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home.path() / "ws");
        std::filesystem::create_directories(home.path() / "outside");
        // canonical needs an existing folder, so creation comes first; it resolves symlinks,
        // letting tests compare ws.string() with resolved paths.
        ws = std::filesystem::canonical(home.path() / "ws");
        outside = std::filesystem::canonical(home.path() / "outside");
    }
    static void write(const std::filesystem::path& p, std::string_view text) {
        std::filesystem::create_directories(p.parent_path());
        // Truncates an existing file; the temporary stream closes at the end of this statement, so
        // the text is flushed before write returns.
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        // A file that cannot be opened reads as an empty string.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static bool exists_no_follow(const std::filesystem::path& p) {
        std::error_code ec;
        // Looks at the link itself, so a dangling symlink still counts as existing.
        return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
    }
    std::filesystem::path ws;
    std::filesystem::path outside;
    // The one check of an opened file, for the home.
    ProtectedIdentities kept{home.path()};
};

} // namespace pm::workspace_files::test

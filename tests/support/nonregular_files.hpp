// Paths that are there but are no regular file, for the tests of everything that opens a file a
// person or an agent named: each must be refused at once, never waited on.
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pm::test {

// A FIFO that nobody has open, a UNIX socket, a link to /dev/zero and a folder.
inline constexpr std::array<std::string_view, 4> kSpecialKinds = {"fifo", "socket", "zero", "folder"};

// Makes one of kSpecialKinds at `path` (its folder is created); throws when the system refuses.
void make_special_file(std::string_view kind, const std::filesystem::path& path);

struct SpecialFile {
    std::string kind;
    std::filesystem::path path;
};
// One of each kind in `folder`, named after its kind.
std::vector<SpecialFile> make_nonregular_files(const std::filesystem::path& folder);

// What the tests of the program's own files plant where a store writes: a FIFO that nobody has
// open, a link to a file outside the data folder, a folder with a file in it.
inline constexpr std::array<std::string_view, 3> kPlantedKinds = {"fifo", "link", "folder"};
// Makes one of kPlantedKinds at `path` (its folder is created), a link pointing to `outside`.
void plant(std::string_view kind, const std::filesystem::path& path, const std::filesystem::path& outside);

// Sets the times of whatever is at `path` (a link itself, not what it points to) an hour back.
void make_old(const std::filesystem::path& path);

} // namespace pm::test

// space/skills/skill_zip.hpp: skill packages: zip archives of one skill with its SKILL.md, at
// most 512 entries, 10 MiB a file and 50 MiB in all, read and written in memory. Sizes are the
// ones the archive declares; every decompression stops one byte past the declared size.
#pragma once
#include "pm/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::space {

inline constexpr std::uint64_t kSkillPackageLimit = 52'428'800;
inline constexpr std::uint64_t kSkillFileLimit = 10'485'760;
inline constexpr std::size_t kSkillEntryLimit = 512;

struct SkillZipEntry {
    std::uint64_t index = 0;
    std::string stored_name;
    std::string normalized_name;  // backslashes as slashes
    std::uint64_t size = 0;       // declared, uncompressed
    std::optional<std::uint32_t> unix_mode;
    bool is_directory() const;
    bool is_symlink() const;
};

// An archive held in memory (the bytes must outlive it).
class SkillZipReader {
public:
    static Result<SkillZipReader> open(std::string_view bytes);  // "Invalid skill zip: …"
    SkillZipReader(SkillZipReader&&) noexcept;
    SkillZipReader& operator=(SkillZipReader&&) noexcept;
    ~SkillZipReader();

    std::uint64_t entry_count() const;
    Result<SkillZipEntry> entry(std::uint64_t index) const;  // "Invalid zip entry: …"
    // The whole entry, at most its declared size: more is "entry holds more than its declared size".
    Result<std::string> read(const SkillZipEntry& entry) const;

private:
    struct Impl;
    explicit SkillZipReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Entries as this program writes them: Deflate at level 6, dated 1980-01-01 00:00, mode 0100644,
// no directory entries, in the order given.
struct SkillZipFile {
    std::string name;
    std::string bytes;
};
Result<std::string> write_skill_zip(const std::vector<SkillZipFile>& files);

// The normalised name of the first file named "SKILL.md" or ending in "/SKILL.md", less those
// eight bytes.
Result<std::string> find_skill_root_prefix(std::string_view bytes);
Result<void> validate_skill_zip_bytes(std::string_view bytes);
// Every file under the skill's root, with the entry, size, name and duplicate limits checked
// before `visit` sees it under its safe relative path.
using SkillFileVisitor =
    std::function<Result<void>(const SkillZipReader& reader, const SkillZipEntry& entry, const std::string& path)>;
Result<void> walk_skill_zip(std::string_view bytes, bool refuse_symlinks, const SkillFileVisitor& visit);
Result<std::string> safe_zip_relative_path(std::string_view relative);
// The entry's name below the root, when it is a file under it.
std::optional<std::string> skill_relative_name(const SkillZipEntry& entry, std::string_view root_prefix);

} // namespace pm::space

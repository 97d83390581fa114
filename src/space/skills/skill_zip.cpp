/*
 * Reads, checks and writes skill archives in memory through libzip. Checking starts by finding the
 * skill's root from the first SKILL.md, then walks the entries in archive order, applying the
 * limits and reducing each name to a clean path below that root before a visitor gets it. The walk
 * itself looks only at declared sizes; read is what decompresses, and it holds an entry to the
 * size it declared. Writing builds the archive in a libzip buffer and copies the result out once
 * the archive is closed.
 */
#include "space/skills/skill_zip.hpp"

#include <set>
#include <zip.h>

namespace pm::space {

namespace {

constexpr std::string_view kSkillMd = "SKILL.md";

// Returns a copy because the text may belong to the error object; callers take it before
// zip_error_fini releases that.
std::string zip_error_text(zip_error_t* err) {
    const char* text = zip_error_strerror(err);
    return text ? text : "unknown zip error";
}

struct ZipSourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

} // namespace

// Archives made with backslash separators mark a directory as "docs\", so both endings count. An
// empty name is not a directory, which is why find_skill_root_prefix tests for it separately.
bool SkillZipEntry::is_directory() const {
    return !stored_name.empty() && (stored_name.back() == '/' || stored_name.back() == '\\');
}

// The top four bits of a Unix mode hold the file type. A link with mode 0120777 is 0xA1FF and
// masks to 0xA000; a regular file with 0100644 is 0x81A4 and masks to 0x8000. An entry without a
// Unix mode is not taken for a link.
bool SkillZipEntry::is_symlink() const { return unix_mode && (*unix_mode & 0xF000) == 0xA000; }

// Owns the open archive. Discarding closes it without writing anything, and also releases the
// source it was opened from.
struct SkillZipReader::Impl {
    zip_t* archive = nullptr;
    ~Impl() {
        if (archive) zip_discard(archive);
    }
};

SkillZipReader::SkillZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SkillZipReader::SkillZipReader(SkillZipReader&&) noexcept = default;
SkillZipReader& SkillZipReader::operator=(SkillZipReader&&) noexcept = default;
SkillZipReader::~SkillZipReader() = default;

Result<SkillZipReader> SkillZipReader::open(std::string_view bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer. It is not copied either, so the reader works
    // directly on the caller's bytes.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!source) {
        auto text = zip_error_text(&err);
        zip_error_fini(&err);
        return error("Invalid skill zip: " + text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &err);
    if (!archive) {
        // The archive takes over the source only when opening succeeds; after a failure it is
        // still ours to free.
        zip_source_free(source);
        auto text = zip_error_text(&err);
        zip_error_fini(&err);
        return error("Invalid skill zip: " + text);
    }
    zip_error_fini(&err);
    auto impl = std::make_unique<Impl>();
    impl->archive = archive;
    return SkillZipReader(std::move(impl));
}

std::uint64_t SkillZipReader::entry_count() const {
    auto n = zip_get_num_entries(impl_->archive, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<SkillZipEntry> SkillZipReader::entry(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_GUESS, &st) != 0)
        return error("Invalid zip entry: " + std::string(zip_strerror(impl_->archive)));
    SkillZipEntry out;
    out.index = index;
    // libzip fills a stat field only if its valid bit is set, so a missing name becomes empty and
    // a missing size becomes 0. With a size of 0, read refuses the entry as soon as it yields a
    // byte.
    out.stored_name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    out.normalized_name = out.stored_name;
    for (char& c : out.normalized_name)
        if (c == '\\') c = '/';
    out.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The attributes hold a Unix mode only if the entry says it was made on Unix; the mode is in
    // the upper 16 bits, where write_skill_zip puts it as well.
    if (zip_file_get_external_attributes(impl_->archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
        out.unix_mode = attributes >> 16;
    return out;
}

Result<std::string> SkillZipReader::read(const SkillZipEntry& entry) const {
    zip_file_t* file = zip_fopen_index(impl_->archive, entry.index, 0);
    if (!file) return error(std::string(zip_strerror(impl_->archive)));
    std::string out;
    // The declared size comes from the archive, so the reservation is capped to keep a false
    // figure from claiming a huge block of memory.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, kSkillFileLimit)));
    char buf[65536];
    // One byte past the declared size tells an archive that lies about it.
    const std::uint64_t cap = entry.size + 1;
    while (out.size() < cap) {
        auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
        auto n = zip_fread(file, buf, want);
        if (n < 0) {
            std::string text = zip_error_strerror(zip_file_get_error(file));
            zip_fclose(file);
            return error(text);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    if (out.size() > entry.size) return error("entry holds more than its declared size");
    return out;
}

Result<std::string> write_skill_zip(const std::vector<SkillZipFile>& files) {
    zip_error_t err;
    zip_error_init(&err);
    // This holds our own reference to the output buffer, so it is released on every return,
    // including when the open below fails.
    std::unique_ptr<zip_source_t, ZipSourceFree> target(zip_source_buffer_create(nullptr, 0, 0, &err));
    if (!target) {
        auto text = zip_error_text(&err);
        zip_error_fini(&err);
        return error("Failed to create skill package: " + text);
    }
    zip_t* archive = zip_open_from_source(target.get(), ZIP_TRUNCATE, &err);
    if (!archive) {
        auto text = zip_error_text(&err);
        zip_error_fini(&err);
        return error("Failed to create skill package: " + text);
    }
    zip_error_fini(&err);
    zip_source_keep(target.get());  // the archive's close must not free what we read afterwards
    // The message belongs to the archive, so it is copied before the discard. A failed zip_close
    // also leaves the archive open, which is why that path comes through here too.
    auto fail = [&](const char* prefix) {
        std::string text = zip_strerror(archive);
        zip_discard(archive);
        return error(prefix + text);
    };
    for (const auto& file : files) {
        // libzip borrows these bytes and reads them only in zip_close, so `files` must stay
        // unchanged until then. A successful zip_file_add hands `data` to the archive; after a
        // failure it has to be freed here.
        zip_source_t* data = zip_source_buffer(archive, file.bytes.data(), file.bytes.size(), 0);
        if (!data) return fail("Failed to create skill package: ");
        auto index = zip_file_add(archive, file.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(data);
            return fail("Failed to create skill package: ");
        }
        auto i = static_cast<zip_uint64_t>(index);
        // The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below:
        // 0, 1 and 1 give 33. With a fixed date, the time of packing leaves no trace in the
        // archive.
        if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 6) != 0 ||
            zip_file_set_dostime(archive, i, 0, (0 << 9) | (1 << 5) | 1, 0) != 0 ||
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
            return fail("Failed to write skill package: ");
    }
    if (zip_close(archive) != 0) return fail("Failed to finish skill package: ");
    zip_source_t* src = target.get();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0)
        return error("Failed to finish skill package: " + zip_error_text(zip_source_error(src)));
    std::string out;
    out.resize(static_cast<std::size_t>(st.size));
    zip_uint64_t done = 0;
    // A read may return less than asked for, so the loop goes on until the whole size is in. A
    // stop before that is caught by the comparison after the close.
    while (done < st.size) {
        auto n = zip_source_read(src, out.data() + done, st.size - done);
        if (n <= 0) break;
        done += static_cast<zip_uint64_t>(n);
    }
    zip_source_close(src);
    if (done != st.size) return error("Failed to finish skill package: short read of the archive");
    return out;
}

// The first match in archive order wins, not the shallowest. "pack/demo/SKILL.md" gives
// "pack/demo/", and a SKILL.md at the top gives an empty prefix. The slash is kept so that "demo/"
// does not also match files under "demo2/".
Result<std::string> find_skill_root_prefix(std::string_view bytes) {
    auto reader = PM_TRY(SkillZipReader::open(bytes));
    for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
        auto entry = PM_TRY(reader.entry(i));
        if (entry.is_directory() || entry.stored_name.empty()) continue;
        const auto& name = entry.normalized_name;
        // Only a file named SKILL.md counts: "OLD_SKILL.md" is no skill's root.
        if (name == kSkillMd) return std::string();
        if (name.size() > kSkillMd.size() && name.ends_with(kSkillMd) && name[name.size() - kSkillMd.size() - 1] == '/')
            return name.substr(0, name.size() - kSkillMd.size());
    }
    return error("Skill zip must contain SKILL.md");
}

std::optional<std::string> skill_relative_name(const SkillZipEntry& entry, std::string_view root_prefix) {
    if (entry.is_directory()) return std::nullopt;
    const auto& name = entry.normalized_name;
    if (name.size() <= root_prefix.size() || !name.starts_with(root_prefix)) return std::nullopt;
    return name.substr(root_prefix.size());
}

// Rebuilds the path from its parts, dropping empty ones and ".": "docs//./a.md" becomes
// "docs/a.md". Any ".." is refused, even in "a/../b", which would stay inside. Only "/" separates
// parts, so backslashes must be converted beforehand, as normalized_name does.
Result<std::string> safe_zip_relative_path(std::string_view relative) {
    if (relative.starts_with('/')) return error("Zip entry uses absolute path");
    std::string out;
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto slash = relative.find('/', start);
        auto part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return error("Zip entry escapes install directory");
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (out.empty()) return error("Zip entry path is empty");
    return out;
}

// Visits files as it goes, so an error at a later entry comes after earlier files have already
// reached `visit`; a visitor that writes to disk needs a caller that can discard partial output.
Result<void> walk_skill_zip(std::string_view bytes, bool refuse_symlinks, const SkillFileVisitor& visit) {
    auto root = PM_TRY(find_skill_root_prefix(bytes));
    auto reader = PM_TRY(SkillZipReader::open(bytes));
    if (reader.entry_count() > kSkillEntryLimit)
        return error("Skill zip has too many entries (max " + std::to_string(kSkillEntryLimit) + ")");
    std::uint64_t total = 0;
    std::set<std::string> seen;
    for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
        auto entry = PM_TRY(reader.entry(i));
        if (refuse_symlinks && entry.is_symlink())
            return error("Skill zip entry must not be a symlink: " + entry.stored_name);
        if (entry.is_directory()) continue;
        if (entry.size > kSkillFileLimit)
            return error("Skill zip entry exceeds " + std::to_string(kSkillFileLimit) + " bytes: " + entry.stored_name);
        if (total > UINT64_MAX - entry.size) return error("Skill zip total size overflow");
        // Files outside the skill's root count too, as the root filter comes later. Five files of
        // 10,485,760 bytes reach exactly 52,428,800 and pass; one more byte is refused.
        total += entry.size;
        if (total > kSkillPackageLimit)
            return error("Skill zip expands beyond " + std::to_string(kSkillPackageLimit) + " bytes");
        auto relative = skill_relative_name(entry, root);
        if (!relative) continue;
        auto path = PM_TRY(safe_zip_relative_path(*relative));
        // Compared after cleaning, so "a//b.md" and "a/b.md" collide here instead of one
        // overwriting the other at the same path.
        if (!seen.insert(path).second) return error("Duplicate skill zip entry: " + path);
        if (visit) PM_TRY_VOID(visit(reader, entry, path));
    }
    return ok();
}

Result<void> validate_skill_zip_bytes(std::string_view bytes) {
    if (bytes.size() > kSkillPackageLimit)
        return error("Skill zip exceeds " + std::to_string(kSkillPackageLimit) + " bytes");
    // With an empty visitor nothing is decompressed: names, links, counts and declared sizes are
    // checked, but not the contents.
    return walk_skill_zip(bytes, true, {});
}

} // namespace pm::space

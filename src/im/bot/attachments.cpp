#include "im/bot/attachments.hpp"

#include "core/logger.hpp"
#include "im/adapter/event_consumer.hpp"
#include "im/adapter/message_text.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace pm::im::bot {
namespace {

using core::LogLevel;
using core::unified_log;

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Invalid bytes become U+FFFD, so the reference is always text.
std::string lossy_utf8(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    Utf8StreamDecoder decoder;
    std::string out;
    decoder.feed(bytes + "\n", out);  // the line feed flushes a cut character at the end
    out.pop_back();
    return out;
}

struct SaveOutcome {
    std::string error;  // empty on success
    bool folder_failed = false;
    std::string file_name;
};

// Creates the folder, finds a free name and writes a new file: the folder is opened without
// following a link and the file is created exclusively, so nothing already there is replaced
// and nothing lands outside the folder.
SaveOutcome save_file(const fs::path& folder, const std::string& wanted, const std::string& data) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return {ec.message(), true, {}};
    const auto target = auto_rename_path(folder / wanted);
    if (!target) return {"no free name for " + wanted + " in " + folder.string(), false, {}};
    const std::string name = target->filename().string();

    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return {folder.string() + ": " + errno_text(errno), false, {}};
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        ::close(dir);
        return {target->string() + ": " + errno_text(error), false, {}};
    }
    std::size_t written = 0;
    int write_error = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            write_error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && write_error == 0) write_error = errno;
    if (write_error != 0) ::unlinkat(dir, name.c_str(), 0);  // a torn copy is worse than none
    ::close(dir);
    if (write_error != 0) return {target->string() + ": " + errno_text(write_error), false, {}};
    return {{}, false, name};
}

} // namespace

awaitable<std::vector<Json>> process_attachments(ImMessage& message, fs::path workspace) {
    std::vector<Json> images;
    std::vector<std::string> references;
    const fs::path folder = workspace / kAttachmentFolder;
    std::vector<ImAttachment> left;
    for (auto& attachment : message.attachments) {
        if (attachment.media_type == MediaType::File) {
            const std::string wanted = sanitize_filename(attachment.file_name);
            SaveOutcome saved = co_await runtime::blocking([&] { return save_file(folder, wanted, attachment.data); });
            if (saved.folder_failed) {
                unified_log(LogLevel::Error, "[im] Failed to create brantovo_files dir: " + saved.error);
                left.push_back(std::move(attachment));
                continue;
            }
            if (!saved.error.empty()) {
                unified_log(LogLevel::Error, "[im] Failed to save file: " + saved.error);
                left.push_back(std::move(attachment));
                continue;
            }
            std::string rel = std::string(kAttachmentFolder) + "/" + lossy_utf8(saved.file_name);
            unified_log(LogLevel::Info, "[im] Saved file attachment: " + rel + " (" +
                                            std::to_string(attachment.data.size()) + " bytes)");
            references.push_back("@" + rel);
            continue;
        }
        if (attachment.data.size() > kMaxInlineImageBytes) {
            unified_log(LogLevel::Warn, "[im] Image too large for base64 encoding: " + attachment.file_name + " (" +
                                            std::to_string(attachment.data.size()) + " bytes, max " +
                                            std::to_string(kMaxInlineImageBytes) + ")");
            left.push_back(std::move(attachment));
            continue;
        }
        images.push_back(Json{{"name", attachment.file_name},
                              {"mimeType", attachment.mime_type},
                              {"data", base64_encode(attachment.data)}});
        unified_log(LogLevel::Info, "[im] Encoded image attachment: " + attachment.file_name + " (" +
                                        std::to_string(attachment.data.size()) + " bytes)");
        left.push_back(std::move(attachment));
    }
    message.attachments = std::move(left);
    if (!references.empty()) {
        const std::string joined = join(references, " ");
        message.text = message.text.empty() ? joined : message.text + "\n" + joined;
    }
    co_return images;
}

} // namespace pm::im::bot

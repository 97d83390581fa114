// libFuzzer target: any bytes through the skill package rules, the inspection and the extraction
// into a scratch folder. Nothing may crash, and no extracted file may lie outside that folder.
#include "pm/json.hpp"
#include "space/skills/skill_zip.hpp"
#include "space/skills/skills.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto valid = pm::space::validate_skill_zip_bytes(bytes);
    (void)pm::space::find_skill_root_prefix(bytes);
    (void)pm::space::inspect_skill_package(bytes, "/fuzz");
    if (valid) {
        static const fs::path scratch = fs::temp_directory_path() / ("skill-zip-fuzz-" + std::to_string(::getpid()));
        std::error_code ec;
        fs::remove_all(scratch, ec);
        fs::create_directories(scratch / "out", ec);
        (void)pm::space::extract_skill_zip(bytes, scratch / "out");
        for (auto it = fs::recursive_directory_iterator(scratch, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            auto relative = it->path().lexically_relative(scratch / "out");
            if (relative.empty() || *relative.begin() == "..") std::abort();
        }
        fs::remove_all(scratch, ec);
    }
    return 0;
}

// core/app_handle.hpp: the window shell's application handle as core sees it. It is stored once
// at set-up; code without a handle of its own sends events to the front end through it, and
// sends nothing while it is unset.
#pragma once
#include "pm/result.hpp"
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace pm::core {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Emits `event` with `payload` to every window. Ordered, so payloads keep their declared key
    // order on the wire.
    virtual Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    // Emits `event` to the window with this label only.
    virtual Result<void> emit_to(const std::string& window_label, const std::string& event,
                                 const nlohmann::ordered_json& payload) = 0;
};

// Stores the handle once. A second call keeps the first and logs a warning.
void init_app_handle(std::shared_ptr<AppHandle> handle);
// The stored handle, or null while none is set.
std::shared_ptr<AppHandle> app_handle();
// Tests only: forget the stored handle so the next test can install its own recorder.
void reset_app_handle_for_tests();

} // namespace pm::core

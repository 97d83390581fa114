/*
 * Builds the poisoned-lock error text once, on first use, for lock() to return.
 */
#include "runtime/poison.hpp"

namespace pm::runtime::detail {

const std::string& poisoned_lock_message() {
    static const std::string message = "poisoned lock: another task failed inside";
    return message;
}

} // namespace pm::runtime::detail

/*
 * Changes environment variables and puts the old values back on destruction. Each set or unset
 * first pushes the current value, or nullopt if there was none, onto saved_, which the destructor
 * replays.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace pm::test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) {
    if (value) set(name, *value);
    else unset(name);
}

ScopedEnv::~ScopedEnv() {
    // Newest first, so a variable changed twice ends at its original value: A, then B, then C
    // restores B, then A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

UnsymbolizedDeathTests::UnsymbolizedDeathTests() {
    const char* options = std::getenv("ASAN_OPTIONS");
    // Existing options are kept in front, as in "a=1:symbolize=0".
    const std::string before = options && *options ? std::string(options) + ":" : "";
    env_.set("ASAN_OPTIONS", before + "symbolize=0");
}

void ScopedEnv::remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

} // namespace pm::test

// Sets environment variables (or removes them, for nullopt) for one scope and restores what was
// there before: one variable through the constructor, or any number through set() and unset().
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::test {

// Defined in scoped_env.cpp, compiled once: the test files that include this only construct one.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// For the scope of a threadsafe death test whose child is judged by its message: the child's
// sanitizer prints any stack without function names, since naming them starts a symbolizer that
// reads the whole test program (about 0.4 s of CPU for each child).
class UnsymbolizedDeathTests {
public:
    UnsymbolizedDeathTests();

private:
    ScopedEnv env_;
};

} // namespace pm::test

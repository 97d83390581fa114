// Linked into every bench: the whole process runs on a HOME of its own, made before main and
// removed at exit, as a test process does; a bench never writes under the real home (the logger,
// stores and stand-ins all follow HOME). Its temporary folder (TMPDIR) lies inside that HOME too,
// so that a bench's own TempHome, and whatever the program and its children put in the temporary
// folder, nest inside it and go with it.
// The bench's runtime is made before main too, and lent to the thread that runs the benches.
#include "runtime/runtime.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

class BenchHome {
public:
    BenchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pm-bench-home-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make the bench's HOME");
        path_ = pattern;
        const std::filesystem::path tmp = path_ / "tmp";
        std::filesystem::create_directory(tmp);
        ::setenv("HOME", path_.c_str(), 1);
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    ~BenchHome() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

private:
    std::filesystem::path path_;
};

[[maybe_unused]] const BenchHome bench_home;

// Never destroyed: the process ends beneath its tasks, as the program does.
class BenchRuntime {
public:
    BenchRuntime() : runtime_(new pm::runtime::Runtime()), entered_(*runtime_) {}

private:
    pm::runtime::Runtime* runtime_;
    pm::runtime::EnterRuntime entered_;
};

[[maybe_unused]] const BenchRuntime bench_runtime;

} // namespace

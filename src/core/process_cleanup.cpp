#include "core/process_cleanup.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "platform/process_info.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "runtime/runtime.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <unistd.h>

namespace pm::core::process_cleanup {
namespace {

using namespace std::chrono_literals;

// Only our own user's processes are ever matched or signalled: run as root, a pattern would
// otherwise reach every user's tools.
bool owned_by_us(const platform::ProcessInfo& proc) { return proc.uid && *proc.uid == getuid(); }

bool under_test(const TestKillSwitch& test) { return test.under_test || runtime::time_scale() != 1.0; }

struct Prepared {
    std::vector<std::string> patterns;
    std::vector<std::string> roots;
};

Prepared prepare(const std::vector<Pattern>& patterns, const std::vector<std::filesystem::path>& roots) {
    Prepared p;
    for (const auto& pat : patterns) p.patterns.push_back(normalize(pat.substring));
    for (const auto& root : roots) {
        std::string r = normalize_path_boundary(text::to_valid_utf8(root.string()));
        if (!r.empty()) p.roots.push_back(std::move(r));
    }
    return p;
}

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += text::to_valid_utf8(args[i]);
    }
    return out;
}

std::optional<std::string> reason_for(const platform::ProcessInfo& proc, const Prepared& prepared, std::string& cmd) {
    cmd = join_args(proc.args);
    if (cmd.empty() && !proc.exe) return std::nullopt;
    std::optional<std::string> exe;
    if (proc.exe) exe = normalize_path_boundary(text::to_valid_utf8(*proc.exe));
    return process_match_reason(normalize(cmd), exe, prepared.patterns, prepared.roots);
}

ProcessMatch to_match(const platform::ProcessInfo& proc, std::string cmd, std::string reason) {
    ProcessMatch m;
    m.pid = static_cast<std::uint32_t>(proc.pid);
    m.name = text::to_valid_utf8(proc.name);
    m.cmd = std::move(cmd);
    if (proc.exe) m.exe = text::to_valid_utf8(*proc.exe);
    m.reason = std::move(reason);
    return m;
}

// The scalar that ends just before `pos`, or none at the start.
std::optional<char32_t> char_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return std::nullopt;
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    char32_t c = text::decode_at(s, p);
    return p == pos ? c : U'\uFFFD';
}

std::optional<char32_t> char_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return std::nullopt;
    return text::decode_at(s, pos);
}

bool references_root(std::string_view cmd, std::string_view root) {
    std::size_t from = 0;
    while (true) {
        std::size_t at = cmd.find(root, from);
        if (at == std::string_view::npos) return false;
        auto before = char_before(cmd, at);
        auto after = char_at(cmd, at + root.size());
        bool before_ok = !before || text::is_white_space(*before) || *before == '"' || *before == '\'' ||
                         *before == '/' || *before == '=';
        bool after_ok = !after || text::is_white_space(*after) || *after == '/' || *after == '"' || *after == '\'';
        if (before_ok && after_ok) return true;
        from = at + root.size();
    }
}

} // namespace

std::string normalize(std::string_view input) {
    std::string slashed(input);
    for (char& c : slashed)
        if (c == '\\') c = '/';
    return text::to_lower_full(slashed);
}

std::string normalize_path_boundary(std::string_view input) {
    if (input.size() >= 4 && (input.starts_with("\\\\?\\") || input.starts_with("//?/"))) input.remove_prefix(4);
    std::string out = normalize(input);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> process_match_reason(std::string_view cmd, const std::optional<std::string>& exe,
                                                const std::vector<std::string>& patterns,
                                                const std::vector<std::string>& roots) {
    for (const auto& pattern : patterns)
        if (cmd.find(pattern) != std::string_view::npos) return "cmd contains '" + pattern + "'";
    for (const auto& root : roots) {
        if (exe && (*exe == root || (exe->starts_with(root) && exe->size() > root.size() && (*exe)[root.size()] == '/')))
            return "exe under '" + root + "'";
        if (references_root(cmd, root)) return "cmd references '" + root + "'";
    }
    return std::nullopt;
}

TestKillSwitch test_kill_switch(const std::optional<std::string>& kill_table, bool under_test) {
    TestKillSwitch test;
    test.under_test = under_test;
    if (!kill_table) return test;
    auto& table = test.replacement.emplace();
    Json value = parse_json(*kill_table).value_or(Json());
    if (!value.is_object()) return test;
    if (auto it = value.find("patterns"); it != value.end() && it->is_array())
        for (const auto& p : *it)
            if (p.is_string()) table.patterns.push_back({"test", p.get<std::string>()});
    if (auto it = value.find("installRoots"); it != value.end() && it->is_array())
        for (const auto& r : *it)
            if (r.is_string()) table.roots.emplace_back(r.get<std::string>());
    return test;
}

std::vector<ProcessMatch> find_matching_processes_with_roots(const std::vector<Pattern>& patterns,
                                                             const std::vector<std::filesystem::path>& roots,
                                                             const TestKillSwitch& test) {
    const auto& override_table = test.replacement;
    Prepared prepared = override_table ? prepare(override_table->patterns, override_table->roots) : prepare(patterns, roots);
    const pid_t self = getpid();
    std::vector<ProcessMatch> out;
    for (const auto& proc : platform::list_processes()) {
        if (proc.pid == self || !owned_by_us(proc)) continue;
        std::string cmd;
        if (auto reason = reason_for(proc, prepared, cmd)) out.push_back(to_match(proc, std::move(cmd), std::move(*reason)));
    }
    return out;
}

StaleKillReport kill_stale_processes_with_roots(const std::vector<Pattern>& patterns,
                                                const std::vector<std::filesystem::path>& roots,
                                                const TestKillSwitch& test) {
    const auto start = runtime::now();
    StaleKillReport report;
    const auto& override_table = test.replacement;
    if (!override_table && under_test(test)) {
        unified_log(LogLevel::Warn, "[process-cleanup] refusing the real kill table under the test time scale; set "
                                    "PELLOMARIX_TEST_KILL_TABLE");
        report.elapsed = runtime::now() - start;
        return report;
    }
    Prepared prepared = override_table ? prepare(override_table->patterns, override_table->roots) : prepare(patterns, roots);
    const pid_t self = getpid();
    auto snapshot = platform::list_processes();
    std::map<pid_t, std::vector<pid_t>> children;
    std::set<pid_t> known;   // ours only: a stranger below a match is neither walked nor signalled
    std::set<pid_t> matched;
    for (const auto& proc : snapshot) {
        if (!owned_by_us(proc)) continue;
        known.insert(proc.pid);
        if (proc.parent) children[*proc.parent].push_back(proc.pid);
        if (proc.pid == self) continue;
        std::string cmd;
        if (reason_for(proc, prepared, cmd)) matched.insert(proc.pid);
    }
    std::set<pid_t> kill_set = matched;
    std::vector<pid_t> stack(matched.begin(), matched.end());
    while (!stack.empty()) {
        pid_t id = stack.back();
        stack.pop_back();
        auto it = children.find(id);
        if (it == children.end()) continue;
        for (pid_t child : it->second)
            if (child != self && kill_set.insert(child).second) stack.push_back(child);
    }
    if (kill_set.empty()) {
        report.elapsed = runtime::now() - start;
        return report;
    }
    for (pid_t id : kill_set)
        if (known.contains(id) && platform::kill_process(id)) ++report.killed;
    const auto deadline = start + 3s;
    std::vector<pid_t> ids(kill_set.begin(), kill_set.end());
    std::vector<pid_t> survivors;
    while (true) {
        survivors = platform::refresh_existing(ids);
        if (survivors.empty() || runtime::now() >= deadline) break;
        runtime::sleep_blocking(25ms);
    }
    for (pid_t id : survivors) report.survivors.push_back(static_cast<std::uint32_t>(id));
    report.elapsed = runtime::now() - start;
    report.roots = matched.size();
    report.descendants = kill_set.size() - matched.size();
    report.residual = report.survivors.size();
    return report;
}

std::vector<ProcessMatch> find_live_processes_by_pid(const std::vector<std::uint32_t>& pids) {
    std::vector<ProcessMatch> out;
    if (pids.empty()) return out;
    std::vector<pid_t> ids;
    for (auto p : pids) ids.push_back(static_cast<pid_t>(p));
    for (pid_t id : platform::refresh_existing(ids)) {
        auto proc = platform::read_process(id);
        if (!proc || !owned_by_us(*proc)) continue;
        out.push_back(to_match(*proc, join_args(proc->args), "residual descendant after kill"));
    }
    return out;
}

bool is_brantovo_pid(std::uint32_t pid) {
    auto proc = platform::read_process(static_cast<pid_t>(pid));
    if (!proc || !owned_by_us(*proc)) return false;
    std::string subject = text::to_valid_utf8(proc->exe ? *proc->exe : proc->name);
    for (char& c : subject)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return subject.find("pellomarix") != std::string::npos;
}

} // namespace pm::core::process_cleanup

// A loopback fake of the WeCom onboarding service: /ai/qc/generate and /ai/qc/query_result answer
// the replies a test scripts (status and body, the last one repeating), and every request target
// is recorded.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pm::fakes {

class FakeWecomOnboarding {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };

    FakeWecomOnboarding();
    ~FakeWecomOnboarding();
    FakeWecomOnboarding(const FakeWecomOnboarding&) = delete;
    FakeWecomOnboarding& operator=(const FakeWecomOnboarding&) = delete;

    // "http://127.0.0.1:<port>": what PELLOMARIX_WECOM_ORIGIN points at.
    std::string origin() const;
    void script_generate(std::vector<Reply> replies);
    void script_poll(std::vector<Reply> replies);
    // Request targets (path and query as sent), in arrival order.
    std::vector<std::string> targets() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes

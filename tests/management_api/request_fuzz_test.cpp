// A bounded random test of the server's front: 20,000 seeded mutations of valid bodies, query
// strings, paths and headers, sent from eight threads. Nothing may crash (the sanitizers watch)
// and every answer must be one of the statuses the server gives on purpose.
#include "management_fixture.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <set>
#include <thread>

namespace pm::management_api {
namespace {

using namespace std::chrono_literals;

struct FuzzSeed {
    const char* method;
    const char* path;
    const char* query;  // GET routes
    const char* body;   // POST routes
};

// Every seed answers without starting anything slow: the tasks and sessions they name do not
// exist, and creations carry a relative workspace path the store refuses before it writes.
const FuzzSeed kFuzzSeeds[] = {
    {"GET", "/api/task/list", "status=running,done&tag=Release&includeDeleted=true&workspaceId=ws", nullptr},
    {"GET", "/api/task/get", "id=nope", nullptr},
    {"GET", "/api/task/read-doc", "id=nope&doc=task", nullptr},
    {"GET", "/api/thought/list", "tag=a&query=b&limit=3&archived=all", nullptr},
    {"GET", "/api/cron/list", "workspacePath=/x", nullptr},
    {"POST", "/api/task/create-direct", nullptr,
     R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"relative","taskMdContent":"t","executionMode":"once","tags":["a"],"endConditions":{"maxExecutions":2,"aiCanExit":true},"notification":{"desktop":true}})"},
    {"POST", "/api/task/create-from-alignment", nullptr,
     R"({"name":"n","executor":"agent","alignmentSessionId":"..bad","executionMode":"once"})"},
    {"POST", "/api/task/create-attached", nullptr,
     R"({"name":"n","workspaceId":"w","workspacePath":"relative","taskMdContent":"t","currentSessionId":"s","source":"space-issue","sourceIssueId":"i"})"},
    {"POST", "/api/task/update", nullptr, R"({"id":"nope","name":"x","clearMcpOverride":false,"notificationPatch":{"desktop":null}})"},
    {"POST", "/api/task/update-status", nullptr, R"({"id":"nope","status":"done","actor":"agent","source":"cli","message":null})"},
    {"POST", "/api/task/turn/authorize", nullptr, R"({"taskId":"t","queueId":"q","sessionId":"s"})"},
    {"POST", "/api/task/append-session", nullptr, R"({"id":"nope","sessionId":"s"})"},
    {"POST", "/api/task/archive", nullptr, R"({"id":"nope","message":"m"})"},
    {"POST", "/api/task/delete", nullptr, R"({"id":"nope"})"},
    {"POST", "/api/task/run", nullptr, R"({"id":"nope"})"},
    {"POST", "/api/task/rerun", nullptr, R"({"id":"nope"})"},
    {"POST", "/api/task/write-doc", nullptr, R"({"id":"nope","doc":"verify","content":"c"})"},
    {"POST", "/api/thought/create", nullptr, R"({"content":"c #t","images":["a.png"]})"},
    {"POST", "/api/runtime/sdk-child/admit", nullptr,
     R"({"sidecarId":"s","executableIdentity":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
    {"POST", "/api/runtime/sdk-child/settle", nullptr,
     R"({"sidecarId":"s","executableIdentity":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","admissionEpoch":3,"outcome":"spawn_denied","errorCode":"EPERM"})"},
    {"POST", "/api/grok/bearer", nullptr, R"({"sessionId":"s","reason":"report","rejectedCredentialVersion":1,"httpStatus":503})"},
    {"POST", "/api/inbox/deliver", nullptr,
     R"({"message":{"messageId":"m","fromSessionId":"a","toSessionId":"nobody","text":"t","replyBack":false,"kind":"event","sessionEvent":{"x":[1]}}})"},
    {"POST", "/api/session/watch", nullptr, R"({"watchId":"w","watcherSessionId":"a","targetSessionId":"nobody","targetLabel":"l"})"},
    {"POST", "/api/app/config-changed", nullptr, ""},
    {"POST", "/api/space/issue-create", nullptr, R"({"spaceSlug":"s"})"},
};

const std::set<int> kAllowedStatuses = {200, 400, 403, 404, 405, 413, 415, 422};

class FuzzCase {
public:
    explicit FuzzCase(std::uint32_t seed) : rng_(seed) {}

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    std::string mutate_bytes(std::string text, bool query) {
        static const std::string kJsonish = "{}[]\",:0123456789-+.eEtrufalsn \\u\x01\x7f\xc3\xa9\xff";
        static const std::string kQueryish = "=&%+,abcAZ09._-~%2C%26%3D%zz";
        const std::string& alphabet = query ? kQueryish : kJsonish;
        const std::size_t rounds = 1 + pick(4);
        for (std::size_t r = 0; r < rounds; ++r) {
            switch (pick(6)) {
            case 0:  // replace a byte
                if (!text.empty()) text[pick(text.size())] = alphabet[pick(alphabet.size())];
                break;
            case 1:  // insert a byte
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(pick(text.size() + 1)), alphabet[pick(alphabet.size())]);
                break;
            case 2:  // drop a run
                if (!text.empty()) {
                    auto at = pick(text.size());
                    text.erase(at, 1 + pick(std::min<std::size_t>(8, text.size() - at)));
                }
                break;
            case 3:  // truncate
                if (!text.empty()) text.resize(pick(text.size()));
                break;
            case 4:  // repeat a slice (duplicate keys, deep nesting)
                if (!text.empty()) {
                    auto at = pick(text.size());
                    auto len = 1 + pick(std::min<std::size_t>(24, text.size() - at));
                    text.insert(at, text.substr(at, len));
                }
                break;
            default:  // swap a value for another JSON kind
                if (!query) {
                    static const char* kValues[] = {"null", "1", "-1", "1.5", "true", "\"\"", "[]", "{}", "18446744073709551616"};
                    auto colon = text.find(':', pick(text.size() + 1));
                    if (colon != std::string::npos) text.insert(colon + 1, std::string(kValues[pick(9)]) + ",\"_\":");
                }
                break;
            }
        }
        return text;
    }

    struct Request {
        std::string method;
        std::string target;
        net::Headers headers;
        std::string body;
    };

    Request next(std::uint16_t port) {
        static_assert(sizeof(kFuzzSeeds) > 0);
        const auto& seed = kFuzzSeeds[pick(std::size(kFuzzSeeds))];
        Request out;
        out.method = chance(3) ? (std::string(seed.method) == "GET" ? "POST" : "GET") : seed.method;
        std::string path = seed.path;
        if (chance(3) && !path.empty()) path[1 + pick(path.size() - 1)] = "abz/_-."[pick(7)];
        out.target = path;
        if (seed.query) {
            std::string query = chance(85) ? mutate_bytes(seed.query, true) : seed.query;
            if (!query.empty()) out.target += "?" + query;
        }
        if (seed.body) out.body = chance(90) ? mutate_bytes(seed.body, false) : seed.body;
        out.headers.emplace_back("Host", chance(4) ? "localhost:" + std::to_string(port + 1) : "127.0.0.1:" + std::to_string(port));
        if (chance(3)) out.headers.emplace_back("Origin", "http://evil.example");
        if (seed.body) {
            static const char* kTypes[] = {"application/json", "application/json; charset=utf-8",
                                           "application/x+json", "text/plain", "application/jsonp", ""};
            const char* type = chance(85) ? kTypes[0] : kTypes[pick(6)];
            if (*type) out.headers.emplace_back("Content-Type", type);
        }
        if (chance(40)) {
            static const char* kGenerations[] = {"1", "+1", "0", "-1", "99999999999999999999", "abc", "", " 1", "\t"};
            out.headers.emplace_back("x-brantovo-sidecar-generation", kGenerations[pick(9)]);
        }
        return out;
    }

private:
    std::mt19937 rng_;
};

// One kept-alive connection that sends each request in a single write (head and body together)
// and reads the answer by its Content-Length; it reconnects when the server closed it.
class FuzzConnection {
public:
    explicit FuzzConnection(std::uint16_t port) : port_(port) {}
    ~FuzzConnection() { close_now(); }

    // The status, or 0 when the server gave no answer.
    int exchange(const FuzzCase::Request& req) {
        std::string wire = req.method + " " + req.target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : req.headers) wire += name + ": " + value + "\r\n";
        if (!req.body.empty() || req.method == "POST") wire += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
        wire += "\r\n" + req.body;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !connect_now()) return 0;
            if (!send_all(wire)) {
                close_now();
                continue;
            }
            int status = read_answer();
            if (status != 0) return status;
            close_now();
        }
        return 0;
    }

private:
    bool connect_now() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close_now();
            return false;
        }
        buffer_.clear();
        return true;
    }
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool fill() {
        char chunk[16384];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int read_answer() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return 0;
        std::string head = buffer_.substr(0, end);
        if (head.size() < 12) return 0;
        int status = std::atoi(head.c_str() + 9);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (auto at = lower.find("content-length: "); at != std::string::npos) length = std::strtoul(lower.c_str() + at + 16, nullptr, 10);
        while (buffer_.size() < end + 4 + length)
            if (!fill()) return 0;
        buffer_.erase(0, end + 4 + length);
        if (lower.find("connection: close") != std::string::npos) close_now();
        return status;
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

class ManagementRequestFuzzTest : public test::ManagementFixture {};

TEST_F(ManagementRequestFuzzTest, MutatedRequestsGetOnlyDeliberateAnswers) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2500;
    std::atomic<int> sent{0}, unexpected{0}, transport_failures{0};
    std::mutex mutex;
    std::vector<std::string> samples;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            FuzzCase fuzz(0x5eed0000u + static_cast<std::uint32_t>(t));
            FuzzConnection connection(port_);
            for (int i = 0; i < kPerThread; ++i) {
                auto req = fuzz.next(port_);
                int status = connection.exchange(req);
                ++sent;
                if (status == 0) {
                    ++transport_failures;
                    continue;
                }
                if (!kAllowedStatuses.contains(status)) {
                    ++unexpected;
                    std::lock_guard lock(mutex);
                    if (samples.size() < 5)
                        samples.push_back(std::to_string(status) + " " + req.method + " " + req.target + " " + req.body);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(sent.load(), kThreads * kPerThread);
    EXPECT_EQ(unexpected.load(), 0) << (samples.empty() ? "" : samples.front());
    // The server answers even what it refuses.
    EXPECT_EQ(transport_failures.load(), 0);
    // And it still serves.
    EXPECT_EQ(get("/api/task/list").status, 200);
}

} // namespace
} // namespace pm::management_api

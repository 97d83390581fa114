// The CLI bridge's operations against the TLS fake of the cloud: a signed-in user (user-1, owner of
// "ada-space", member of "team"), Registered Agents on disk, and a workspace in a temporary HOME.
#pragma once
#include "agents_fixture.hpp"

#include "space/cli/context.hpp"
#include "space/cli/issue_routes.hpp"

namespace pm::test {

class SpaceCliTest : public SpaceAgentsTest {
protected:
    void SetUp() override {
        SpaceAgentsTest::SetUp();
        sign_in();
    }

    space::SpaceCliContextInput context_input(std::string slug = "ada-space") {
        space::SpaceCliContextInput in;
        in.space_slug = std::move(slug);
        in.workspace_path = workspace();
        return in;
    }
    static space::SpaceCliRegisteredAgentOrigin origin(std::string space, std::string agent) {
        return {std::move(space), std::move(agent)};
    }
    // The requests that reached the fake after the session refresh.
    std::vector<fakes::FakeSpaceCloud::Request> cloud_requests() {
        std::vector<fakes::FakeSpaceCloud::Request> out;
        for (auto& r : fake->requests())
            if (r.path != "/api/me" && r.path != "/api/devices/upsert" && !r.path.starts_with("/api/auth/"))
                out.push_back(std::move(r));
        return out;
    }
    fakes::FakeSpaceCloud::Request last_request() {
        auto all = cloud_requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? fakes::FakeSpaceCloud::Request{} : all.back();
    }
    static fakes::FakeSpaceCloud::Reply raw_reply(int status, std::string body, std::string type) {
        fakes::FakeSpaceCloud::Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        reply.content_type = std::move(type);
        return reply;
    }
    void write_file(const std::string& relative, const std::string& bytes) {
        write_text(std::filesystem::path(workspace()) / relative, bytes);
    }
};

} // namespace pm::test

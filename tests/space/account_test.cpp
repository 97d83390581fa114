/*
 * Drives the account commands through the IPC registry and checks four things: the reply, the
 * session file, the requests the fake recorded and the captured log. Most tests begin with
 * sign_in, whose done reply makes the poll command write the session file; later commands work
 * from that file, and some tests rewrite it by hand to stage another state. The fake keeps its
 * requests for the whole test, so the counts below are running totals. The device upsert runs in
 * the background after a command has replied, so a test waits for its count before it reads that
 * request or moves on.
 */
#include "space/account_fixture.hpp"
#include "space/images.hpp"

#include "space/account/envelope.hpp"
#include "space/account/session.hpp"

using namespace pm;
using namespace pm::test;
using Fake = fakes::FakeSpaceCloud;
using ipc::Reply;

// Adds nothing to the fixture; a type of its own gives these tests their own suite name in gtest
// output and filters.
class SpaceSignIn : public SpaceAccountTest {};

// Walks one hand-off from start to acknowledgement. The steps build on each other: the pending
// poll has to come before the done one, because it checks that no session file exists yet.
TEST_F(SpaceSignIn, HandOffWritesThePrivateSessionAndRegistersTheDevice) {
    auto started = call("cmd_space_auth_start");
    ASSERT_EQ(started.kind, Reply::Kind::Ok) << error_of(started);
    EXPECT_EQ((*started.value)["loginToken"], "login-1");
    // The start command opens the authorization page through the opener. The recording one keeps
    // the target, so the test can compare the address built from the login token.
    auto opened = opener.requests();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].target, fake->base_url() + "/authorize?login=login-1");

    // Pending: the reply comes back as it is and nothing is written.
    auto pending = call("cmd_space_auth_poll", input({{"loginToken", "a b/\xC3\xBC"}}));
    EXPECT_EQ(ok_dump(pending), R"({"status":"pending"})");
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    auto polls = fake->requests_to("GET", "/api/auth/desktop/poll");
    ASSERT_EQ(polls.size(), 1u);
    // The token is escaped byte by byte: the space becomes %20, the slash %2F, and the two UTF-8
    // bytes C3 BC become %C3%BC. A slash or a space in a token therefore cannot change the shape
    // of the query.
    EXPECT_EQ(polls[0].target, "/api/auth/desktop/poll?token=a%20b%2F%C3%BC");
    // There is no session during the hand-off, so the poll carries no bearer token, while the
    // platform and device headers are sent all the same.
    EXPECT_FALSE(polls[0].header("Authorization"));
    EXPECT_EQ(polls[0].header("X-Brantovo-Platform"), "darwin-aarch64");
    EXPECT_EQ(polls[0].header("User-Agent"), "Brantovo/0.4.4 (darwin-aarch64)");
    EXPECT_TRUE(polls[0].header("X-Brantovo-Device-Id"));

    // Done: the session file has all ten keys, is private, and the token is not in the reply.
    fake->script("GET", "/api/auth/desktop/poll",
                 Fake::data(R"({"status":"done","sessionToken":"sess-token-1","expiresAt":5,"user":{"id":"u1"},)"
                            R"("space":{"id":"s1"},"spaces":{"not":"a list"},"extra":"kept"})"));
    auto done = call("cmd_space_auth_poll", input({{"loginToken", "login-1"}}));
    ASSERT_EQ(done.kind, Reply::Kind::Ok) << error_of(done);
    // The reply is the service's object without sessionToken. The unknown key is passed on,
    // expiresAt stays the number 5 and the misshapen spaces object is left alone; only the stored
    // copy below is normalised.
    EXPECT_EQ(done.value->dump(), R"({"status":"done","expiresAt":5,"user":{"id":"u1"},"space":{"id":"s1"},)"
                                  R"("spaces":{"not":"a list"},"extra":"kept"})");
    EXPECT_EQ(session_mode(), 0600u);
    // The comparison pins the order of the keys as well as their names, so it needs a parser that
    // keeps the order of the file instead of sorting.
    auto stored = OrderedJson::parse(session_text());
    std::vector<std::string> keys;
    for (auto& [key, value] : stored.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"baseUrl", "sessionToken", "expiresAt", "user", "accountPlan", "space",
                                              "membership", "spaces", "lastActiveSpaceId", "updatedAt"}));
    EXPECT_EQ(stored["baseUrl"], fake->base_url());
    EXPECT_EQ(stored["sessionToken"], "sess-token-1");
    // Values of the wrong type are not stored: the number 5 becomes null here, and the object sent
    // as spaces becomes an empty list. The missing membership is written as null, so the key is
    // present in the file anyway.
    EXPECT_TRUE(stored["expiresAt"].is_null());
    EXPECT_TRUE(stored["membership"].is_null());
    EXPECT_EQ(stored["spaces"].dump(), "[]");
    // The reply named a space, s1, but that does not make it the last active one;
    // cmd_space_set_active_space sets this field.
    EXPECT_TRUE(stored["lastActiveSpaceId"].is_null());

    // The poll has replied before the upsert is sure to have arrived. Without this wait the index
    // [0] below could read past the end of an empty list.
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
    auto upsert = fake->requests_to("POST", "/api/devices/upsert")[0];
    EXPECT_EQ(upsert.header("Authorization"), "Bearer sess-token-1");
    auto body = Json::parse(upsert.body);
    EXPECT_EQ(body["platform"], "darwin-aarch64");
    EXPECT_EQ(body["appVersion"], "0.4.4");
    EXPECT_TRUE(body["deviceId"].is_string());
    EXPECT_TRUE(body.contains("deviceName") && body.contains("osVersion"));

    auto ack = call("cmd_space_auth_ack", input({{"loginToken", "a b"}}));
    EXPECT_EQ(ok_dump(ack), "null");
    auto acks = fake->requests_to("POST", "/api/auth/desktop/ack");
    ASSERT_EQ(acks.size(), 1u);
    // The login token travels in the body under the key token, so it is not percent-encoded here
    // as it was in the poll's query.
    EXPECT_EQ(acks[0].body, R"({"token":"a b"})");
    // Checked last so that it covers the log of the whole hand-off, background upsert included.
    EXPECT_FALSE(logs_contain("sess-token-1"));
}

TEST_F(SpaceSignIn, DoneWithoutTokenWritesNothing) {
    // Gives the failing polls below an existing session to damage; comparing the whole file text
    // shows that they neither clear nor replace it.
    sign_in("first-token");
    auto before = session_text();
    // A null token and an absent one must be refused alike.
    for (const char* reply : {R"({"status":"done","sessionToken":null})", R"({"status":"done"})"}) {
        SCOPED_TRACE(reply);
        fake->script("GET", "/api/auth/desktop/poll", Fake::data(reply));
        EXPECT_EQ(error_of(call("cmd_space_auth_poll", input({{"loginToken", "x"}}))),
                  "Space auth completed without session token");
        EXPECT_EQ(session_text(), before);
    }
    // The status is matched exactly. "Done" is not "done", so the object is handed back unchanged,
    // as for a pending poll, and nothing is stored.
    fake->script("GET", "/api/auth/desktop/poll", Fake::data(R"({"status":"Done","sessionToken":"t"})"));
    EXPECT_EQ(ok_dump(call("cmd_space_auth_poll", input({{"loginToken", "x"}}))), R"({"status":"Done","sessionToken":"t"})");
    EXPECT_EQ(session_text(), before);
    // A failure envelope reads as a sentence with the service's details.
    fake->script("POST", "/api/auth/desktop/start", Fake::failure(503, "Maintenance", "DOWN"));
    // This command puts the code after the message. The log warnings and the data requests in the
    // tests below put it in front, as in "E500: boom".
    EXPECT_EQ(error_of(call("cmd_space_auth_start")), "Maintenance (DOWN)");
    // Called without usable arguments, the command must fail with a message that names the input
    // argument; the rest of the wording is left open.
    EXPECT_NE(error_of(call("cmd_space_auth_poll", {})).find("input"), std::string::npos);
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
}

TEST_F(SpaceSignIn, RefusedDeviceRecordIsOneWarning) {
    // Must be scripted before sign_in, because the sign-in itself starts the upsert.
    fake->script("POST", "/api/devices/upsert", Fake::failure(409, "device limit", "DEVICE_LIMIT"));
    sign_in();
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
    // The device record is secondary: a refusal does not undo the sign-in.
    EXPECT_TRUE(std::filesystem::exists(session_file()));
    // The fake counts the request before the client has handled the refusal, so the wait above
    // does not prove that the warning is written. This one polls the log itself.
    ASSERT_TRUE(wait_until_logged("DEVICE_LIMIT: device limit"));
    // The log sink appends under the same mutex from whichever thread logs. It is not recursive,
    // so logs_contain and wait_until_logged, which lock it too, must not be called from here to
    // the end of the test.
    std::lock_guard lock(log_mutex);
    int warnings = 0;
    // The text between the prefix and the code is not fixed by the test, so the two ends of the
    // line are matched separately.
    for (const auto& line : log_lines)
        if (line.starts_with("[space] failed to upsert user device ")) {
            ++warnings;
            EXPECT_TRUE(line.ends_with(": DEVICE_LIMIT: device limit")) << line;
        }
    EXPECT_EQ(warnings, 1);
}

class SpaceSessionCommands : public SpaceAccountTest {};

TEST_F(SpaceSessionCommands, GetSessionRefreshesOrKeepsTheStoredSnapshot) {
    // Without a session file the command answers null and does not ask the service, which the
    // empty request list confirms.
    EXPECT_EQ(ok_dump(call("cmd_space_get_session")), "null");
    EXPECT_TRUE(fake->requests().empty());

    sign_in();
    // Settles the upsert of the sign-in first, so that the second one awaited below can be put
    // down to cmd_space_get_session.
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
    fake->script("GET", "/api/me", Fake::data(R"({"user":{"id":"user-1","name":"Ada L."},"space":{"id":"space-1"}})"));
    auto got = call("cmd_space_get_session");
    ASSERT_EQ(got.kind, Reply::Kind::Ok) << error_of(got);
    EXPECT_EQ((*got.value)["user"]["name"], "Ada L.");
    EXPECT_TRUE((*got.value)["accountPlan"].is_null());
    EXPECT_FALSE(got.value->contains("sessionToken"));
    auto stored = space::read_session_from_path(session_file());
    // The result is wrapped twice, and both layers must hold a value before **stored may be read.
    ASSERT_TRUE(stored && *stored);
    // The reply's binding id equals the one computed from the file as refreshed. A caller can hand
    // it back to cmd_space_set_active_space, which refuses an id that no longer fits.
    EXPECT_EQ((*got.value)["sessionBindingId"], space::space_session_binding_id(**stored));
    EXPECT_EQ(fake->requests_to("GET", "/api/me")[0].header("Authorization"), "Bearer sess-token-1");
    // A refresh records the device again, which makes two upserts in all.
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 2));

    // The service refuses: a warning, and the stored session as it was.
    auto before = session_text();
    fake->script("GET", "/api/me", Fake::failure(500, "boom", "E500"));
    auto kept = call("cmd_space_get_session");
    ASSERT_EQ(kept.kind, Reply::Kind::Ok) << error_of(kept);
    // Compares the full text, so even a rewrite that changed just one field would show.
    EXPECT_EQ(session_text(), before);
    EXPECT_TRUE(logs_contain("[space] failed to refresh /api/me session snapshot: E500: boom"));
    // The upsert is sent after a failed refresh too, hence a third one.
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 3));

    // A session of another service reads as none.
    auto other = **stored;
    // Only the address is changed. The token is still the one the service issued, so the null
    // reply below comes from the mismatch of the base URL.
    other.base_url = "https://elsewhere.example";
    ASSERT_TRUE(space::write_private_json(session_file(), other));
    EXPECT_EQ(ok_dump(call("cmd_space_get_session")), "null");
    EXPECT_FALSE(logs_contain("sess-token-1"));
}

TEST_F(SpaceSessionCommands, LogoutBetweenProfileReplyAndCommit) {
    sign_in();
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
    auto reply = Fake::data(fakes::default_me_data_json());
    auto file = session_file();
    // The hook runs once the fake has the request and before it answers. That puts the logout
    // exactly between reading the session and saving the refreshed one, with no reliance on
    // timing.
    reply.before_reply = [file] { std::filesystem::remove(file); };
    fake->script("GET", "/api/me", reply);
    EXPECT_EQ(error_of(call("cmd_space_get_session")),
              "[file-lock] I/O error: Space session changed while refresh was in flight");
    // Had the refresh written its result anyway, the user would be signed in again after logging
    // out.
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 2));
}

TEST_F(SpaceSessionCommands, ActiveSpaceCommand) {
    // With no session there is nothing to bind to: the reply is null, and the made-up binding id
    // "b" is not reported as stale.
    EXPECT_EQ(ok_dump(call("cmd_space_set_active_space", input({{"spaceId", "x"}, {"expectedSessionBindingId", "b"}}))),
              "null");
    sign_in();
    auto stored = space::read_session_from_path(session_file());
    ASSERT_TRUE(stored && *stored);
    auto binding = space::space_session_binding_id(**stored);
    // The id is trimmed before it is stored, so "  space-2 " is saved as "space-2".
    auto set = call("cmd_space_set_active_space", input({{"spaceId", "  space-2 "}, {"expectedSessionBindingId", binding}}));
    ASSERT_EQ(set.kind, Reply::Kind::Ok) << error_of(set);
    EXPECT_EQ((*set.value)["lastActiveSpaceId"], "space-2");
    // A blank id clears the choice and is not an error. The binding id taken before the first
    // change is still accepted, so saving an active Space does not alter it.
    auto cleared = call("cmd_space_set_active_space", input({{"spaceId", "   "}, {"expectedSessionBindingId", binding}}));
    EXPECT_TRUE((*cleared.value)["lastActiveSpaceId"].is_null());
    // An id that does not match the stored session is refused, so a choice made under one login
    // cannot land in another.
    EXPECT_EQ(error_of(call("cmd_space_set_active_space", input({{"spaceId", "s"}, {"expectedSessionBindingId", "old"}}))),
              "[file-lock] I/O error: Space session changed before active Space was saved");
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
}

TEST_F(SpaceSessionCommands, LogoutIsLocalFirstAndRevokesOnlyForTheConfiguredService) {
    EXPECT_EQ(ok_dump(call("cmd_space_logout")), "null");
    EXPECT_TRUE(fake->requests_to("POST", "/api/logout").empty());

    sign_in();
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
    // The service fails the revocation, yet logout must still answer null and remove the file: the
    // user is signed out locally whatever the service says.
    fake->script("POST", "/api/logout", Fake::failure(500, "revocation broken"));
    EXPECT_EQ(ok_dump(call("cmd_space_logout")), "null");
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    auto revokes = fake->requests_to("POST", "/api/logout");
    // This one revocation is the baseline. The two logouts further down compare against the same
    // total of 1 to show that they sent none.
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].header("Authorization"), "Bearer sess-token-1");

    // A session of another service is removed without a request.
    sign_in();
    auto stored = space::read_session_from_path(session_file());
    auto other = **stored;
    // Host and port are still those of the fake and only the path differs. That is enough to count
    // as another service, so the token is not sent out for revocation.
    other.base_url = fake->base_url() + "/other";
    ASSERT_TRUE(space::write_private_json(session_file(), other));
    EXPECT_EQ(ok_dump(call("cmd_space_logout")), "null");
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(fake->requests_to("POST", "/api/logout").size(), 1u);

    // With the service off, logout still removes the session and sends nothing.
    ASSERT_TRUE(space::write_private_json(session_file(), **stored));
    // The file written back above belongs to the fake's own address, so it is the switched-off
    // capability that holds the request back here. The new cloud uses the same HOME and so sees
    // the same file.
    bind(space::SpaceBuildCapability{});
    EXPECT_EQ(ok_dump(call("cmd_space_logout")), "null");
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(fake->requests_to("POST", "/api/logout").size(), 1u);

    // An unreadable file fails the logout and stays.
    std::ofstream(session_file()) << "{broken";
    // The service is still off at this point; the error comes from reading the file. Logout has to
    // parse the session before it removes it, so a file it cannot parse is left in place.
    EXPECT_TRUE(error_of(call("cmd_space_logout")).starts_with("[file-lock] I/O error: Invalid Space session file: "));
    EXPECT_TRUE(std::filesystem::exists(session_file()));
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 2));
}

TEST_F(SpaceSessionCommands, OffBuildAnswersTheCapabilityAndRefusesTheRest) {
    bind(space::SpaceBuildCapability{});
    // The capability query is the one command here that answers in an off build; the reason it
    // gives is the same sentence the others return as their error.
    EXPECT_EQ(ok_dump(call("cmd_space_get_capability")),
              R"({"available":false,"baseUrl":null,"publicClientId":null,"reason":"Dazo Zerer is not enabled in this build",)"
              R"("environments":["production"],"activeEnvironment":"production"})");
    // Unlike logout, cmd_space_get_session is refused when the service is off, even though it
    // could answer null for a missing session.
    const char* kNeedService[] = {"cmd_space_auth_start", "cmd_space_get_session", "cmd_space_get_avatar_presets"};
    for (const char* command : kNeedService) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error_of(call(command)), "Dazo Zerer is not enabled in this build");
    }
    EXPECT_EQ(error_of(call("cmd_space_auth_poll", input({{"loginToken", "x"}}))), "Dazo Zerer is not enabled in this build");
    EXPECT_EQ(error_of(call("cmd_space_update_profile", input({{"name", "A"}}))), "Dazo Zerer is not enabled in this build");
    // Covers every call above: each refusal came before any request was sent.
    EXPECT_TRUE(fake->requests().empty());
}

class SpacePassThrough : public SpaceAccountTest {};

TEST_F(SpacePassThrough, MethodsPathsAndBodies) {
    struct Case {
        const char* method;
        const char* expected;
    };
    // Run with the service off to show the order of the checks. A bad or unsupported method is
    // reported first; "get" passes both method checks, whatever its case, and so is the one that
    // reaches the capability error.
    const Case kChecks[] = {
        {"", "Invalid HTTP method"},
        {"GE T", "Invalid HTTP method"},
        {"head", "Unsupported Space API method"},
        {"OPTIONS", "Unsupported Space API method"},
        {"get", "Dazo Zerer is not enabled in this build"},
    };
    bind(space::SpaceBuildCapability{});
    for (auto c : kChecks) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(error_of(call("cmd_space_api_request", input({{"method", c.method}, {"path", "/api/me"}}))), c.expected);
    }
    bind(available_capability(fake->base_url()));
    // The service is on now but nobody has signed in, so the same request that failed on the
    // capability fails on the missing session.
    EXPECT_EQ(error_of(call("cmd_space_api_request", input({{"method", "GET"}, {"path", "/api/me"}}))),
              "Not logged in to Brantovo Space");
    sign_in();
    EXPECT_EQ(error_of(call("cmd_space_api_request", input({{"method", "GET"}, {"path", "/admin"}}))),
              "Space API path must start with /api/");

    fake->script("GET", "/api/me", Fake::failure(401, "expired", "AUTH"));
    auto refused = call("cmd_space_api_request", input({{"method", "Get"}, {"path", "/api/me"}}));
    // A failure envelope is data for this command: the 401 comes back as an Ok reply holding the
    // service's object, where cmd_space_update_space turns a failure into an error.
    EXPECT_EQ(ok_dump(refused), R"({"success":false,"error":"expired","code":"AUTH"})");
    fake->script("POST", "/api/things", Fake::data("1"));
    call("cmd_space_api_request", input({{"method", "post"}, {"path", "/api/things"}, {"body", nullptr}}));
    call("cmd_space_api_request", input({{"method", "post"}, {"path", "/api/things"}, {"body", Json::object()}}));
    auto posts = fake->requests_to("POST", "/api/things");
    ASSERT_EQ(posts.size(), 2u);
    // A JSON null body means no body at all, while an empty object is sent as the two characters
    // {}.
    EXPECT_EQ(posts[0].body, "");
    EXPECT_EQ(posts[1].body, "{}");
    // The token is still sent after the 401 above, so a refused pass-through call does not end the
    // session.
    EXPECT_EQ(posts[1].header("Authorization"), "Bearer sess-token-1");
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
}

class SpaceProfileCommands : public SpaceAccountTest {};

TEST_F(SpaceProfileCommands, ProfileAndSpaceForms) {
    sign_in();
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
    // The upper-case extension is deliberate: the content type must still be found to be
    // image/png.
    auto avatar = home.path() / "Logo.PNG";
    std::ofstream(avatar, std::ios::binary) << png_bytes(300, 150);  // the Space avatar is sent as it is
    fake->script("POST", "/api/me/profile", Fake::data(R"({"user":{"id":"user-1","name":"Grace"}})"));
    auto profile = call("cmd_space_update_profile",
                        input({{"name", " Grace "}, {"nameChanged", nullptr}, {"avatarFilePath", avatar.string()}}));
    ASSERT_EQ(profile.kind, Reply::Kind::Ok) << error_of(profile);
    EXPECT_EQ((*profile.value)["user"]["name"], "Grace");
    auto sent = fake->requests_to("POST", "/api/me/profile");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].parts.size(), 3u);
    EXPECT_EQ(sent[0].parts[0].name, "name");
    EXPECT_EQ(sent[0].parts[0].data, "Grace");
    EXPECT_EQ(sent[0].parts[1].name, "nameChanged");
    // The caller passed null for nameChanged and the form says "true", so the flag is worked out
    // from the presence of a name.
    EXPECT_EQ(sent[0].parts[1].data, "true");
    // The user's avatar is converted before it is sent: Logo.PNG goes in and a WebP leaves under a
    // fixed file name. WebP files begin with the bytes RIFF, which shows that the data was
    // converted too and not just relabelled.
    EXPECT_EQ(sent[0].parts[2].filename, "avatar.webp");
    EXPECT_EQ(sent[0].parts[2].content_type, "image/webp");
    EXPECT_EQ(sent[0].parts[2].data.substr(0, 4), "RIFF");
    // The profile in the reply is also saved to the session file, with no separate refresh needed
    // by the caller.
    EXPECT_NE(session_text().find("Grace"), std::string::npos);

    auto space = call("cmd_space_update_space",
                      input({{"spaceId", " team/1 "}, {"name", " Team "}, {"avatarFilePath", avatar.string()}}));
    ASSERT_EQ(space.kind, Reply::Kind::Ok) << error_of(space);
    auto patches = fake->requests();
    // Points into patches, the local list, which must outlive it. The search goes by method alone,
    // so a wrong target fails in the comparison below with its value shown.
    const fakes::FakeSpaceCloud::Request* patch = nullptr;
    for (const auto& r : patches)
        if (r.method == "PATCH") patch = &r;
    ASSERT_NE(patch, nullptr);
    // The id is trimmed and then escaped, so " team/1 " becomes the single path segment team%2F1
    // and not two.
    EXPECT_EQ(patch->target, "/api/spaces/team%2F1");
    ASSERT_EQ(patch->parts.size(), 2u);
    EXPECT_EQ(patch->parts[0].data, "Team");
    EXPECT_EQ(patch->parts[1].filename, "Logo.PNG");
    EXPECT_EQ(patch->parts[1].content_type, "image/png");
    std::ifstream in(avatar, std::ios::binary);
    std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(patch->parts[1].data, original);

    // The edit is accepted but the refresh fails: the command fails and the file stays.
    EXPECT_EQ(error_of(call("cmd_space_update_space", input({{"spaceId", "   "}}))), "Space id is required");
    auto before = session_text();
    fake->script("GET", "/api/me", Fake::failure(502, "me down"));
    // No fields are needed for the edit to be sent. The failure has no code of its own, so
    // SPACE_REQUEST_FAILED stands in front of the message.
    EXPECT_EQ(error_of(call("cmd_space_update_space", input({{"spaceId", "s1"}}))), "SPACE_REQUEST_FAILED: me down");
    EXPECT_EQ(session_text(), before);

    auto presets = call("cmd_space_get_avatar_presets");
    EXPECT_EQ(ok_dump(presets), R"([{"id":"fox","url":"https://example.invalid/fox.png"}])");
}

class SpaceTrust : public SpaceAccountTest {};

// Calls the request functions directly instead of going through the registry, so that each step
// can choose its own cloud, session and target.
TEST_F(SpaceTrust, TlsIsNeverRelaxed) {
    sign_in();
    ASSERT_TRUE(fake->wait_for("POST", "/api/devices/upsert", 1));
    auto stored = space::read_session_from_path(session_file());
    ASSERT_TRUE(stored && *stored);

    // Without the test CA the fake's certificate is refused.
    net::CurlHttpClient plain;
    // Same address and HOME as the regular cloud; the client alone differs, as it was not given
    // the test CA.
    space::SpaceCloud untrusting(available_capability(fake->base_url()), home.dirs(), plain, opener);
    auto refused = run(
        space::authorized_json_data_request(untrusting, **stored, "GET", "/api/me", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Space API request failed: ")) << refused.error();

    // An http base URL is refused before anything is sent.
    auto http_base = **stored;
    // The cloud's own capability still has an https address, so the check must look at the base
    // URL passed with the session.
    http_base.base_url = "http://127.0.0.1:" + std::to_string(fake->port());
    auto insecure = run(
        space::authorized_json_data_request(*cloud, http_base, "GET", "/api/me", std::nullopt));
    EXPECT_EQ(insecure.error(), "Space base URL must use https");

    // A redirect to http:// is a send error.
    auto downgrade = Fake::data("{}", 302);
    downgrade.location = "http://127.0.0.1:" + std::to_string(fake->port()) + "/api/me";
    fake->script("GET", "/api/hop", downgrade);
    auto hopped = run(
        space::authorized_json_data_request(*cloud, **stored, "GET", "/api/hop", std::nullopt));
    ASSERT_FALSE(hopped);
    EXPECT_TRUE(hopped.error().starts_with("Space API request failed: ")) << hopped.error();
    // Other send failures share the prefix tested above; this part of the text shows that the
    // redirect's scheme was the cause.
    EXPECT_NE(hopped.error().find("non-https"), std::string::npos) << hopped.error();

    // A hop to another origin drops the bearer token and the Space context.
    Fake other(pki, "::1");
    other.script("GET", "/api/landed", Fake::data(R"({"landed":true})"));
    auto away = Fake::data("{}", 307);
    away.location = "https://[::1]:" + std::to_string(other.port()) + "/api/landed";
    fake->script("GET", "/api/away", away);
    auto landed = run(space::authorized_json_data_request_scoped(
        *cloud, "GET", "/api/away", std::nullopt, (**stored).base_url, (**stored).session_token,
        std::string("space-1")));
    ASSERT_TRUE(landed) << landed.error();
    auto at_other = other.requests_to("GET", "/api/landed");
    ASSERT_EQ(at_other.size(), 1u);
    EXPECT_FALSE(at_other[0].header("Authorization"));
    EXPECT_FALSE(at_other[0].header("X-Brantovo-Space-Context"));
    // The first hop did carry the context header; without this check its absence at the other
    // origin would prove nothing.
    EXPECT_EQ(fake->requests_to("GET", "/api/away")[0].header("X-Brantovo-Space-Context"), "space-1");

    EXPECT_FALSE(logs_contain("sess-token-1"));
    // Error texts reach the caller as well as the log, so they are searched for the token
    // separately.
    for (const auto& e : {refused.error(), insecure.error(), hopped.error()})
        EXPECT_EQ(e.find("sess-token-1"), std::string::npos) << e;
}

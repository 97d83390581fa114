// Stored records, request bodies and replies that hold a text with bytes that are not UTF-8 (a file
// name, a peer's field) are written with U+FFFD in place of each bad byte; they used to fail the
// write, throw, or fall back to another text.
#include "app/main_window.hpp"
#include "bridges/litellm_cache.hpp"
#include "bridges/proxy_spill.hpp"
#include "grok_auth/store.hpp"
#include "grok_auth/types.hpp"
#include "managed_codex/installed.hpp"
#include "management_api/envelope.hpp"
#include "net/http_server.hpp"
#include "pm/json.hpp"
#include "sidecar/cron_execute.hpp"
#include "space/agents/delivery_log.hpp"
#include "space/agents/record.hpp"
#include "support/temp_home.hpp"
#include "tasks/task_inputs.hpp"
#include "tasks/thought.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

using namespace pm;

namespace {

// The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
// read as one escape, too large for a char.
const std::string kBad = "a\xff" "b";
// One bad byte becomes the three bytes EF BF BD, so the text grows from three bytes to five while
// its neighbours a and b stay.
const std::string kReplaced = "a\xef\xbf\xbd" "b";

// A missing or empty file gives an empty string and no exception, so the caller's search for the
// replaced text then fails with the case's name.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(NonUtf8Text, EveryWriterReplacesTheBadBytes) {
    test::TempHome home;
    struct Case {
        const char* what;
        // Kept as a function so that each writer runs inside the loop below, next to the check on
        // its result.
        std::function<std::string()> text;
    };
    const Case cases[] = {
        {"space agents file",
         [] {
             // Only the one text field is set and the rest of the record keeps its defaults, as in
             // the other record cases, so the bad byte can come from nowhere else.
             space::LocalRegisteredAgent agent;
             agent.display_name = kBad;
             return space::agents_file_text({agent});
         }},
        {"space delivery log",
         [] {
             space::SpaceDeliveryLogEntry entry;
             entry.issue_id = kBad;
             return space::delivery_log_text({entry});
         }},
        {"Grok credential store",
         [] {
             grok_auth::GrokCredentialStore store;
             store.verified_at = kBad;
             return grok_auth::grok_store_text(store);
         }},
        {"Grok error carried out of the lock",
         [] { return grok_auth::lock_io_error(grok_auth::GrokAuthError::make(grok_auth::GrokAuthErrorCode::network, kBad)); }},
        {"managed Codex install record",
         [] {
             managed_codex::InstalledJson meta;
             meta.version = kBad;
             return managed_codex::installed_json_text(meta);
         }},
        {"proxy spill metadata", [] { return bridges::ref_metadata_text("0123abcd", kBad, "", 1, 2); }},
        {"price table cache metadata",
         [&home] {
             const auto path = home.path() / "meta.json";
             bridges::litellm_cache::CacheMeta meta;
             meta.etag = kBad;
             // This writer reports success and leaves its text in a file, so both are checked.
             // EXPECT is needed here because gtest's ASSERT macros return without a value, which a
             // lambda returning a string does not allow.
             EXPECT_TRUE(bridges::litellm_cache::write_meta(path, meta));
             return read_all(path);
         }},
        {"scheduled run request",
         [] {
             sidecar::CronExecutePayload payload;
             payload.prompt = kBad;
             return sidecar::serialize_cron_execute_payload(payload).value();
         }},
        {"alignment session metadata",
         [] {
             tasks::AlignmentSessionMetadata metadata;
             metadata.workspace_path = kBad;
             return tasks::alignment_metadata_to_text(metadata);
         }},
        {"thought tag list", [] { return tasks::encode_string_list({kBad}); }},
        {"window start-up script", [] { return app::render_init_script("system", "run", kBad); }},
        {"management API reply", [] { return management_api::json_reply(Json{{"name", kBad}}).body; }},
    };
    for (const auto& c : cases) {
        // Nothing catches an exception here, so a writer that throws ends the test and the cases
        // after it do not run.
        const std::string text = c.text();
        // Searching for a, the replacement and b together rejects a dropped byte as well as a
        // fallback text, while leaving each format free to put what it likes around the value.
        EXPECT_NE(text.find(kReplaced), std::string::npos) << c.what << ": " << text;
    }
}

} // namespace

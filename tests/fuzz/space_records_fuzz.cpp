// libFuzzer target: any text through the strict JSON parse and every request record reader of
// the `/api/space/` routes, and the reply builder over whatever error they give.
#include "pm/json.hpp"
#include "management_api/space_result.hpp"
#include "pm/json_read.hpp"
#include "space/cli/records.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = pm::parse_json_strict(text);
    if (!parsed) return 0;
    const pm::Json& body = *parsed;
    using namespace pm::space;
    auto check = [](const auto& record) {
        if (!record) (void)pm::management_api::space_result(pm::error(record.error()));
    };
    check(read_space_cli_context_input(body));
    check(read_space_cli_goal_list_input(body));
    check(read_space_cli_issue_list_input(body));
    check(read_space_cli_issue_get_input(body));
    check(read_space_cli_issue_comments_input(body));
    check(read_space_cli_issue_comment_get_input(body));
    check(read_space_cli_issue_create_input(body));
    check(read_space_cli_issue_update_input(body));
    check(read_space_cli_issue_status_input(body));
    check(read_space_cli_issue_comment_input(body));
    check(read_space_cli_issue_claim_input(body));
    check(read_space_cli_issue_action_input(body));
    check(read_space_cli_claim_local_task_input(body));
    check(read_space_cli_attachment_add_input(body));
    check(read_space_cli_attachment_download_input(body));
    return 0;
}

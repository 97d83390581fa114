// The facility operations in the running program with the headless shell: every operation the
// capability table knows is called from the main window's page and from the click shield's (the
// floating ball on), and each answers where the table grants it and stays refused where it does
// not. The last row restarts the program.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "support/facility_table.hpp"

#include <fstream>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;

namespace {

// The rows in order from one page, each "$name" argument filled from what earlier rows saved.
Json run_rows(test::WindowPage& page, const Json& rows) {
    Json saved = Json::object(), results = Json::array();
    for (const auto& row : rows) {
        auto reply = page.call("plugin:" + row["op"].get<std::string>(), test::resolve_saved(row["args"], saved));
        if (reply.is_null()) {
            results.push_back(nullptr);  // the program went away
            continue;
        }
        Json result{{"ok", reply.value("ok", false)}};
        if (reply.contains("result")) result["result"] = reply["result"];
        if (reply.contains("bytes")) result["result"] = {{"bytes", reply["bytes"].get<std::string>().size()}};
        if (reply.contains("error")) result["error"] = reply["error"];
        if (row.contains("save") && result["ok"] == true) {
            const auto& got = reply["result"];
            if (got.is_number()) saved[row["save"].get<std::string>()] = got;
            else if (got.is_object() && got.contains("rid")) saved[row["save"].get<std::string>()] = got["rid"];
        }
        results.push_back(std::move(result));
    }
    return results;
}

class FacilityTableEndToEnd : public test::TempHomeTest {};

TEST_F(FacilityTableEndToEnd, EveryGrantedOperationAnswersFromMainAndTheShieldAndTheRestStayRefused) {
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "config.json") << R"({"floatingBallEnabled":true})";
    test::write_facility_table_files(home.data_dir());
    test::Program program(home.path(), home.path() / "out.txt");
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << test::read_file(home.path() / "out.txt");
    test::WindowPage main(*address, "main");
    ASSERT_TRUE(test::wait_until([&] {
        auto reply = main.call("cmd_fb_capabilities");
        return reply.contains("result") && reply["result"].is_object() && reply["result"].value("active", false);
    }, 15s));
    // The desktop the queries read: one monitor and the pointer on it.
    main.send({{"desktop",
                {{"monitors", {{{"name", "table"}, {"size", {1920, 1080}}, {"position", {0, 0}}, {"workArea", {0, 0, 1920, 1040}}}}},
                 {"pointer", {{"x", 40}, {"y", 50}}}}}});
    test::WindowPage shield(*address, "fb-shield");

    // The shield first: the main window's run ends with closing a panel and a restart.
    for (auto [label, page] : {std::pair<std::string, test::WindowPage*>{"fb-shield", &shield}, {"main", &main}}) {
        auto rows = test::facility_table_rows(home.data_dir(), label);
        test::check_facility_table(rows, run_rows(*page, rows), label);
    }

    // The restart asked for is a new run of the program with an address of its own.
    auto again = test::wait_for_page_address(home.data_dir(), address->token);
    EXPECT_TRUE(again) << test::read_file(home.path() / "out.txt");
}

} // namespace

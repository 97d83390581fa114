// The facility operations in the running program with the headless shell: every operation the
// capability table knows is called from the main window's page and from the click shield's (the
// floating ball on), and each answers where the table grants it and stays refused where it does
// not. The last row restarts the program.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "support/blocking.hpp"
#include "support/facility_table.hpp"

#include <fstream>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;

namespace {

// One page's socket: each call answered by id, events passed over.
class TableSocket {
public:
    TableSocket(const test::PageAddress& a, const std::string& label) {
        auto options = test::page_socket_options(a.port, a.token);
        options.url = "ws://127.0.0.1:" + std::to_string(a.port) + "/__pm/ipc?token=" + a.token + "&window=" + label;
        auto connected = test::run_sync(net::WebSocketClient::connect(options));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        if (connected) ws_ = std::move(*connected);
    }
    Json call(const std::string& cmd, Json args = Json::object()) {
        if (!ws_) return Json();
        int id = ++next_;
        send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
        return test::run_sync(test::read_until(*ws_, [id](const Json& m) { return m.value("id", 0) == id; }));
    }
    void send(const Json& message) {
        if (ws_) EXPECT_TRUE(test::run_sync(ws_->send_text(message.dump())));
    }

    // The rows in order, each "$name" argument filled from what earlier rows saved.
    Json run(const Json& rows) {
        Json saved = Json::object(), results = Json::array();
        for (const auto& row : rows) {
            auto reply = call("plugin:" + row["op"].get<std::string>(), test::resolve_saved(row["args"], saved));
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

private:
    std::unique_ptr<net::WebSocketClient> ws_;
    int next_ = 0;
};

class FacilityTableEndToEnd : public test::TempHomeTest {};

TEST_F(FacilityTableEndToEnd, EveryGrantedOperationAnswersFromMainAndTheShieldAndTheRestStayRefused) {
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "config.json") << R"({"floatingBallEnabled":true})";
    test::write_facility_table_files(home.data_dir());
    test::Program program(home.path(), home.path() / "out.txt");
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << test::read_file(home.path() / "out.txt");
    TableSocket main(*address, "main");
    ASSERT_TRUE(test::wait_until([&] {
        auto reply = main.call("cmd_fb_capabilities");
        return reply.contains("result") && reply["result"].is_object() && reply["result"].value("active", false);
    }, 15s));
    // The desktop the queries read: one monitor and the pointer on it.
    main.send({{"desktop",
                {{"monitors", {{{"name", "table"}, {"size", {1920, 1080}}, {"position", {0, 0}}, {"workArea", {0, 0, 1920, 1040}}}}},
                 {"pointer", {{"x", 40}, {"y", 50}}}}}});
    TableSocket shield(*address, "fb-shield");

    // The shield first: the main window's run ends with closing a panel and a restart.
    for (auto [label, socket] : {std::pair<std::string, TableSocket*>{"fb-shield", &shield}, {"main", &main}}) {
        auto rows = test::facility_table_rows(home.data_dir(), label);
        test::check_facility_table(rows, socket->run(rows), label);
    }

    // The restart asked for is a new run of the program with an address of its own.
    auto again = test::wait_for_page_address(home.data_dir(), address->token);
    EXPECT_TRUE(again) << test::read_file(home.path() / "out.txt");
}

} // namespace

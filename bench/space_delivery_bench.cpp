// The delivery log at 50,000 receipts: one parse of the log, the triage of one poll of 20 items
// against it (the log is read once per agent and pass, not once per item, so the triage should
// cost at most about two parses), and the record, ACK and mark of one delivery at that size, the
// ACK going to the TLS fake of the cloud on loopback.
#include "fakes/space_cloud.hpp"
#include "net/http_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "space/account/cloud_client.hpp"
#include "space/agents/connector.hpp"
#include "space/agents/delivery_log.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

namespace space = pm::space;
namespace rt = pm::runtime;

namespace {

constexpr int kReceipts = 50000;
constexpr int kItems = 20;

struct DeliveryBenchFixture {
    pm::test::TempHome home;
    pm::test::TestPki pki;
    std::unique_ptr<pm::fakes::FakeSpaceCloud> fake;
    pm::net::CurlHttpClient http;
    pm::test::RecordingOpener opener;
    std::shared_ptr<space::SpaceConnector> connector;
    std::filesystem::path log;
    std::filesystem::path agents_file;
    space::LocalRegisteredAgent agent;
    std::vector<pm::Json> items;
    space::SpaceDeliveryPackageContext context;
    int next_delivery = 0;

    DeliveryBenchFixture() {
        pki = pm::test::make_loopback_pki(home.path() / "pki");
        fake = std::make_unique<pm::fakes::FakeSpaceCloud>(pki);
        http.set_extra_ca_file(pki.ca_cert);
        space::SpaceBuildCapability capability;
        capability.available = true;
        capability.base_url = fake->base_url();
        capability.reason.reset();
        auto cloud = std::make_shared<space::SpaceCloud>(capability, home.dirs(), http, opener);
        connector = std::make_shared<space::SpaceConnector>(cloud, space::inbox_delivery(nullptr));
        auto dir = home.data_dir() / "space";
        std::filesystem::create_directories(dir);
        log = dir / "delivery_log.json";
        agents_file = dir / "registered_agents.json";
        agent.id = "agent-1";
        agent.base_url = fake->base_url();
        agent.token = "bench-token";
        std::vector<space::SpaceDeliveryLogEntry> entries;
        for (int i = 0; i < kReceipts; ++i) {
            space::SpaceDeliveryLogEntry e;
            e.delivery_id = "delivery-" + std::to_string(i);
            e.base_url = fake->base_url();
            e.registered_agent_id = i % 2 ? "agent-1" : "agent-2";
            e.issue_id = "issue-" + std::to_string(i % 977);
            e.session_id = "3f0c8a52-4c7e-4a39-9d57-6f0b4f7c1a2e";
            e.message_id = "0b6f6a3e-2c1d-4e8f-8a9b-7c6d5e4f3a2b";
            e.instruction_revision_used = 3;
            e.delivered_at = "2026-12-17T10:00:00.000+00:00";
            e.created_at = e.updated_at = "2026-12-17T10:00:00.000+00:00";
            entries.push_back(std::move(e));
        }
        std::ofstream(log, std::ios::binary) << space::delivery_log_text(entries);
        context.space_id = "space-1";
        context.registered_agent_id = "agent-1";
        // Twenty new deliveries that fail their check, so the triage admits nothing.
        for (int i = 0; i < kItems; ++i)
            items.push_back(pm::Json{{"delivery", {{"id", "new-" + std::to_string(i)}, {"protocolVersion", 2}, {"status", "done"}}},
                                     {"issueMeta", nullptr},
                                     {"goalMeta", nullptr},
                                     {"sourceUpdate", nullptr}});
    }

    void parse_once() {
        auto read = space::read_delivery_log_unlocked(log);
        if (!read || read->size() != kReceipts) std::abort();
    }
    void triage_once() {
        rt::block_on([this]() -> rt::awaitable<void> {
            auto counts = co_await connector->process_agent_deliveries(fake->base_url(), agents_file, log, agent, items, context);
            if (!counts || counts->processed != 0) std::abort();
        }());
    }
    void record_ack_mark_once() {
        space::PendingSpaceDelivery d;
        d.id = "bench-" + std::to_string(next_delivery++);
        d.issue_id = "issue-1";
        if (!space::record_injected_space_deliveries(log, fake->base_url(), agent.id, {&d}, "session-1", "message-1")) std::abort();
        rt::block_on([this, d]() -> rt::awaitable<void> {
            auto marked = co_await connector->mark_recorded_space_delivery_delivered(log, fake->base_url(), agent, d, "session-1");
            if (!marked) std::abort();
        }());
    }
};

// Made by the first benchmark that needs it and kept for the others; main stops it.
std::unique_ptr<DeliveryBenchFixture> g_fixture;

DeliveryBenchFixture& delivery_fixture() {
    if (!g_fixture) g_fixture = std::make_unique<DeliveryBenchFixture>();
    return *g_fixture;
}

void BM_DeliveryLogParse50k(benchmark::State& state) {
    auto& f = delivery_fixture();
    for (auto _ : state) f.parse_once();
}
BENCHMARK(BM_DeliveryLogParse50k)->Unit(benchmark::kMillisecond);

// The same parse where the connector runs it: on the blocking pool, resumed from a coroutine.
void BM_DeliveryLogParse50kOnBlockingPool(benchmark::State& state) {
    auto& f = delivery_fixture();
    for (auto _ : state)
        rt::block_on([&f]() -> rt::awaitable<void> {
            auto read = co_await rt::blocking([&f] { return space::read_delivery_log_unlocked(f.log); });
            if (!read || read->size() != kReceipts) std::abort();
        }());
}
BENCHMARK(BM_DeliveryLogParse50kOnBlockingPool)->Unit(benchmark::kMillisecond);

void BM_DeliveryTriage20Against50k(benchmark::State& state) {
    auto& f = delivery_fixture();
    // The ratio to one parse, measured side by side in the same run.
    double parse_seconds = 0, triage_seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        f.triage_once();
        auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        f.parse_once();
        auto t2 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        triage_seconds += std::chrono::duration<double>(t1 - t0).count();
        parse_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio_to_one_parse"] = triage_seconds / parse_seconds;
    std::printf("triage of %d items / one parse of %d receipts: %.2f\n", kItems, kReceipts, triage_seconds / parse_seconds);
}
BENCHMARK(BM_DeliveryTriage20Against50k)->Unit(benchmark::kMillisecond);

void BM_DeliveryRecordAckMarkAt50k(benchmark::State& state) {
    auto& f = delivery_fixture();
    for (auto _ : state) f.record_ack_mark_once();
}
BENCHMARK(BM_DeliveryRecordAckMarkAt50k)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    // The fake cloud stopped and the fixture's HOME removed.
    g_fixture.reset();
    benchmark::Shutdown();
    return 0;
}

// The GTK shell in this test process, in the private desktop session pm_display_run made: pages
// served from a table of assets, a run loop that ends when the test says so or at a time limit.
#pragma once
#include "pm/json.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/run_ledger.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <gio/gio.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pm::test {

using namespace std::chrono_literals;

inline shell::Asset html(std::string body, shell::Headers headers = {}) {
    return shell::Asset{"<!doctype html><html><head><meta charset=utf-8></head><body>" + std::move(body) + "</body></html>",
                        "text/html; charset=utf-8", std::move(headers)};
}
inline shell::Asset script(std::string body) { return shell::Asset{std::move(body), "text/javascript", {}}; }

class GtkHarness {
public:
    GtkHarness() {
        auto started = shell::GtkShell::start({.data_dir = home.data_dir(), .handle_signals = false});
        if (!started) {
            error = started.error();
            return;
        }
        shell = std::move(*started);
        shell->frontend().set_asset_provider([this](std::string_view path) -> std::optional<shell::Asset> {
            std::lock_guard lock(mutex);
            auto it = assets.find(std::string(path));
            if (it == assets.end()) return std::nullopt;
            return it->second;
        });
    }

    void add_asset(const std::string& path, shell::Asset asset) {
        std::lock_guard lock(mutex);
        assets[path] = std::move(asset);
    }

    // Page events of one name, in arrival order (main thread).
    std::vector<Json> events(const std::string& name) {
        std::lock_guard lock(mutex);
        return received[name];
    }
    void record(const std::string& name) {
        shell->page_events().listen(name, [this, name](const shell::PageEvent& e) {
            std::lock_guard lock(mutex);
            received[name].push_back(*e.payload);
        });
    }

    // Runs the loop with `setup` at Ready; ends at finish() or after `limit` (a failure).
    int run(std::function<void()> setup, std::chrono::seconds limit = 60s) {
        shell->set_run_event_handler([setup](shell::RunEvent& event) {
            if (event.kind == shell::RunEvent::Kind::Ready && setup) setup();
        });
        bool over = false;
        std::mutex m;
        std::condition_variable cv;
        std::thread watchdog([&] {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, limit, [&] { return over; })) {
                timed_out = true;
                shell->request_exit(124);
            }
        });
        int code = shell->run();
        {
            std::lock_guard lock(m);
            over = true;
        }
        cv.notify_all();
        watchdog.join();
        return code;
    }

    void finish() { shell->request_exit(0); }

    // Asks `done` on the main thread every 20 ms; once it holds, runs `then` there.
    void when(std::function<bool()> done, std::function<void()> then) {
        pollers.emplace_back([this, done = std::move(done), then = std::move(then)]() mutable {
            if (wait_until(done)) shell->run_on_main_thread(std::move(then));
        });
    }

    // From a thread other than the main one: blocks until `done` holds, asked on the main thread
    // every 20 ms. False once the loop has ended first.
    bool wait_until(const std::function<bool()>& done) {
        for (;;) {
            std::this_thread::sleep_for(20ms);
            auto answer = std::make_shared<std::promise<bool>>();
            auto future = answer->get_future();
            shell->run_on_main_thread([answer, &done] { answer->set_value(done()); });
            answer.reset();
            try {
                if (future.get()) return true;
            } catch (const std::future_error&) {
                return false;  // the loop has ended
            }
        }
    }

    // After run(): the loop's queue is closed, so every poller ends at its next question.
    ~GtkHarness() {
        for (auto& t : pollers) t.join();
        shell.reset();
        // The web inspector's web and network processes belong to WebKit's own process pool, which
        // outlives the shell: left running, they write the inspector's storage into the home after
        // it is removed. They are this test's, so they end before the home goes.
        end_processes_carrying(home.path().string());
    }

    TempHome home;
    std::unique_ptr<shell::GtkShell> shell;
    std::vector<std::thread> pollers;
    std::string error;
    bool timed_out = false;
    std::mutex mutex;
    std::map<std::string, shell::Asset> assets;
    std::map<std::string, std::vector<Json>> received;
};

// Runs a command, answering its standard output.
inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A tray menu's item ids by label, read from its D-Bus menu (com.canonical.dbusmenu) as a panel
// reads it.
inline std::map<std::string, int> menu_ids_by_label(GDBusConnection* bus, const std::string& name, const std::string& path) {
    std::map<std::string, int> out;
    const gchar* props[] = {"label", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                                  g_variant_new("(ii^as)", 0, -1, props), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, nullptr);
    if (!reply) return out;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    std::function<void(GVariant*)> walk = [&](GVariant* node) {
        gint id = 0;
        GVariant* properties = nullptr;
        GVariant* children = nullptr;
        g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
        const gchar* label = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &label)) out[label] = id;
        GVariantIter iter;
        g_variant_iter_init(&iter, children);
        GVariant* child = nullptr;
        while ((child = g_variant_iter_next_value(&iter))) {
            GVariant* inner = g_variant_get_variant(child);
            walk(inner);
            g_variant_unref(inner);
            g_variant_unref(child);
        }
        g_variant_unref(properties);
        g_variant_unref(children);
    };
    walk(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
}

} // namespace pm::test

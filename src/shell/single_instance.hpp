// shell/single_instance.hpp: one running instance per data directory. The first launch listens
// on a Unix socket in the data directory; a later launch sends it its arguments and working
// directory and is told to exit.
#pragma once
#include "pm/result.hpp"
#include "shell/shell.hpp"
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pm::shell {

// "<data_dir>/pellomarix.sock".
std::filesystem::path single_instance_socket_path(const std::filesystem::path& data_dir);

// "<data_dir>/headless-shell.json", where a headless instance records its page's address.
std::filesystem::path headless_address_file(const std::filesystem::path& data_dir);

// The address of the page a running headless instance of `data_dir` serves ("http://127.0.0.1:
// <port>/?token=<token>"). None when no instance listens on the socket, and when the address file
// is older than the socket: the running instance has a window, and a crashed run left the file.
std::optional<std::string> running_instance_page(const std::filesystem::path& data_dir);

// Tells a later launch what became of it; at most once, from any thread. Dropped uncalled, the
// launch hears nothing more (HandOverOutcome::Unknown).
using HandOverReply = std::function<void(HandOverAnswer)>;

// Accepts hand-overs until destroyed; removes the socket file then. Launches that arrive before
// a handler is set wait for it (the last few), so a launch can claim before it builds anything.
class SingleInstanceListener {
public:
    virtual ~SingleInstanceListener() = default;
    // `on_second` runs on the listener's own thread, first for the launches that waited; the
    // launch has been told it handed over and waits for the reply a while.
    virtual void set_handler(std::function<void(SecondInstance, HandOverReply)> on_second) = 0;
};

struct SingleInstanceClaim {
    InstanceRole role = InstanceRole::Primary;
    std::unique_ptr<SingleInstanceListener> listener;  // set for Primary
    HandOverOutcome outcome = HandOverOutcome::Unknown;  // HandedOver: what the running one replied
    std::string page = {};                               // PageServed: the address it serves
};

// Hands `self` over to a running instance, or becomes the running instance. Only peers of the
// same user are heard. A launch that handed over waits for the running instance's reply (a few
// seconds at most). Creates the socket's folder and nothing else.
Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path& socket_path,
                                                  const SecondInstance& self);
// The same, with the listener's handler set at once.
Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path& socket_path,
                                                  const SecondInstance& self,
                                                  std::function<void(SecondInstance, HandOverReply)> on_second);

// This process's arguments (from /proc/self/cmdline) and working directory.
SecondInstance current_launch();

} // namespace pm::shell

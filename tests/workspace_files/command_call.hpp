// The workspace-file tests call commands through the shared helper.
#pragma once
#include "support/command_call.hpp"

namespace pm::workspace_files::test {
using pm::test::call_command;
using pm::test::error_of;
using pm::test::ok_dump;
} // namespace pm::workspace_files::test

// The key functions of the recording IM clients (tests/im/adapter/recording_clients.hpp): with
// them here, pm_test_support compiles the clients' members once for every test program.
#include "im/adapter/recording_clients.hpp"

namespace pm::im::test {

RecordingTelegram::~RecordingTelegram() = default;
RecordingDingtalk::~RecordingDingtalk() = default;
RecordingFeishu::~RecordingFeishu() = default;
template class RecordingBridgeOf<BridgeAdapter>;

} // namespace pm::im::test

// libFuzzer target of the Feishu frame decoder: whatever decodes must survive a round trip, and
// both reply builders must accept it.
#include "im/feishu/frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace feishu = pm::im::feishu;
    auto frame = feishu::decode_ws_frame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!frame) return 0;
    auto again = feishu::decode_ws_frame(feishu::encode_ws_frame(*frame));
    if (!again || !(*again == *frame)) std::abort();
    if (!feishu::decode_ws_frame(feishu::build_pong_frame(*frame))) std::abort();
    if (!feishu::decode_ws_frame(feishu::build_response_frame(*frame))) std::abort();
    return 0;
}

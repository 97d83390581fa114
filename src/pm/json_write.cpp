#include "pm/json_write.hpp"

#include "pm/json.hpp"

namespace pm {
namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
} // namespace

std::string to_pretty_sorted(const Json& value, int indent) { return value.dump(indent, ' ', false, kReplace); }
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string to_pretty(const OrderedJson& value, int indent) { return value.dump(indent, ' ', false, kReplace); }
std::string dump_compact(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }

} // namespace pm

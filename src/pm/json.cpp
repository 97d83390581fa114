/*
 * Compiles the JSON library's two value types, with their parser, lexer and tree builders, so that
 * other files can link to them, and converts values between the sorted and the insertion-ordered
 * type. Both public conversions share one recursive template that rebuilds the tree node by node
 * in the target type.
 */
#include "pm/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
PM_JSON_EXTERN_PARSER(, nlohmann::json)
PM_JSON_EXTERN_PARSER(, nlohmann::ordered_json)

namespace pm {
namespace {

// Uses one stack frame per nesting level, so the depth of the value bounds the stack it needs.
template <class To, class From>
To convert(const From& value) {
    using Type = nlohmann::detail::value_t;
    switch (value.type()) {
    case Type::object: {
        To out(Type::object);
        auto& members = out.template get_ref<typename To::object_t&>();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if constexpr (std::is_same_v<To, OrderedJson>)
                // The keys of a sorted object are unique: appended without the ordered map's search.
                members.OrderedJson::object_t::Container::emplace_back(it.key(), convert<To>(it.value()));
            else
                members.emplace(it.key(), convert<To>(it.value()));
        }
        return out;
    }
    case Type::array: {
        To out(Type::array);
        auto& elements = out.template get_ref<typename To::array_t&>();
        elements.reserve(value.size());
        for (const auto& element : value) elements.push_back(convert<To>(element));
        return out;
    }
    case Type::string: return To(value.template get_ref<const std::string&>());
    case Type::boolean: return To(value.template get<bool>());
    // Each number kind is read and rebuilt as itself: going through double would round integers
    // above 2^53, such as 9007199254740993.
    case Type::number_integer: return To(value.template get<typename From::number_integer_t>());
    case Type::number_unsigned: return To(value.template get<typename From::number_unsigned_t>());
    case Type::number_float: return To(value.template get<typename From::number_float_t>());
    case Type::binary: return To(value.get_binary());
    case Type::discarded: return To(Type::discarded);
    case Type::null: break;
    }
    // Reached by null, whose case leaves the switch with break.
    return To(nullptr);
}

} // namespace

OrderedJson to_ordered_json(const Json& value) { return convert<OrderedJson>(value); }
Json to_sorted_json(const OrderedJson& value) { return convert<Json>(value); }

} // namespace pm

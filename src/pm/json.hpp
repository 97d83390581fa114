// pm/json.hpp: the JSON library for .cpp files. Headers include "pm/json_fwd.hpp" (or
// <nlohmann/json_fwd.hpp>) unless they hold JSON values as members, which need the whole type.
#pragma once
#include "pm/json_fwd.hpp"
#include <nlohmann/json.hpp>

#include <string>

namespace pm {
// The same value with the other type's key order, built in one walk (no text in between): numbers
// keep their kind, strings their bytes (a dump replaces bad UTF-8 there, as from any value).
OrderedJson to_ordered_json(const Json& value);
Json to_sorted_json(const OrderedJson& value);
} // namespace pm

// Instantiated once in pm/json.cpp, so each file that uses JSON does not compile it again.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

// The parser, its lexer and the tree builders are templates of their own (parse() is a member
// template, which the class's instantiation leaves out): instantiated once too, for the inputs the
// code parses from (a std::string, a character range, a stream), as is the read-only iterator
// (the other one has members that only compile for what it is used for).
#define PM_JSON_EXTERN_PARSER(prefix, Json)                                                         \
    prefix template class nlohmann::detail::parser<Json,                                          \
        nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                   \
    prefix template class nlohmann::detail::lexer<Json,                                           \
        nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                   \
    prefix template class nlohmann::detail::parser<Json, nlohmann::detail::iterator_input_adapter<const char*>>; \
    prefix template class nlohmann::detail::lexer<Json, nlohmann::detail::iterator_input_adapter<const char*>>;  \
    prefix template class nlohmann::detail::parser<Json, nlohmann::detail::input_stream_adapter>; \
    prefix template class nlohmann::detail::lexer<Json, nlohmann::detail::input_stream_adapter>;  \
    prefix template class nlohmann::detail::json_sax_dom_parser<Json>;                            \
    prefix template class nlohmann::detail::json_sax_dom_callback_parser<Json>;                   \
    prefix template class nlohmann::detail::iter_impl<const Json>;
PM_JSON_EXTERN_PARSER(extern, nlohmann::json)
PM_JSON_EXTERN_PARSER(extern, nlohmann::ordered_json)

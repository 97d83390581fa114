// im/feishu/markdown_post.hpp: an agent's Markdown reply as the content of a Feishu rich-text post
// ({"zh_cn": {"content": [[element, ...], ...]}}): headings, lists, quotes and code blocks become
// lines of text with styles, prefixes and separator lines.
#pragma once
#include "pm/json_fwd.hpp"

#include <string_view>

namespace pm::im::feishu {

Json markdown_to_feishu_post(std::string_view markdown);

} // namespace pm::im::feishu

/*
 * Drives one table of facility calls from C++ and from a page, then judges the results by what a
 * window label is granted. The fixture files have to be written before the calls run, because rows
 * read table.txt and table.png. Placeholders in braces are filled in when the rows are built,
 * while "$name" stays until call time, when a handle saved by an earlier row takes its place.
 * Results are matched to rows by index, so neither list may be reordered or thinned out on the
 * way.
 */
#include "support/facility_table.hpp"

#include "app/app_context.hpp"
#include "app/capabilities.hpp"
#include "shell/folders.hpp"
#include "shell/facility/image.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace pm::test {

namespace fs = std::filesystem;

namespace {

// In call order: each handle is made before the rows that use it; what changes a window comes
// after the queries, and the window's close and the restart end the run.
constexpr std::string_view kRows = R"JSON([
  {"op": "app|name", "expect": "pelloMarix"},
  {"op": "app|version", "expect": "0.4.4"},
  {"op": "app|identifier", "expect": "com.pellomarix.app"},
  {"op": "app|shell_version"},
  {"op": "app|bundle_type", "expect": null},
  {"op": "app|supports_multiple_windows", "expect": true},
  {"op": "app|register_listener", "args": {"event": "reopen"}},
  {"op": "app|remove_listener", "args": {"event": "reopen"}},

  {"op": "event|listen", "args": {"event": "table:seen", "handler": 1}},
  {"op": "event|unlisten", "args": {"event": "table:seen", "eventId": 1}},
  {"op": "event|emit", "args": {"event": "table:emitted", "payload": {"from": "{label}"}}},
  {"op": "event|emit_to", "args": {"target": "main", "event": "table:to-main", "payload": "{label}"}},

  {"op": "image|new", "args": {"rgba": [255,0,0,255, 0,255,0,255, 0,0,255,255, 255,255,255,255], "width": 2, "height": 2}, "save": "img"},
  {"op": "image|from_bytes", "args": {"bytes": "{png}"}, "save": "png"},
  {"op": "image|from_path", "args": {"path": "{data}/table.png"}, "save": "file_img"},
  {"op": "image|rgba", "args": {"rid": "$img"}},
  {"op": "image|size", "args": {"rid": "$file_img"}, "expect": {"width": 2, "height": 2}},

  {"op": "menu|new", "args": {"kind": "Menu", "id": "table-menu"}, "save": "menu"},
  {"op": "menu|new", "args": {"kind": "MenuItem", "id": "table-item", "text": "Item", "accelerator": "CmdOrCtrl+Shift+K"}, "save": "item"},
  {"op": "menu|new", "args": {"kind": "Check", "id": "table-check", "text": "Check", "checked": true}, "save": "check"},
  {"op": "menu|new", "args": {"kind": "Icon", "id": "table-icon", "text": "Icon", "icon": "$img"}, "save": "icon"},
  {"op": "menu|new", "args": {"kind": "Submenu", "id": "table-sub", "text": "Sub", "items": ["$check"]}, "save": "sub"},
  {"op": "menu|append", "args": {"rid": "$menu", "items": ["$item"]}},
  {"op": "menu|prepend", "args": {"rid": "$menu", "items": ["$sub"]}},
  {"op": "menu|insert", "args": {"rid": "$menu", "items": ["$icon"], "position": 1}},
  {"op": "menu|items", "args": {"rid": "$menu"}},
  {"op": "menu|get", "args": {"rid": "$menu", "id": "table-check"}},
  {"op": "menu|remove", "args": {"rid": "$menu", "item": "$icon"}},
  {"op": "menu|append", "args": {"rid": "$menu", "items": ["$icon"]}},
  {"op": "menu|remove_at", "args": {"rid": "$menu", "position": 2}},
  {"op": "menu|text", "args": {"rid": "$item"}, "expect": "Item"},
  {"op": "menu|set_text", "args": {"rid": "$item", "text": "Renamed"}},
  {"op": "menu|is_enabled", "args": {"rid": "$item"}, "expect": true},
  {"op": "menu|set_enabled", "args": {"rid": "$item", "enabled": true}},
  {"op": "menu|set_accelerator", "args": {"rid": "$item", "accelerator": "CmdOrCtrl+Shift+L"}},
  {"op": "menu|is_checked", "args": {"rid": "$check"}, "expect": true},
  {"op": "menu|set_checked", "args": {"rid": "$check", "checked": false}},
  {"op": "menu|set_icon", "args": {"rid": "$icon", "icon": "$png"}},
  {"op": "menu|create_default", "save": "default"},
  {"op": "menu|set_as_app_menu", "args": {"rid": "$default"}},
  {"op": "menu|set_as_window_menu", "args": {"rid": "$menu"}},
  {"op": "menu|set_as_windows_menu_for_nsapp", "args": {"rid": "$sub"}},
  {"op": "menu|set_as_help_menu_for_nsapp", "args": {"rid": "$sub"}},
  {"op": "menu|popup", "args": {"rid": "$menu", "window": "main", "at": {"x": 20, "y": 20}}},

  {"op": "tray|new", "args": {"id": "table-tray-{label}", "icon": "$img", "menu": "$menu", "tooltip": "Table"}, "save": "tray"},
  {"op": "tray|get_by_id", "args": {"id": "table-tray-{label}"}},
  {"op": "tray|set_icon", "args": {"rid": "$tray", "icon": "$png"}},
  {"op": "tray|set_menu", "args": {"rid": "$tray", "menu": "$menu"}},
  {"op": "tray|set_tooltip", "args": {"rid": "$tray", "tooltip": "Table tray"}},
  {"op": "tray|set_title", "args": {"rid": "$tray", "title": "T"}},
  {"op": "tray|set_visible", "args": {"rid": "$tray", "visible": true}},
  {"op": "tray|set_temp_dir_path", "args": {"rid": "$tray", "path": "{data}"}},
  {"op": "tray|set_icon_as_template", "args": {"rid": "$tray", "asTemplate": false}},
  {"op": "tray|set_icon_with_as_template", "args": {"rid": "$tray", "icon": "$img", "asTemplate": false}},
  {"op": "tray|set_show_menu_on_left_click", "args": {"rid": "$tray", "onLeft": false}},
  {"op": "tray|remove_by_id", "args": {"id": "table-tray-{label}"}},

  {"op": "resources|close", "args": {"rid": "$file_img"}},

  {"op": "webview|get_all_webviews"},
  {"op": "webview|webview_position"},
  {"op": "webview|webview_size"},
  {"op": "webview|internal_toggle_devtools"},
  {"op": "webview|internal_toggle_devtools"},

  {"op": "window|get_all_windows"},
  {"op": "window|scale_factor"},
  {"op": "window|inner_position"},
  {"op": "window|outer_position"},
  {"op": "window|inner_size"},
  {"op": "window|outer_size"},
  {"op": "window|title"},
  {"op": "window|theme"},
  {"op": "window|is_fullscreen"},
  {"op": "window|is_minimized"},
  {"op": "window|is_maximized"},
  {"op": "window|is_focused"},
  {"op": "window|is_decorated"},
  {"op": "window|is_resizable"},
  {"op": "window|is_maximizable"},
  {"op": "window|is_minimizable"},
  {"op": "window|is_closable"},
  {"op": "window|is_visible"},
  {"op": "window|is_enabled"},
  {"op": "window|is_always_on_top"},
  {"op": "window|current_monitor"},
  {"op": "window|primary_monitor"},
  {"op": "window|monitor_from_point", "args": {"x": 10, "y": 10}},
  {"op": "window|available_monitors"},
  {"op": "window|cursor_position"},
  {"op": "window|activity_name", "expect": null},
  {"op": "window|scene_identifier", "expect": null},
  {"op": "window|internal_toggle_maximize"},
  {"op": "window|internal_toggle_maximize"},

  {"op": "window|set_background_color", "args": {"color": [30, 30, 30, 255]}},
  {"op": "window|minimize"},
  {"op": "window|unminimize"},
  {"op": "window|maximize"},
  {"op": "window|unmaximize"},
  {"op": "window|hide"},
  {"op": "window|show"},
  {"op": "window|set_focus"},
  {"op": "window|start_dragging"},

  {"op": "dialog|message", "args": {"title": "Table", "message": "A row of the table"}},
  {"op": "dialog|open", "args": {"title": "Pick"}},
  {"op": "dialog|save", "args": {"title": "Save"}},

  {"op": "global-shortcut|register", "args": {"shortcut": "CommandOrControl+Shift+F9"}},
  {"op": "global-shortcut|is_registered", "args": {"shortcut": "CommandOrControl+Shift+F9"}, "expect": true},
  {"op": "global-shortcut|unregister", "args": {"shortcut": "CommandOrControl+Shift+F9"}},
  {"op": "notification|is_permission_granted"},
  {"op": "shell|open", "args": {"path": "http://127.0.0.1:1/table"}},
  {"op": "autostart|enable"},
  {"op": "autostart|is_enabled", "expect": true},
  {"op": "autostart|disable"},
  {"op": "updater|check", "mayFail": true},

  {"op": "fs|exists", "args": {"path": "{data}/table.txt"}, "expect": true},
  {"op": "fs|read_text_file", "args": {"path": "{data}/table.txt"}, "expect": "table text\n"},
  {"op": "fs|read_file", "args": {"path": "{data}/table.txt"}},

  {"op": "path|resolve_directory", "args": {"directory": "AppData", "path": "table"}},
  {"op": "path|resolve", "args": {"paths": ["/a", "b"]}},
  {"op": "path|normalize", "args": {"path": "/a/./b/../c"}},
  {"op": "path|join", "args": {"paths": ["a", "b"]}},
  {"op": "path|dirname", "args": {"path": "/a/b"}},
  {"op": "path|extname", "args": {"path": "a.txt"}},
  {"op": "path|basename", "args": {"path": "/a/b.txt"}},
  {"op": "path|is_absolute", "args": {"path": "/a"}},
  {"op": "fs|open", "args": {"path": "{data}/table.txt", "options": {"read": true, "write": true}}, "save": "fd"},
  {"op": "fs|read", "args": {"rid": "$fd", "len": 4}},
  {"op": "fs|seek", "args": {"rid": "$fd", "offset": 0, "whence": 0}},
  {"op": "fs|write", "args": {"rid": "$fd", "data": [116]}},
  {"op": "fs|ftruncate", "args": {"rid": "$fd", "len": 11}},
  {"op": "fs|fstat", "args": {"rid": "$fd"}},
  {"op": "fs|read_text_file_lines", "args": {"path": "{data}/table.txt"}, "save": "lines"},
  {"op": "fs|read_text_file_lines_next", "args": {"rid": "$lines"}},
  {"op": "fs|write_file", "args": {"path": "{data}/table-bytes.bin", "data": [1, 2, 3]}},
  {"op": "fs|write_text_file", "args": {"path": "{data}/table-text.txt", "data": "written"}},
  {"op": "fs|create", "args": {"path": "{data}/table-created.txt"}},
  {"op": "fs|read_dir", "args": {"path": "{data}"}},
  {"op": "fs|mkdir", "args": {"path": "{data}/table-dir-{label}"}},
  {"op": "fs|copy_file", "args": {"fromPath": "{data}/table.txt", "toPath": "{data}/table-copy.txt"}},
  {"op": "fs|rename", "args": {"oldPath": "{data}/table-copy.txt", "newPath": "{data}/table-moved.txt"}},
  {"op": "fs|truncate", "args": {"path": "{data}/table-moved.txt", "len": 2}},
  {"op": "fs|stat", "args": {"path": "{data}/table.txt"}},
  {"op": "fs|lstat", "args": {"path": "{data}/table.txt"}},
  {"op": "fs|remove", "args": {"path": "{data}/table-moved.txt"}},
  {"op": "fs|watch", "args": {"paths": ["{data}"], "options": {"recursive": false}}, "save": "watch"},
  {"op": "fs|unwatch", "args": {"rid": "$watch"}},
  {"op": "updater|download", "mayFail": true},
  {"op": "updater|install", "mayFail": true},
  {"op": "updater|download_and_install", "mayFail": true},

  {"op": "window|close", "args": {"label": "fb-companion"}},
  {"op": "process|restart", "last": true}
])JSON";

// Searching resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again and the loop ends. For example "{data}/table.txt" with "/tmp/x" for "{data}"
// gives "/tmp/x/table.txt", and the next search starts at index 6. The pattern must not be empty,
// since it would match at every position.
std::string replaced(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Encodes the same 2x2 picture as the "image|new" row: red, green, blue and white, four bytes a
// pixel. The explicit length 16 is needed because the zero bytes would otherwise end the string
// after its first byte.
Json png_array() {
    auto image = shell::facility::image_from_rgba(std::string("\xff\x00\x00\xff\x00\xff\x00\xff\x00\x00\xff\xff\xff\xff\xff\xff", 16), 2, 2);
    auto png = shell::facility::encode_png(*image);
    Json bytes = Json::array();
    // Going through unsigned char keeps the numbers in 0 to 255. The first byte of a PNG, 0x89,
    // becomes 137; as a signed char it would be -119.
    for (unsigned char c : *png) bytes.push_back(c);
    return bytes;
}

// Rewrites the value in place, down through nested arrays and objects. Only values are visited, so
// object keys stay as written, and "$name" strings pass through unchanged. With data "/tmp/x" and
// label "main", "{data}/table-dir-{label}" becomes "/tmp/x/table-dir-main".
void fill_in(Json& value, const std::string& data, const std::string& label, const Json& png) {
    if (value.is_string()) {
        auto text = value.get<std::string>();
        // The marker has to be the whole string, because an array of bytes takes its place and
        // cannot be spliced into text.
        if (text == "{png}") value = png;
        else value = replaced(replaced(text, "{data}", data), "{label}", label);
    } else if (value.is_structured()) {
        for (auto& inner : value) fill_in(inner, data, label, png);
    }
}

// Asks the application's own access check, so the expected refusals follow the capability table
// and need no second list here.
bool granted(const app::CapabilityTable& table, const std::string& op, const std::string& label) {
    app::CallSite site{label, label, true, ""};
    return bool(app::check_operation_access(table, std::string(app::kFacilityPrefix) + op, site));
}

} // namespace

Json facility_table_rows(const fs::path& data_dir, const std::string& label) {
    // In a row, "save" names the handle to keep, "expect" is the exact result, "mayFail" accepts
    // an error of the operation itself, and "last" marks the call that may end the program.
    auto rows = Json::parse(kRows);
    auto png = png_array();
    for (auto& row : rows) {
        // Callers can then read "args" from any row without testing for it. Only the arguments are
        // filled in: a placeholder inside "expect" would be compared literally.
        if (!row.contains("args")) row["args"] = Json::object();
        fill_in(row["args"], data_dir.string(), label, png);
    }
    return rows;
}

void write_facility_table_files(const fs::path& data_dir) {
    fs::create_directories(data_dir);
    // Eleven bytes, which the later rows rely on: one writes 116, the letter t, at offset 0 and
    // another truncates to length 11, so the text is still the same afterwards. Binary mode keeps
    // the newline a single byte.
    std::ofstream(data_dir / "table.txt", std::ios::binary) << "table text\n";
    auto png = png_array();
    std::string bytes;
    // Undoes the widening in png_array: 137 goes back to the byte 0x89.
    for (auto& b : png) bytes.push_back(static_cast<char>(b.get<int>()));
    std::ofstream(data_dir / "table.png", std::ios::binary) << bytes;
}

// Does in C++ what resolve does in the page script. With saved {"img": 7}, {"rid": "$img"} becomes
// {"rid": 7}, and names inside nested arrays such as "items" are found as well. The saved value is
// inserted as it is and not resolved again.
Json resolve_saved(const Json& args, const Json& saved) {
    if (args.is_string()) {
        auto text = args.get<std::string>();
        // A lone "$" is ordinary text, and an unknown name stays as its string. The contains test
        // has to come before the lookup, because indexing a const object with a missing key is
        // undefined.
        if (text.size() > 1 && text[0] == '$' && saved.contains(text.substr(1))) return saved[text.substr(1)];
        return args;
    }
    if (!args.is_structured()) return args;
    // Working on a copy leaves the placeholders in the row, so the same rows can be run again with
    // other handles.
    Json out = args;
    for (auto it = out.begin(); it != out.end(); ++it) *it = resolve_saved(*it, saved);
    return out;
}

void check_facility_table(const Json& rows, const Json& results, const std::string& label) {
    shell::FolderEnvironment env;
    // The home folder only serves to build the table; the checks below ask about an operation and
    // a label.
    env.home = "/nonexistent-home";
    auto table = app::build_capability_table(shell::well_known_folders(env, app::kIdentifier));
    // Every operation a window can be granted has a row.
    std::set<std::string> listed, known;
    // Sets, because some operations have two rows, such as the toggles that are called twice. The
    // comparison works in both directions: a row whose operation is in neither list fails too.
    for (const auto& row : rows) listed.insert(row["op"].get<std::string>());
    for (const auto* ops : {&app::base_operations(), &app::full_only_operations()})
        for (auto op : *ops) known.insert(std::string(op));
    EXPECT_EQ(listed, known);

    // Stops the function here, since the loop indexes results by number.
    ASSERT_TRUE(results.is_array());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        auto op = row["op"].get<std::string>();
        SCOPED_TRACE(label + " row " + std::to_string(i) + " " + op);
        bool last = row.value("last", false);
        // A missing result is accepted only for the last row, and only when the label is granted
        // it, because the call may end the program before it answers. A refused restart ends
        // nothing, so its refusal has to be in the results. The size is tested first to keep the
        // index in range.
        if (i >= results.size() || results[i].is_null()) {
            EXPECT_TRUE(last && granted(table, op, label)) << "no result";
            continue;
        }
        const auto& result = results[i];
        bool ok = result.value("ok", false);
        // An error that is not a string counts as empty text here; "ok" still tells that the call
        // failed.
        auto error = result.contains("error") && result["error"].is_string() ? result["error"].get<std::string>() : "";
        // A refused call has to fail with exactly this text, for example "Command plugin:fs|read
        // not allowed by ACL". The continue skips "mayFail" and "expect", so a row that may fail
        // is still held to the refusal.
        if (!granted(table, op, label)) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, "Command plugin:" + op + " not allowed by ACL");
            continue;
        }
        // These two hold for "mayFail" rows as well: the operation may fail, but not because it is
        // unregistered or refused.
        EXPECT_NE(error, "Command plugin:" + op + " not found");
        EXPECT_NE(error, "Command plugin:" + op + " not allowed by ACL");
        if (!row.value("mayFail", false)) EXPECT_TRUE(ok) << result.dump();
        // Testing for the key rather than its value lets "expect": null demand a null result, as
        // "app|bundle_type" does. The script turns undefined into null, so a call without a value
        // matches it.
        if (ok && row.contains("expect")) EXPECT_EQ(result["result"], row["expect"]);
    }
}

// Calls run one at a time because later rows need handles saved by earlier ones. A numeric result
// is saved as it is, an object by its "rid"; a failed row saves nothing, so "$img" would then be
// sent as plain text. Errors are caught for each row and become results, which keeps the indexes
// aligned. Byte arrays are reduced to their length, so three bytes are reported as {bytes: 3}.
// With a "last" row, report is called twice, and the second list holds only that row's result, to
// be appended to the first.
std::string facility_table_script() {
    return R"JS(
window.__PM_TABLE__ = async function (rows, report) {
  var saved = {}, results = [];
  function resolve(value) {
    if (typeof value === 'string' && value.length > 1 && value[0] === '$' && value.slice(1) in saved) return saved[value.slice(1)];
    if (Array.isArray(value)) return value.map(resolve);
    if (value && typeof value === 'object') {
      var out = {};
      Object.keys(value).forEach(function (k) { out[k] = resolve(value[k]); });
      return out;
    }
    return value;
  }
  async function run(row) {
    try {
      var result = await __PM__.invoke('plugin:' + row.op, resolve(row.args));
      if (result instanceof Uint8Array) result = { bytes: result.length };
      if (row.save && typeof result === 'number') saved[row.save] = result;
      else if (row.save && result && typeof result === 'object' && 'rid' in result) saved[row.save] = result.rid;
      return { ok: true, result: result === undefined ? null : result };
    } catch (e) {
      return { ok: false, error: e };
    }
  }
  var last = rows.length && rows[rows.length - 1].last ? rows[rows.length - 1] : null;
  for (var i = 0; i < rows.length - (last ? 1 : 0); i++) results.push(await run(rows[i]));
  // The last row may end the program: the results so far are reported before it is sent.
  report(results, false);
  if (last) report([await run(last)], true);
};
)JS";
}

} // namespace pm::test

/*
 * Checks the path functions as pure text work: inputs and expected outputs are literals, and no
 * file is created or looked up. Functions of one path run through a table of named operations,
 * while join and resolve take lists of segments and are checked directly. Resolve is handed its
 * working directory as an argument, so its results do not depend on where the test runs. A NUL
 * anywhere in the input must make the call fail.
 */
#include "shell/facility/path.hpp"

#include <gtest/gtest.h>

namespace facility = pm::shell::facility;

namespace {

using Op = std::function<pm::Result<std::string>(std::string_view)>;

// The input is a view with its own length because some cases hold a NUL, at which a plain C string
// would end.
struct PathCase {
    const char* op;
    std::string_view input;
    const char* expected;  // null: refused
};

TEST(PathOperations, FollowPosixPathTexts) {
    // Brings the functions to one signature. The suffix form of basename gets its own name, and
    // the yes or no of is_absolute becomes text, so one loop can compare them all.
    const std::map<std::string, Op> ops = {
        {"normalize", [](std::string_view p) { return facility::path_normalize(p); }},
        {"dirname", [](std::string_view p) { return facility::path_dirname(p); }},
        {"extname", [](std::string_view p) { return facility::path_extname(p); }},
        {"basename", [](std::string_view p) { return facility::path_basename(p, std::nullopt); }},
        {"basename .html", [](std::string_view p) { return facility::path_basename(p, ".html"); }},
        {"is_absolute", [](std::string_view p) -> pm::Result<std::string> {
             auto a = facility::path_is_absolute(p);
             if (!a) return pm::error(a.error());
             return std::string(*a ? "yes" : "no");
         }},
    };
    // In the first case the double slash collapses, "./" drops out, "c/.." cancels and the
    // trailing slash stays. A ".." that climbs above a relative start is kept, while one above the
    // root disappears. A leading dot starts a name, not an extension, so .bashrc has none and
    // /a/.html is not stripped to nothing.
    const PathCase cases[] = {
        {"normalize", "/a//b/./c/../d/", "/a/b/d/"},
        {"normalize", "a/../../b", "../b"},
        {"normalize", "/../x", "/x"},
        {"normalize", "", "."},
        {"normalize", "./", "./"},
        {"dirname", "/a/b/c", "/a/b"},
        {"dirname", "/a/b/", "/a"},
        {"dirname", "/a", "/"},
        {"dirname", "a", "."},
        {"dirname", "/", "/"},
        {"extname", "index.html", ".html"},
        {"extname", "a.tar.gz", ".gz"},
        {"extname", ".bashrc", ""},
        {"extname", "file.", "."},
        {"extname", "dir.d/file", ""},
        {"extname", "..", ""},
        {"basename", "/a/b.html", "b.html"},
        {"basename", "/a/b/", "b"},
        {"basename", "/", ""},
        {"basename .html", "/a/b.html", "b"},
        {"basename .html", "/a/.html", ".html"},
        {"is_absolute", "/x", "yes"},
        {"is_absolute", "x/y", "no"},
        {"is_absolute", "", "no"},
        {"normalize", std::string_view("/a\0b", 4), nullptr},
        {"dirname", std::string_view("/a\0/b", 5), nullptr},
        {"basename", std::string_view("\0", 1), nullptr},
        {"is_absolute", std::string_view("/\0", 2), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::string(c.input));
        auto got = ops.at(c.op)(c.input);
        if (!c.expected) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "path holds a NUL character");
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(PathOperations, JoinAndResolveTakeSegments) {
    using Parts = std::vector<std::string>;
    // Glued together this is /a/b/../c/d/, where "b/.." cancels; the empty segment adds nothing.
    EXPECT_EQ(facility::path_join(Parts{"/a", "b", "../c", "", "d/"}).value(), "/a/c/d/");
    EXPECT_EQ(facility::path_join(Parts{}).value(), ".");
    EXPECT_EQ(facility::path_join(Parts{"a", "/b"}).value(), "a/b");
    // An absolute segment restarts the result, so /a and b are dropped. In join, just above, "/b"
    // is only appended.
    EXPECT_EQ(facility::path_resolve(Parts{"/a", "b", "/c", "d"}, "/cwd").value(), "/c/d");
    // Becomes /cwd/sub/x/../y/, and unlike join, resolve drops the trailing slash.
    EXPECT_EQ(facility::path_resolve(Parts{"x", "../y/"}, "/cwd/sub").value(), "/cwd/sub/y");
    EXPECT_EQ(facility::path_resolve(Parts{}, "/cwd").value(), "/cwd");
    EXPECT_EQ(facility::path_resolve(Parts{"/.."}, "/cwd").value(), "/");
    EXPECT_FALSE(facility::path_join(Parts{"a", std::string("b\0c", 3)}));
    // The later /abs would make this segment irrelevant, yet its NUL is still refused: segments
    // are checked even when they do not count.
    EXPECT_FALSE(facility::path_resolve(Parts{std::string("\0", 1), "/abs"}, "/cwd"));
    EXPECT_FALSE(facility::path_resolve(Parts{"/abs", std::string("x\0", 2)}, "/cwd"));
}

} // namespace

// The terminal form of bookmarks: tag labels, the two lines, local-time dates
// and escaped control characters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/bookmark_commands.hpp"

using namespace tarnwick;

namespace {

BookmarkRecord record(std::int32_t id, std::string title, std::string url, std::optional<std::string> tags) {
    BookmarkRecord r;
    r.id = id;
    r.title = std::move(title);
    r.url = std::move(url);
    r.tags = std::move(tags);
    // 2026-03-01 08:05:09.5 UTC
    r.created_at = Timestamp(std::chrono::microseconds(1772352309500000LL));
    return r;
}

class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(TagLabels, SplitTrimAndDrop) {
    using V = std::vector<std::string>;
    EXPECT_EQ(format_tags("a, b", false), (V{"[a]", "[b]"}));
    EXPECT_EQ(format_tags("a,b", false), (V{"[a,b]"}));
    EXPECT_EQ(format_tags(", ", false), V{});
    EXPECT_EQ(format_tags("", false), V{});
    EXPECT_EQ(format_tags(" x ,  y , , z", false), (V{"[x]", "[y]", "[z]"}));
    EXPECT_EQ(format_tags("x ,y,  z", false), (V{"[x ,y]", "[z]"}));
    EXPECT_EQ(format_tags("\xc2\xa0rust\xe3\x80\x80, ", false), (V{"[rust]"}));  // Unicode white space trimmed
    EXPECT_EQ(format_tags("<b>&\"q\"", false), (V{"[<b>&\"q\"]"}));
    EXPECT_EQ(format_tags("a\x1b[31m, b", false), (V{"[a\\u{1b}[31m]", "[b]"}));
    EXPECT_EQ(format_tags("a, b", true), (V{"\x1b[33m[a]\x1b[0m", "\x1b[33m[b]\x1b[0m"}));
}

TEST(BookmarkLines, PlainAndColoured) {
    LocalZone utc("UTC");
    auto r = record(7, "Rust <b>\"book\"</b>", "https://doc.rust-lang.org/book/", std::string("rust, docs"));
    EXPECT_EQ(format_bookmark(r, false),
              "#7  Rust <b>\"book\"</b>  https://doc.rust-lang.org/book/\n"
              "     2026-03-01 08:05:09  [rust] [docs]\n");
    EXPECT_EQ(format_bookmark(r, true),
              "\x1b[1;36m#7\x1b[0m  \x1b[1mRust <b>\"book\"</b>\x1b[0m  \x1b[2mhttps://doc.rust-lang.org/book/\x1b[0m\n"
              "     \x1b[2m2026-03-01 08:05:09\x1b[0m  \x1b[33m[rust]\x1b[0m \x1b[33m[docs]\x1b[0m\n");
    // No tags, empty tags, or tags without a label: the date alone.
    for (std::optional<std::string> tags :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(", ")}) {
        auto t = record(1, "T", "u", tags);
        EXPECT_EQ(format_bookmark(t, false), "#1  T  u\n     2026-03-01 08:05:09\n");
    }
}

TEST(BookmarkLines, LocalTimeZone) {
    LocalZone tokyo("Asia/Tokyo");
    EXPECT_EQ(format_bookmark(record(1, "T", "u", {}), false), "#1  T  u\n     2026-03-01 17:05:09\n");
    LocalZone ny("America/New_York");
    EXPECT_EQ(format_bookmark(record(-3, "T", "u", {}), false), "#-3  T  u\n     2026-03-01 03:05:09\n");
}

TEST(BookmarkLines, HostileTextIsEscaped) {
    LocalZone utc("UTC");
    auto r = record(2, "evil\x1b[2J\r\ntitle\x7f\xc2\x9b", "http://x/\x07", std::string("t\x08"));
    std::string s = format_bookmark(r, false);
    EXPECT_EQ(
        s, "#2  evil\\u{1b}[2J\\u{d}\\u{a}title\\u{7f}\\u{9b}  http://x/\\u{7}\n     2026-03-01 08:05:09  [t\\u{8}]\n");
    // A tab would pass for the two spaces between fields; ordinary UTF-8 stays.
    EXPECT_EQ(format_bookmark(record(3, "a\tb caf\xc3\xa9", "u\t", std::string("x\ty")), false),
              "#3  a\\u{9}b caf\xc3\xa9  u\\u{9}\n     2026-03-01 08:05:09  [x\\u{9}y]\n");
}

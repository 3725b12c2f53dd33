/*
 * Tests the self-update helpers: version strings parsed into three numbers, release titles taken
 * from a feed and the newest chosen, a release URL built from a base, version and asset name, a
 * downloaded file's ELF header compared against a reference header, and SHA-256 digests computed
 * whole and in pieces.
 */
#include <gtest/gtest.h>

#include "app/self_update.hpp"
#include "app/sha256.hpp"

using namespace tarnwick;

TEST(ParseVersion, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };  // out: "a.b.c" or the error
    const Case cases[] = {
        {"0.7.1", "0.7.1"},
        {"v1.2.3", "1.2.3"},
        {"v1.02.3", "1.2.3"},
        {"+1.+2.+3", "1.2.3"},
        {"1.2", "invalid version: 1.2"},
        {"v", "invalid version: "},
        {"", "invalid version: "},
        {"1.x.3", "invalid minor in 1.x.3"},
        {"x.1.3", "invalid major in x.1.3"},
        {"1.2.3.4", "invalid patch in 1.2.3.4"},
        {"1.2.-3", "invalid patch in 1.2.-3"},
        {"1.2.4294967296", "invalid patch in 1.2.4294967296"},
        {"1.2.4294967295", "1.2.4294967295"},
        {" 1.2.3", "invalid major in  1.2.3"},
        {"vv1.2.3", "invalid major in v1.2.3"},
        {"1..3", "invalid minor in 1..3"},
    };
    for (const auto& c : cases) {
        auto r = parse_version(c.in);
        std::string got = r ? r->to_string() : r.error();
        EXPECT_EQ(got, c.out) << "input: " << c.in;
    }
}

TEST(ReleaseFeed, TitlesSkipFeedTitleAndAttributes) {
    const char* feed =
        "<feed><title>Releases</title>"
        "<entry><title>v0.6.0</title></entry>"
        "<entry><title type=\"text\">v9.9.9</title></entry>"  // attributes: not an exact <title>
        "<entry><title>v0.9.0</title></entry>"
        "<entry><title>0.8.5</title></entry>"
        "<entry><title> 1.0.0</title></entry>";
    auto titles = self_update::release_titles(feed);
    // The title search is not bounded by the entry: the second entry takes the next "<title>".
    ASSERT_EQ(titles.size(), 4u);
    EXPECT_EQ(titles[0], "v0.6.0");
    EXPECT_EQ(titles[1], "v0.9.0");
    // latest_release skips titles that do not parse, such as " 1.0.0" with its leading space, and
    // returns the highest version with its title as written, "v" included.
    auto latest = self_update::latest_release(titles);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->second, "v0.9.0");
}

// Of equal versions the later title wins, so "1.0.0" beats the earlier "v1.0.0"; a list with no
// parsable title gives none, and text with no complete title element gives no titles.
TEST(ReleaseFeed, LatestPrefersLaterOfEqualAndNoneWhenNothingParses) {
    auto a = self_update::latest_release({"v1.0.0", "1.0.0", "v0.5.0"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->second, "1.0.0");
    EXPECT_FALSE(self_update::latest_release({"Release 1.0", "nightly"}));
    EXPECT_TRUE(self_update::release_titles("<html>404</html>").empty());
    EXPECT_TRUE(self_update::release_titles("<entry><title>unterminated").empty());
}

// The expected text puts the dotted version both in the directory after the base and in the file
// name; the base ends in "/", so nothing is inserted between them.
TEST(ReleaseUrl, BuiltFromBaseVersionAndAsset) {
    std::string url = release_binary_url(Version{1, 2, 3}, self_update::asset_name("aarch64-unknown-linux-gnu"));
    EXPECT_EQ(url, self_update::release_base_url() + "1.2.3/dist/tarnwick-1.2.3-aarch64-unknown-linux-gnu-release");
    EXPECT_EQ(self_update::release_base_url().back(), '/');
}

// own is a minimal header: the magic, class at byte 4, byte order at byte 5 and machine at byte
// 18. A file too short or without the magic fails, the latter with the message shown, and one that
// differs from own in class or machine fails too.
TEST(ElfCheck, MagicClassAndMachine) {
    std::string own(64, '\0');
    own.replace(0, 4,
                "\x7f"
                "ELF");
    own[4] = 2;      // 64-bit
    own[5] = 1;      // little endian
    own[18] = 0x3e;  // x86-64
    EXPECT_FALSE(self_update::check_elf("abc", own));
    EXPECT_EQ(self_update::check_elf("<html>not found</html>", own).error(),
              "Downloaded file is not a valid ELF binary");
    EXPECT_TRUE(self_update::check_elf(own, own));
    std::string arm = own;
    arm[18] = static_cast<char>(0xb7);
    EXPECT_FALSE(self_update::check_elf(arm, own));
    std::string elf32 = own;
    elf32[4] = 1;
    EXPECT_FALSE(self_update::check_elf(elf32, own));
}

// Padding adds at least 9 bytes, a 0x80 marker and an 8-byte length, so 55 bytes is the most one
// 64-byte block holds; 56 needs a second block, and 119 and 120 repeat that edge for two blocks.
TEST(Sha256, KnownDigests) {
    // FIPS 180-4 examples, and lengths around the padding boundaries.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    const std::pair<std::size_t, const char*> lengths[] = {
        {55, "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {56, "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {63, "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
        {64, "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {65, "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
        {119, "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
        {120, "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
    };
    for (const auto& [n, hex] : lengths) EXPECT_EQ(sha256_hex(std::string(n, 'x')), hex) << n;
}

// A digest fed piece by piece, in pieces of every size around the block size,
// equals the one of the whole.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7 + i / 13));
    const std::string whole = sha256_hex(data);
    // Piece sizes fall below, at and above the 64-byte block; with 999 the last piece is one byte,
    // as substr clamps at the end.
    for (std::size_t piece : {1, 3, 55, 63, 64, 65, 127, 999}) {
        Sha256 h;
        for (std::size_t at = 0; at < data.size(); at += piece) h.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(h.hex(), whole) << piece;
    }
    // A hasher with no update gives the digest of empty input.
    Sha256 empty;
    EXPECT_EQ(empty.hex(), sha256_hex(""));
}

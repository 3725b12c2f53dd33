// Page bodies decoded as browsers decode them: the encoding's sources in their
// order, the web's labels, ICU's converters, and bodies that are not text.
#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"
#include "fetch/charset.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;

TEST(Charset, EncodingChoice) {
    struct Case {
        const char* name;
        std::string content_type, body, encoding;
    };
    const Case cases[] = {
        {"nothing declared", "text/html", "<p>x", "UTF-8"},
        {"header charset", "text/html; charset=windows-1252", "<p>x", "windows-1252"},
        {"quoted header charset, other parameters", "text/html; q=1; Charset=\"Shift_JIS\"", "x", "Shift_JIS"},
        {"latin1 names windows-1252", "text/html;charset=latin1", "x", "windows-1252"},
        {"ascii names windows-1252", "text/html; charset=us-ascii", "x", "windows-1252"},
        {"gb2312 names GBK", "text/html; charset=GB2312", "x", "GBK"},
        {"unknown header label falls to meta", "text/html; charset=bogus", "<meta charset=koi8-r>", "KOI8-R"},
        {"BOM beats header", "text/html; charset=windows-1252", "\xEF\xBB\xBFx", "UTF-8"},
        {"UTF-16LE BOM", "text/html", "\xFF\xFEx\0"s, "UTF-16LE"},
        {"UTF-16BE BOM", "text/html; charset=utf-8", "\xFE\xFF\0x"s, "UTF-16BE"},
        {"header beats meta", "text/html; charset=euc-kr", "<meta charset=windows-1251>", "EUC-KR"},
        {"meta charset", "text/html", "<!doctype html><html><head><meta charset=\"ISO-8859-2\">", "ISO-8859-2"},
        {"meta http-equiv", "text/html",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1256\">", "windows-1256"},
        {"meta content without http-equiv is not read", "text/html", "<meta content=\"text/html; charset=koi8-r\">",
         "UTF-8"},
        {"meta attributes unquoted, other order", "text/html",
         "<META CONTENT='text/html;charset=big5' HTTP-EQUIV=content-type>", "Big5"},
        {"meta in a comment is not read", "text/html", "<!-- <meta charset=koi8-r> --><p>", "UTF-8"},
        {"meta inside another tag's attribute is not read", "text/html", "<div title='<meta charset=koi8-r>'>",
         "UTF-8"},
        {"meta past 1024 bytes is not read", "text/html", std::string(1030, ' ') + "<meta charset=koi8-r>", "UTF-8"},
        {"meta naming UTF-16 reads UTF-8", "text/html", "<meta charset=utf-16>", "UTF-8"},
        {"meta naming x-user-defined reads windows-1252", "text/html", "<meta charset=x-user-defined>", "windows-1252"},
        {"plain text has no meta", "text/plain", "<meta charset=koi8-r>", "UTF-8"},
    };
    // The case name streamed after EXPECT_EQ labels any failure, so a wrong row reports which case
    // it was while the loop goes on with the rest.
    for (const Case& c : cases) EXPECT_EQ(sniff_encoding(c.content_type, c.body), c.encoding) << c.name;
}

// Each case runs a body through decode_page_text and compares the UTF-8 text it returns. The
// encoding is chosen as in EncodingChoice, so the meta and BOM cases test choosing the encoding
// and converting with it together.
TEST(Charset, Decoding) {
    struct Case {
        const char* name;
        std::string content_type, body, text;
    };
    // A byte order mark picks the decoder and is dropped from the text, while a meta tag stays in
    // the text as ordinary markup. The "s" suffix makes std::string literals, so the NUL bytes
    // inside the UTF-16 bodies are kept rather than ending the string.
    const Case cases[] = {
        {"windows-1252 by header", "text/html; charset=windows-1252", "caf\xE9 \x80 \x93x\x94",
         "caf\u00E9 \u20AC \u201Cx\u201D"},
        {"iso-8859-1 decodes as windows-1252", "text/html; charset=iso-8859-1", "\x80", "\u20AC"},
        {"windows-1252 by meta", "text/html", "<meta charset=\"windows-1252\"><p>caf\xE9</p>",
         "<meta charset=\"windows-1252\"><p>caf\u00E9</p>"},
        {"GBK through the GB18030 decoder", "text/html; charset=gbk", "\xC4\xE3\xBA\xC3", "\u4F60\u597D"},
        {"gb2312 label", "text/html; charset=gb2312", "\xD6\xD0\xCE\xC4", "\u4E2D\u6587"},
        {"Shift_JIS", "text/html; charset=shift_jis", "\x93\xFA\x96\x7B", "\u65E5\u672C"},
        {"EUC-KR", "text/html; charset=euc-kr", "\xC7\xD1\xB1\xDB", "\uD55C\uAE00"},
        {"EUC-JP", "text/html; charset=euc-jp", "\xC6\xFC\xCB\xDC", "\u65E5\u672C"},
        {"Big5", "text/html; charset=big5", "\xA4\xA4\xA4\xE5", "\u4E2D\u6587"},
        {"KOI8-R", "text/html; charset=koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "\u041F\u0440\u0438\u0432\u0435\u0442"},
        {"windows-1251", "text/html; charset=cp1251", "\xCF\xF0\xE8", "\u041F\u0440\u0438"},
        {"UTF-16LE with BOM, BOM dropped", "text/html", "\xFF\xFEG\0r\0\xFC\0\xDF\0"s, "Gr\u00FC\u00DF"},
        {"UTF-16BE with BOM", "text/html", "\xFE\xFF\0K\0\xF6\0l\0n"s, "K\u00F6ln"},
        {"UTF-16LE by header, no BOM", "text/html; charset=utf-16le", "a\0\x3D\xD8\x00\xDE"s, "a\U0001F600"},
        {"UTF-8 BOM dropped", "text/html", "\xEF\xBB\xBF<p>\xC3\xA9", "<p>\u00E9"},
        {"a few bad UTF-8 bytes become U+FFFD", "text/html", "<p>abcdefghijklmnopqrstuvwxyz \xFF</p>",
         "<p>abcdefghijklmnopqrstuvwxyz \uFFFD</p>"},
        {"x-user-defined", "text/html; charset=x-user-defined", "a\x80", "a\uF780"},
        {"ISO-8859-16", "text/html; charset=iso-8859-16", "\xAA\xE9\xFE", "\u0218\u00E9\u021B"},
        {"x-user-defined, the ends of its upper half", "text/html; charset=x-user-defined", "\x7F\x80\xFF",
         "\x7F\uF780\uF7FF"},
        {"ISO-8859-16, the ends of its upper half", "text/html; charset=iso-8859-16", "\x80\xA4\xFF",
         "\u0080\u20AC\u00FF"},
    };
    for (const Case& c : cases) {
        auto r = decode_page_text(c.content_type, c.body);
        // ASSERT_TRUE leaves the whole test at the first failing case, so *r below is never read
        // from a result that holds an error; the error message is printed beside the case name.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        EXPECT_EQ(*r, c.text) << c.name;
        // Every decoded text must be valid UTF-8, and that includes the case where a bad input
        // byte is replaced by U+FFFD.
        EXPECT_TRUE(is_valid_utf8(*r)) << c.name;
    }
}

// Each case gives a body that decode_page_text must refuse, and the exact message it must give.
// The refusals are NUL bytes in a body read as UTF-8 or as a single-byte encoding, bytes that
// mostly fail to decode in the chosen encoding, and the replacement encoding.
TEST(Charset, BodiesThatAreNotText) {
    struct Case {
        const char* name;
        std::string content_type, body, error;
    };
    // The "s" suffix keeps this literal's NUL bytes in the string, and those NUL bytes are what
    // the first two cases are refused for.
    const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0\0\0\x01\0\x08\x06\0\0\0\x1f\x15\xc4\x89"s;
    std::string noise;
    // Every byte lies in 0x80..0xFF, so none is ASCII. Because 37 is odd, (i * 37) % 128 runs
    // through all 128 values in each 128 steps, so the 4096 bytes are 32 rounds of the whole upper
    // half: i = 0 gives 0x80, i = 1 gives 0xA5, i = 4 gives 0x94.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>(0x80 + (i * 37) % 128);
    const Case cases[] = {
        {"a PNG served as HTML", "text/html", png, "the body is not text (NUL bytes)"},
        {"a PNG served as windows-1252", "text/html; charset=windows-1252", png, "the body is not text (NUL bytes)"},
        {"UTF-16 text read as UTF-8 holds NUL bytes", "text/html", "<\0p\0>\0"s, "the body is not text (NUL bytes)"},
        {"bytes that are mostly not UTF-8", "text/html", "<p>" + noise, "the body is not text in UTF-8"},
        {"bytes that are mostly not Shift_JIS", "text/html; charset=shift_jis", std::string(64, '\xFF') + "<p>",
         "the body is not text in Shift_JIS"},
        {"the replacement encoding", "text/html; charset=iso-2022-kr", "<p>x",
         "the body is in an encoding that is not read (replacement)"},
    };
    for (const Case& c : cases) {
        auto r = decode_page_text(c.content_type, c.body);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    // UTF-16 text is text once decoded: its NUL bytes are half of its characters.
    auto r = decode_page_text("text/html; charset=utf-16le", "<\0p\0>\0"s);
    ASSERT_TRUE(r.ok());
    // The three bytes become the three characters "<p>", because each NUL is the high byte of a
    // UTF-16LE code unit. Read as UTF-8 in the cases above, the same bytes were refused.
    EXPECT_EQ(*r, "<p>");
    // A NUL far into a long page does not discard the page.
    r = decode_page_text("text/html", std::string(4000, 'a') + '\0' + "b");
    // A single NUL after 4000 ASCII bytes leaves the body accepted, unlike the three-byte UTF-16
    // body above. So a NUL byte does not refuse a page by itself being there.
    ASSERT_TRUE(r.ok());
}

// Each label must map to a non-empty encoding name and must decode plain ASCII unchanged.
// iso-2022-kr is not in the list: its label names the replacement encoding, which
// BodiesThatAreNotText expects to be refused.
TEST(Charset, EveryLabelHasADecoder) {
    // Each encoding the labels name decodes ASCII as ASCII (ICU opens a converter
    // for it), except the replacement encoding, which reads nothing.
    const char* labels[] = {"866",          "iso-8859-2",    "iso-8859-3",     "iso-8859-4",   "iso-8859-5",
                            "iso-8859-6",   "iso-8859-7",    "iso-8859-8",     "iso-8859-8-i", "iso-8859-10",
                            "iso-8859-13",  "iso-8859-14",   "iso-8859-15",    "iso-8859-16",  "koi8-r",
                            "koi8-u",       "macintosh",     "windows-874",    "windows-1250", "windows-1251",
                            "windows-1252", "windows-1253",  "windows-1254",   "windows-1255", "windows-1256",
                            "windows-1257", "windows-1258",  "x-mac-cyrillic", "gbk",          "gb18030",
                            "big5",         "euc-jp",        "iso-2022-jp",    "shift_jis",    "euc-kr",
                            "utf-8",        "x-user-defined"};
    for (const char* label : labels) {
        // ASSERT_NE stops at the first label that has no encoding, before decode_page_text is
        // tried with it.
        ASSERT_NE(encoding_for_label(label), "") << label;
        auto r = decode_page_text(std::string("text/html; charset=") + label, "<p>Plain text.</p>");
        ASSERT_TRUE(r.ok()) << label << ": " << r.error().message;
        EXPECT_EQ(*r, "<p>Plain text.</p>") << label;
    }
    // Labels match without regard to case, with surrounding space, tab and newline trimmed.
    // "latin-1" differs from the known "latin1" only by a hyphen and still maps to nothing, and so
    // does an empty label.
    EXPECT_EQ(encoding_for_label(" \tLATIN1\n"), "windows-1252");
    EXPECT_EQ(encoding_for_label("latin-1"), "");
    EXPECT_EQ(encoding_for_label(""), "");
}

}  // namespace
}  // namespace tarnwick

/*
 * Works out the character encoding of a fetched page and decodes its body to UTF-8. sniff_encoding
 * checks, in order, a leading byte order mark, the Content-Type charset parameter, and (except for
 * text/plain) a prescan of the first 1024 bytes for a <meta> declaration; with none of these it
 * uses UTF-8. Every label is mapped through encoding_for_label, a binary search of the sorted
 * kLabels table. decode_page_text then decodes in one of three ways: a UTF-8 check, one of two
 * built-in single-byte tables, or an ICU converter. The UTF-8 and ICU paths count undecodable
 * bytes, and the result is rejected when its start holds a NUL or too many bytes could not be
 * decoded.
 */
#include "fetch/charset.hpp"

#include "common/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "net/icu_data.hpp"

namespace tarnwick {

namespace {

// The web's encoding labels (lower case) and the encodings they name; sorted by label.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// Checked at compile time because encoding_for_label binary-searches this table; a label added out
// of order stops the build instead of making lookups quietly miss.
static_assert(std::is_sorted(std::begin(kLabels), std::end(kLabels),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

// The ICU converter of an encoding whose name ICU does not read the web's way:
// GBK decodes as GB18030 (a superset), Big5 with the Hong Kong additions,
// Shift_JIS and EUC-KR as Windows extends them, ISO-8859-8-I as ISO-8859-8.
std::string_view icu_converter_name(std::string_view encoding) {
    if (encoding == "GBK" || encoding == "gb18030") return "GB18030";
    if (encoding == "Big5") return "Big5-HKSCS";
    if (encoding == "Shift_JIS") return "windows-31j";
    if (encoding == "EUC-KR") return "windows-949";
    if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
    if (encoding == "macintosh") return "macos-0_2-10.2";
    if (encoding == "x-mac-cyrillic") return "macos-7_3-10.2";
    if (encoding == "IBM866") return "ibm-866_P100-1995";
    // Any other encoding name goes to ucnv_open exactly as kLabels spells it.
    return encoding;
}

// Only these five ASCII bytes count as whitespace; a vertical tab or a non-breaking space does
// not.
constexpr bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Returns a view into s, so the result lives only as long as the text it trims.
std::string_view trim_ascii_ws(std::string_view s) {
    while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1);
    return s;
}

// Case-insensitive prefix test at offset at; only s is folded, so lower must already be lower
// case, and at must not exceed s.size() or the unsigned subtraction wraps.
bool ieq_prefix(std::string_view s, size_t at, std::string_view lower) {
    if (s.size() - at < lower.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i)
        if (ascii_lower(s[at + i]) != lower[i]) return false;
    return true;
}

// The encoding in a <meta content> value ("text/html; charset=koi8-r"); "" when none.
std::string_view encoding_from_meta_content(std::string_view s) {
    // Searches repeatedly: a "charset" not followed, after whitespace, by '=' is passed over and
    // the search resumes after it, so "charsetx; charset=utf-8" still finds the second one.
    size_t i = 0;
    while (true) {
        size_t at = std::string_view::npos;
        for (size_t j = i; j + 7 <= s.size(); ++j)
            if (ieq_prefix(s, j, "charset")) {
                at = j;
                break;
            }
        if (at == std::string_view::npos) return {};
        i = at + 7;
        while (i < s.size() && is_ascii_ws(s[i])) ++i;
        if (i < s.size() && s[i] == '=') break;
    }
    // Steps over the '=' and any whitespace after it; a value that would start at the end of the
    // text yields "".
    ++i;
    while (i < s.size() && is_ascii_ws(s[i])) ++i;
    if (i == s.size()) return {};
    // A quoted value runs to the next quote of the same kind; an unclosed quote yields "" rather
    // than the rest of the text.
    if (s[i] == '"' || s[i] == '\'') {
        size_t end = s.find(s[i], i + 1);
        if (end == std::string_view::npos) return {};
        return encoding_for_label(s.substr(i + 1, end - i - 1));
    }
    // An unquoted value stops at whitespace or ';', so "text/html; charset=koi8-r" gives the label
    // "koi8-r", which encoding_for_label maps to KOI8-R.
    size_t end = i;
    while (end < s.size() && !is_ascii_ws(s[end]) && s[end] != ';') ++end;
    return encoding_for_label(s.substr(i, end - i));
}

// One attribute of a tag in the prescan: name lower-cased, value as written.
struct PrescanAttr {
    // Both fields are filled through ascii_lower, the value included; prescan_attribute clears
    // them on each call.
    std::string name, value;
};

// Reads the next attribute at s[i]; false at the end of the tag (or the input).
bool prescan_attribute(std::string_view s, size_t& i, PrescanAttr& a) {
    // Cleared first so a reused PrescanAttr never carries text over from the previous attribute.
    a.name.clear();
    a.value.clear();
    while (i < s.size() && (is_ascii_ws(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size() || s[i] == '>') return false;
    while (i < s.size()) {
        char c = s[i];
        // A '=' ends the name only after at least one character, so a leading '=' becomes part of
        // the name.
        if (c == '=' && !a.name.empty()) break;
        if (is_ascii_ws(c) || c == '/' || c == '>') break;
        a.name += ascii_lower(c);
        ++i;
    }
    // Input ending in the middle of a name counts as the end of the tag.
    if (i >= s.size()) return false;
    while (i < s.size() && is_ascii_ws(s[i])) ++i;
    if (i >= s.size()) return false;
    // No '=' after the name: the attribute has an empty value, and i stays on the character that
    // follows.
    if (s[i] != '=') return true;
    ++i;
    while (i < s.size() && is_ascii_ws(s[i])) ++i;
    if (i >= s.size()) return false;
    // Quoted value: taken up to the matching quote, which i then steps past; without a closing
    // quote the tag counts as ended.
    if (s[i] == '"' || s[i] == '\'') {
        const char q = s[i++];
        size_t end = s.find(q, i);
        if (end == std::string_view::npos) return false;
        for (; i < end; ++i) a.value += ascii_lower(s[i]);
        ++i;
        return true;
    }
    while (i < s.size() && !is_ascii_ws(s[i]) && s[i] != '>') a.value += ascii_lower(s[i++]);
    // An unquoted value ends at whitespace or '>'; it is returned only when something follows it,
    // so a value cut off by the end of the input is dropped.
    return i < s.size();
}

// The encoding of one <meta> tag whose attributes start at s[i]; "" when it names none.
std::string_view meta_encoding(std::string_view s, size_t& i) {
    // Names already read; a repeated attribute is ignored, so its first occurrence wins.
    std::vector<std::string> seen;
    bool got_pragma = false;
    // -1: neither attribute named an encoding; 0: it came from charset; 1: it came from content
    // and so also needs http-equiv="content-type".
    int need_pragma = -1;  // unknown, false, true
    std::string_view charset;
    PrescanAttr a;
    while (prescan_attribute(s, i, a)) {
        if (std::find(seen.begin(), seen.end(), a.name) != seen.end()) continue;
        seen.push_back(a.name);
        if (a.name == "http-equiv") {
            if (a.value == "content-type") got_pragma = true;
        } else if (a.name == "content") {
            // Only the first content value that names a known encoding counts.
            if (charset.empty()) {
                if (std::string_view e = encoding_from_meta_content(a.value); !e.empty()) {
                    charset = e;
                    need_pragma = 1;
                }
            }
        } else if (a.name == "charset") {
            charset = encoding_for_label(a.value);
            need_pragma = 0;
        }
    }
    // Example: <meta content="text/html; charset=koi8-r"> alone yields "", while adding
    // http-equiv="Content-Type" (lower-cased by the prescan) yields KOI8-R.
    if (need_pragma < 0 || (need_pragma == 1 && !got_pragma) || charset.empty()) return {};
    // A UTF-16 label found by this byte-wise ASCII scan is read as UTF-8, and x-user-defined as
    // windows-1252.
    if (charset == "UTF-16LE" || charset == "UTF-16BE") return "UTF-8";
    if (charset == "x-user-defined") return "windows-1252";
    return charset;
}

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first bytes that tell text from binary data, as MIME sniffing reads them.
constexpr size_t kSniffBytes = 1445;

// Counts the bytes of each undecodable sequence and writes U+FFFD in its place
// (ICU's own substitute is U+001A for some single-byte charsets).
void substitute_and_count(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t length,
                          UConverterCallbackReason reason, UErrorCode* err) {
    // context is the size_t counter that icu_decode registers; only the unassigned, illegal and
    // irregular reasons carry bytes, while ICU's reset, close and clone calls return untouched.
    if (reason > UCNV_IRREGULAR) return;
    *static_cast<size_t*>(const_cast<void*>(context)) += static_cast<size_t>(length);
    *err = U_ZERO_ERROR;
    // err is cleared first so ICU keeps converting after the substitute; one U+FFFD is written per
    // bad sequence, whatever its byte length.
    static const UChar kReplacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Deleter so the unique_ptr in icu_decode closes the converter on every return path.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes with the named ICU converter; counts the bytes that could not be decoded.
Result<std::string> icu_decode(std::string_view encoding, std::string_view bytes, size_t& bad_bytes) {
    // Runs before any converter is opened, on every call.
    load_icu_data();
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(std::string(icu_converter_name(encoding)).c_str(), &st));
    // The open uses the ICU spelling from icu_converter_name, while the error message names the
    // web encoding.
    if (U_FAILURE(st) || !cnv) return make_error(fmt::format("no decoder for {} ({})", encoding, u_errorName(st)));
    // The callback gets &bad_bytes as its context, so counts add to whatever the caller's variable
    // already holds.
    ucnv_setToUCallBack(cnv.get(), &substitute_and_count, &bad_bytes, nullptr, nullptr, &st);
    if (U_FAILURE(st)) return make_error(fmt::format("no decoder for {} ({})", encoding, u_errorName(st)));
    // Starts at one UTF-16 unit per input byte plus slack; the loop below doubles it whenever ICU
    // reports overflow.
    std::u16string units(bytes.size() + 16, u'\0');
    const char* src = bytes.data();
    const char* const src_end = src + bytes.size();
    UChar* out = units.data();
    while (true) {
        st = U_ZERO_ERROR;
        // flush is true because all input is passed at once; src and out advance past what was
        // converted, so a retry resumes where it stopped.
        ucnv_toUnicode(cnv.get(), &out, units.data() + units.size(), &src, src_end, nullptr, true, &st);
        if (st != U_BUFFER_OVERFLOW_ERROR) break;
        // The write offset is saved before resize, which may move the buffer, and out is rebuilt
        // from it.
        const size_t used = static_cast<size_t>(out - units.data());
        units.resize(units.size() * 2);
        out = units.data() + used;
    }
    if (U_FAILURE(st)) return make_error(fmt::format("{} decoding failed ({})", encoding, u_errorName(st)));
    const auto n = static_cast<int32_t>(out - units.data());
    std::string text;
    int32_t len = 0;
    st = U_ZERO_ERROR;
    // Preflight with no buffer, only to learn the UTF-8 length; it reports U_BUFFER_OVERFLOW_ERROR
    // as its normal outcome, which is why that code is let through.
    u_strToUTF8WithSub(nullptr, 0, &len, units.data(), n, 0xFFFD, nullptr, &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st))
        return make_error(fmt::format("{} decoding failed ({})", encoding, u_errorName(st)));
    text.resize(static_cast<size_t>(len));
    st = U_ZERO_ERROR;
    // Second pass into text sized to exactly len bytes; unpaired surrogates become U+FFFD.
    u_strToUTF8WithSub(text.data(), len, &len, units.data(), n, 0xFFFD, nullptr, &st);
    if (U_FAILURE(st)) return make_error(fmt::format("{} decoding failed ({})", encoding, u_errorName(st)));
    return text;
}

// The upper half (0x80..0xFF) of a single-byte encoding whose lower half is ASCII.
using HighHalf = std::array<char16_t, 128>;

// Bytes below 0x80 are copied; any byte b from 0x80 up becomes high[b - 0x80] written as UTF-8. No
// byte is counted as bad on this path.
std::string decode_single_byte(std::string_view bytes, const HighHalf& high) {
    std::string text;
    text.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80)
            text += ch;
        else
            append_utf8(text, high[c - 0x80]);
    }
    return text;
}

// x-user-defined: every byte above ASCII in U+F780..U+F7FF.
constexpr HighHalf kUserDefined = [] {
    // Byte b maps to 0xF780 + (b - 0x80): 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    HighHalf high{};
    for (size_t i = 0; i < high.size(); ++i) high[i] = static_cast<char16_t>(0xF780 + i);
    return high;
}();

// ISO-8859-16, which ICU's data lacks: Latin-1 with these bytes changed.
constexpr std::pair<unsigned char, char16_t> kIso885916Changes[] = {
    {0xA1, 0x0104}, {0xA2, 0x0105}, {0xA3, 0x0141}, {0xA4, 0x20AC}, {0xA5, 0x201E}, {0xA6, 0x0160}, {0xA8, 0x0161},
    {0xAA, 0x0218}, {0xAC, 0x0179}, {0xAE, 0x017A}, {0xAF, 0x017B}, {0xB2, 0x010C}, {0xB3, 0x0142}, {0xB4, 0x017D},
    {0xB5, 0x201D}, {0xB8, 0x017E}, {0xB9, 0x010D}, {0xBA, 0x0219}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178},
    {0xBF, 0x017C}, {0xC3, 0x0102}, {0xC5, 0x0106}, {0xD0, 0x0110}, {0xD1, 0x0143}, {0xD5, 0x0150}, {0xD7, 0x015A},
    {0xD8, 0x0170}, {0xDD, 0x0118}, {0xDE, 0x021A}, {0xE3, 0x0103}, {0xE5, 0x0107}, {0xF0, 0x0111}, {0xF1, 0x0144},
    {0xF5, 0x0151}, {0xF7, 0x015B}, {0xF8, 0x0171}, {0xFD, 0x0119}, {0xFE, 0x021B},
};

constexpr HighHalf kIso885916 = [] {
    HighHalf high{};
    // Starts as Latin-1, byte b to U+00b, then overwrites the listed bytes; an unlisted byte such
    // as 0xC0 stays U+00C0.
    for (size_t i = 0; i < high.size(); ++i) high[i] = static_cast<char16_t>(0x80 + i);
    for (const auto& [b, cp] : kIso885916Changes) high[b - 0x80] = cp;
    return high;
}();

std::string decode_utf8_text(std::string_view bytes, size_t& bad_bytes) {
    // Fast path: input that is valid UTF-8 throughout is copied unchanged.
    const size_t valid = valid_utf8_prefix(bytes);
    if (valid == bytes.size()) return std::string(bytes);
    // The walk from the first invalid byte only counts bad bytes; the text itself comes from
    // to_utf8_lossy over the whole input.
    for (size_t i = valid; i < bytes.size();) {
        char32_t cp = 0;
        if (size_t n = decode_utf8(bytes, i, cp); n > 0) {
            i += n;
        } else {
            const size_t bad = utf8_char_length(bytes, i);
            bad_bytes += bad;
            i += bad;
        }
    }
    return to_utf8_lossy(bytes);
}

}  // namespace

std::string_view encoding_for_label(std::string_view label) {
    // Surrounding ASCII whitespace is ignored and case is folded, so " UTF8 " finds "utf8" and
    // gives UTF-8.
    label = trim_ascii_ws(label);
    // Empty or over-long labels return "" without a search; the longest label in kLabels has 19
    // characters, so the cap drops none of them.
    if (label.empty() || label.size() > 20) return {};
    std::string lower(label);
    ascii_lower_in_place(lower);
    // lower_bound gives the first entry whose label is not less than the key; only an exact match
    // counts.
    auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), lower,
                               [](const auto& entry, const std::string& key) { return entry.first < key; });
    if (it == std::end(kLabels) || it->first != lower) return {};
    return it->second;
}

std::string_view content_type_charset(std::string_view content_type) {
    // Parameters start after the first ';'; a type without one has no charset.
    size_t i = content_type.find(';');
    while (i != std::string_view::npos && i < content_type.size()) {
        ++i;
        while (i < content_type.size() && is_ascii_ws(content_type[i])) ++i;
        // A ';' before any '=' marks a parameter without a value, which is skipped; no '=' at all
        // ends the search.
        const size_t eq = content_type.find_first_of("=;", i);
        if (eq == std::string_view::npos) return {};
        if (content_type[eq] == ';') {
            i = eq;
            continue;
        }
        // The name must be exactly "charset" once trailing whitespace is trimmed, compared
        // case-insensitively.
        const bool is_charset =
            trim_ascii_ws(content_type.substr(i, eq - i)).size() == 7 && ieq_prefix(content_type, i, "charset");
        size_t v = eq + 1;
        std::string_view value;
        size_t next;
        // Quoted values run to the next '"' with no escape handling and keep inner whitespace; an
        // unclosed quote takes the rest. Example: text/html; Charset="utf-8" gives utf-8, offsets
        // 20 to 24.
        if (v < content_type.size() && content_type[v] == '"') {
            const size_t close = content_type.find('"', v + 1);
            value =
                content_type.substr(v + 1, close == std::string_view::npos ? std::string_view::npos : close - v - 1);
            next = close == std::string_view::npos ? std::string_view::npos : content_type.find(';', close);
        } else {
            // Unquoted values end at the next ';' and are trimmed.
            next = content_type.find(';', v);
            value = trim_ascii_ws(
                content_type.substr(v, next == std::string_view::npos ? std::string_view::npos : next - v));
        }
        // The first charset parameter wins; its raw label is returned for the caller to map.
        if (is_charset) return value;
        i = next;
    }
    return {};
}

std::string_view prescan_meta_encoding(std::string_view head) {
    // Only the first 1024 bytes are scanned; a declaration beyond them is never seen.
    const std::string_view s = head.substr(0, 1024);
    size_t i = 0;
    while (i < s.size()) {
        // Comments are skipped whole; the "-->" search starts at i + 2, so "<!-->" also closes
        // one. An unclosed comment ends the prescan.
        if (s.compare(i, 4, "<!--") == 0) {
            const size_t end = s.find("-->", i + 2);
            if (end == std::string_view::npos) return {};
            i = end + 3;
        } else if (ieq_prefix(s, i, "<meta") && i + 5 < s.size() && (is_ascii_ws(s[i + 5]) || s[i + 5] == '/')) {
            i += 6;
            if (std::string_view e = meta_encoding(s, i); !e.empty()) return e;
        } else if (s[i] == '<' && i + 1 < s.size() &&
                   (is_ascii_alpha(s[i + 1]) || (s[i + 1] == '/' && i + 2 < s.size() && is_ascii_alpha(s[i + 2])))) {
            // Any other start or end tag: its name is skipped and its attributes consumed, so a
            // '>' inside a quoted value does not end the tag early; i is left on the '>', which
            // the last branch steps over.
            i += 2;
            while (i < s.size() && !is_ascii_ws(s[i]) && s[i] != '>') ++i;
            PrescanAttr a;
            while (prescan_attribute(s, i, a)) {
            }
        } else if (s[i] == '<' && i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '/' || s[i + 1] == '?')) {
            // Other markup opening with "<!", "</" or "<?" is skipped to the next '>'; with none,
            // the prescan stops.
            const size_t end = s.find('>', i + 2);
            if (end == std::string_view::npos) return {};
            i = end + 1;
        } else {
            ++i;
        }
    }
    return {};
}

std::string_view sniff_encoding(std::string_view content_type, std::string_view body) {
    // Precedence: a byte order mark beats the Content-Type charset, which beats a <meta>
    // declaration; an unknown charset label falls through to the next source.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") return "UTF-8";
    if (body.substr(0, 2) == "\xFE\xFF") return "UTF-16BE";
    if (body.substr(0, 2) == "\xFF\xFE") return "UTF-16LE";
    if (std::string_view e = encoding_for_label(content_type_charset(content_type)); !e.empty()) return e;
    std::string_view essence = trim_ascii_ws(content_type.substr(0, content_type.find(';')));
    // The <meta> prescan is skipped for text/plain, matched case-insensitively as a prefix of the
    // type before any ';'.
    if (!ieq_prefix(essence, 0, "text/plain"))
        if (std::string_view e = prescan_meta_encoding(body); !e.empty()) return e;
    // With no clue at all the body is taken as UTF-8.
    return "UTF-8";
}

Result<std::string> decode_page_text(std::string_view content_type, std::string_view body) {
    const std::string_view encoding = sniff_encoding(content_type, body);
    // Labels mapped to replacement are refused outright rather than decoded.
    if (encoding == "replacement") return make_error("the body is in an encoding that is not read (replacement)");
    // A byte order mark is removed for the encoding it selects, UTF-8 or either UTF-16 order, so
    // it never reaches the text as a character.
    if (encoding == "UTF-8" && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    if (encoding.substr(0, 6) == "UTF-16" && (body.substr(0, 2) == "\xFE\xFF" || body.substr(0, 2) == "\xFF\xFE"))
        body.remove_prefix(2);
    // Only the UTF-8 and ICU paths add to this count; the two table decoders map every byte.
    size_t bad_bytes = 0;
    std::string text;
    if (encoding == "UTF-8") {
        text = decode_utf8_text(body, bad_bytes);
    } else if (encoding == "x-user-defined") {
        text = decode_single_byte(body, kUserDefined);
    } else if (encoding == "ISO-8859-16") {
        text = decode_single_byte(body, kIso885916);
    } else {
        auto decoded = icu_decode(encoding, body, bad_bytes);
        if (!decoded) return decoded.error();
        text = std::move(*decoded);
    }
    // NULs are looked for in the first kSniffBytes bytes of the decoded text, not of the raw body.
    if (std::string_view(text).substr(0, kSniffBytes).find('\0') != std::string_view::npos)
        return make_error("the body is not text (NUL bytes)");
    // More than one bad byte in sixteen of the body, after any mark is removed, fails: of 1000
    // bytes, 63 bad (1008 > 1000) is rejected and 62 (992) accepted.
    if (bad_bytes > 0 && bad_bytes * 16 > body.size())
        return make_error(fmt::format("the body is not text in {}", encoding));
    return text;
}

}  // namespace tarnwick

// Writes a realistic bookmarks database for the benchmarks.
//
//   gen_db_tool OUT [N] [--format db|sql|csv|buku] [--no-content] [--import-pass] [--batch N] [--seed S]
//   gen_db_tool --words
//
// N rows (default 100000), the same rows for a given seed in every format:
//   db    OUT is a tarnwick database written through Storage (batches of 5000 rows)
//   sql   OUT is a script for the sqlite3 shell: the same FTS5 table and every row
//         as one INSERT, all in one transaction (the bulk-insert comparison)
//   csv   OUT holds a header and one row per bookmark, the seven inserted columns
//   buku  OUT is a buku 4 database (title, URL, description, tags; no page text)
// --no-content leaves the page text out (what an import's insert pass writes).
// --import-pass (format db) works like an import's insert pass: each row is
// inserted only when Storage::url_exists says its URL is new, committed every
// 2000 rows (--batch N to change); run twice on one file, the second run
// inserts nothing.
//
// Each row has a title, a unique URL, a description for half of the rows, 0 to 3
// tags, source "history" for a quarter of them, and 1 to 4 KB of Markdown page
// text. Words are drawn from a Zipf distribution (exponent 1) over 200,000 words:
// 250 real words at the head, generated words in the tail. `--words` prints the
// three words that the search benchmarks use, chosen by rank so that
//   common  is in about half of the rows     (rank 45:  "network")
//   medium  is in about 1% of the rows       (rank 3117)
//   rare    is in a few dozen rows at most   (rank 156000)
// and the generator prints the measured row counts of the three at the end.
#include "storage/storage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using namespace tarnwick;

namespace {

// Ranks are 1-based; the vocabulary is indexed by rank - 1 wherever a tracked rank is used
// (Generator::tracked, print_words).
constexpr std::size_t kVocabulary = 200000;
constexpr std::size_t kCommonRank = 45, kMediumRank = 3117, kRareRank = 156000;

// The head of the distribution, most frequent first (index = rank - 1).
const char* const kHead[] = {
    "the",      "of",         "and",        "to",       "a",        "in",       "is",        "for",       "that",
    "with",     "on",         "as",         "it",       "by",       "this",     "be",        "are",       "from",
    "or",       "at",         "an",         "can",      "you",      "not",      "your",      "which",     "data",
    "use",      "all",        "will",       "one",      "more",     "has",      "we",        "new",       "code",
    "file",     "time",       "page",       "when",     "how",      "also",     "if",        "about",     "network",
    "server",   "first",      "other",      "into",     "only",     "its",      "some",      "these",     "so",
    "than",     "user",       "system",     "may",      "each",     "then",     "version",   "two",       "like",
    "used",     "any",        "web",        "library",  "there",    "function", "open",      "source",    "work",
    "value",    "way",        "make",       "after",    "set",      "type",     "list",      "see",       "example",
    "support",  "string",     "search",     "build",    "python",   "project",  "linux",     "memory",    "test",
    "start",    "run",        "design",     "error",    "table",    "query",    "index",     "release",   "change",
    "thread",   "model",      "client",     "request",  "response", "format",   "option",    "config",    "package",
    "module",   "class",      "method",     "object",   "array",    "key",      "path",      "line",      "text",
    "image",    "video",      "audio",      "music",    "game",     "player",   "store",     "cloud",     "storage",
    "database", "sql",        "api",        "http",     "browser",  "window",   "screen",    "device",    "kernel",
    "driver",   "shell",      "command",    "terminal", "editor",   "vim",      "emacs",     "rust",      "go",
    "java",     "javascript", "typescript", "html",     "css",      "json",     "xml",       "yaml",      "toml",
    "regex",    "unicode",    "font",       "color",    "theme",    "layout",   "mobile",    "android",   "apple",
    "google",   "mozilla",    "firefox",    "chrome",   "privacy",  "security", "password",  "mail",      "email",
    "calendar", "note",       "wiki",       "blog",     "news",     "article",  "paper",     "research",  "science",
    "math",     "physics",    "history",    "book",     "recipe",   "food",     "travel",    "map",       "weather",
    "money",    "market",     "price",      "job",      "career",   "learn",    "course",    "tutorial",  "guide",
    "manual",   "reference",  "docs",       "forum",    "question", "answer",   "issue",     "bug",       "patch",
    "commit",   "branch",     "merge",      "review",   "deploy",   "docker",   "container", "cluster",   "cache",
    "queue",    "stream",     "socket",     "protocol", "packet",   "router",   "wireless",  "battery",   "power",
    "energy",   "solar",      "garden",     "bike",     "camera",   "photo",    "design",    "art",       "film",
    "series",   "podcast",    "radio",      "tool",     "tools",    "utility",  "plugin",    "extension", "theory",
};
constexpr std::size_t kHeadSize = sizeof(kHead) / sizeof(kHead[0]);

const char* const kSyllables[] = {"ka",  "lo", "mi",  "ne",  "ru", "ta",  "shi", "vo",  "pe",  "zan", "qui", "dor",
                                  "bel", "fa", "gri", "hu",  "jo", "kel", "mar", "nis", "os",  "pra", "ren", "sul",
                                  "tem", "ul", "var", "wen", "xo", "yat", "zel", "bri", "cor", "dun", "eth", "fro"};
constexpr std::size_t kSyl = sizeof(kSyllables) / sizeof(kSyllables[0]);

const char* const kTags[] = {"programming", "rust",      "mail",    "tools",    "linux",   "news",
                             "reference",   "music",     "science", "shopping", "travel",  "work",
                             "cooking",     "security",  "design",  "games",    "finance", "health",
                             "webassembly", "databases", "video",   "reading",  "home",    "kids"};
const char* const kTlds[] = {"com", "org", "net", "io", "dev", "de", "co.uk", "fr", "info", "app"};

// A generated word for a tail rank: unique syllable spelling of the rank.
std::string tail_word(std::size_t rank) {
    std::string w;
    std::size_t n = rank;
    do {
        w += kSyllables[n % kSyl];
        n /= kSyl;
    } while (n > 0);
    w += kSyllables[(rank * 7) % kSyl];  // at least two syllables
    return w;
}

// Vocabulary order is rank order: head words as listed, then tail words for r = 0, 1, 2 and so on
// until 200,000 distinct words exist. The seen set drops repeats, so the second "design" in kHead
// is skipped and every head word after it moves up one rank; tail words equal to an earlier word
// are skipped too.
std::vector<std::string> build_vocabulary() {
    std::vector<std::string> v;
    v.reserve(kVocabulary);
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < kHeadSize && v.size() < kVocabulary; ++i)
        if (seen.insert(kHead[i]).second) v.emplace_back(kHead[i]);
    for (std::size_t r = 0; v.size() < kVocabulary; ++r) {
        std::string w = tail_word(r);
        if (seen.insert(w).second) v.push_back(std::move(w));
    }
    return v;
}

// Deterministic generator (mt19937_64 is specified bit for bit).
class Rng {
public:
    explicit Rng(std::uint64_t seed) : g_(seed) {}
    // Takes the top 53 bits of the 64-bit output and scales by 2^-53, giving a double in [0, 1)
    // whose every value is exactly representable.
    double uniform() { return static_cast<double>(g_() >> 11) * 0x1.0p-53; }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(uniform() * static_cast<double>(n)); }
    // Inclusive on both ends: between(3, 9) returns one of 3 to 9.
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }

private:
    std::mt19937_64 g_;
};

class Zipf {
public:
    // cdf_[i] is the normalized prefix sum of 1/(k+1), so rank i is drawn with probability
    // proportional to 1/(i+1). Example: for n = 3 the sums 1, 1.5 and 11/6 normalize to 6/11, 9/11
    // and 1.
    explicit Zipf(std::size_t n) : cdf_(n) {
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
        for (auto& c : cdf_) c /= sum;
    }
    std::size_t operator()(Rng& rng) const {  // 0-based rank
        // lower_bound finds the first rank whose cumulative share reaches the draw; the min covers
        // the case where rounding leaves the last entry just below the draw and lower_bound
        // returns end.
        auto it = std::lower_bound(cdf_.begin(), cdf_.end(), rng.uniform());
        return std::min<std::size_t>(static_cast<std::size_t>(it - cdf_.begin()), cdf_.size() - 1);
    }

private:
    std::vector<double> cdf_;
};

// Every sampler draws from the one shared rng, so the row sequence depends only on the seed and
// the order of calls; adding, removing or reordering any draw changes every later row.
struct Generator {
    std::vector<std::string> vocab = build_vocabulary();
    Zipf words{kVocabulary};
    Zipf domains{5000};
    Zipf tags{sizeof(kTags) / sizeof(kTags[0])};
    Rng rng;
    // 0-based vocabulary indices of the three search words; rows_with counts rows in which each
    // was drawn, and in_row marks the row being built.
    std::array<std::size_t, 3> tracked{kCommonRank - 1, kMediumRank - 1, kRareRank - 1};
    std::array<std::size_t, 3> rows_with{};
    std::array<bool, 3> in_row{};

    explicit Generator(std::uint64_t seed) : rng(seed) {}

    // Any draw, in titles, descriptions, URLs or page text, marks a tracked word as present in the
    // current row.
    const std::string& word() {
        std::size_t r = words(rng);
        for (std::size_t i = 0; i < 3; ++i)
            if (r == tracked[i]) in_row[i] = true;
        return vocab[r];
    }
    // Ranks 0 to 19, the twenty most frequent words, are redrawn rather than returned; each redraw
    // still consumes rng output.
    const std::string& title_word() {  // no stop words in titles
        for (;;) {
            std::size_t r = words(rng);
            if (r < 20) continue;
            for (std::size_t i = 0; i < 3; ++i)
                if (r == tracked[i]) in_row[i] = true;
            return vocab[r];
        }
    }
    // Joins n words with single spaces; as a sentence, the first letter is upper-cased and a
    // period ends it. The word is copied because the capital must not alter the shared vocabulary
    // entry that word() returns by reference.
    void words_into(std::string& out, std::size_t n, bool sentence) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ' ';
            std::string w = word();
            if (sentence && i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
            out += w;
        }
        if (sentence) out += '.';
    }
    std::string domain() {
        std::size_t d = domains(rng);
        return (d % 3 == 0 ? "www." : "") + tail_word(d * 31 + 7) + "." + kTlds[d % 10];
    }
    std::string paragraph(std::size_t sentences) {
        std::string p;
        for (std::size_t s = 0; s < sentences; ++s) {
            if (s) p += ' ';
            words_into(p, rng.between(6, 16), true);
        }
        return p;
    }

    BookmarkRecord row(std::size_t index, bool with_content) {
        // Reset first so rows_with counts a row once per tracked word however often that word is
        // drawn in it.
        in_row = {};
        BookmarkRecord r;
        std::size_t n = rng.between(3, 9);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) r.title += ' ';
            r.title += title_word();
        }
        r.title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(r.title[0])));
        // The trailing index keeps URLs distinct within one run even when the host and words
        // repeat.
        r.url = "https://" + domain() + "/" + title_word() + "/" + title_word() + "-" + title_word() + "-" +
                std::to_string(index);
        if (rng.uniform() < 0.5) {
            std::string d;
            words_into(d, rng.between(8, 25), true);
            r.description = d;
        }
        r.source = rng.uniform() < 0.25 ? "history" : "bookmark";
        // 0 to 3 tags, each drawn from a Zipf over kTags and redrawn when already picked, joined
        // with ", "; with 24 tags and at most 3 wanted the loop always ends.
        const std::size_t ntags = rng.below(4);
        if (ntags > 0) {
            std::string t;
            std::vector<std::size_t> picked;
            while (picked.size() < ntags) {
                std::size_t k = tags(rng);
                if (std::find(picked.begin(), picked.end(), k) != picked.end()) continue;
                picked.push_back(k);
                if (!t.empty()) t += ", ";
                t += kTags[k];
            }
            r.tags = t;
        }
        if (with_content) r.content = markdown(r.title);
        // Each bool adds 0 or 1.
        for (std::size_t i = 0; i < 3; ++i) rows_with[i] += in_row[i];
        return r;
    }

    // Aims for a random length of 1024 to 4096 bytes: blocks are appended while at least 80 bytes
    // of room remain, single words then pad to the target, and the result is cut to at most 4096
    // bytes.
    std::string markdown(const std::string& title) {
        const std::size_t target = rng.between(1024, 4096);
        std::string md = "# " + title + "\n\n";
        // A block may overshoot the target, in which case the padding loop below adds nothing.
        while (md.size() + 80 < target) {
            switch (rng.below(5)) {
                case 0: {
                    md += "## ";
                    words_into(md, rng.between(2, 4), true);
                    // Drops the sentence period so the heading ends with its last word.
                    md.pop_back();
                    md += "\n\n";
                    break;
                }
                case 1: {
                    for (std::size_t i = rng.between(2, 5); i > 0; --i) {
                        md += "- ";
                        words_into(md, rng.between(3, 9), false);
                        md += '\n';
                    }
                    md += '\n';
                    break;
                }
                case 2: {
                    md += paragraph(1);
                    md += " See [" + title_word() + " " + title_word() + "](https://" + domain() + "/" + title_word() +
                          ") and `" + title_word() + "()` for more.\n\n";
                    break;
                }
                // Draws 3 and 4 both land here, so plain paragraphs are twice as likely as each
                // other block kind.
                default: md += paragraph(rng.between(2, 5)) + "\n\n";
            }
        }
        while (md.size() < target) {
            md += word();
            md += ' ';
        }
        // After cutting, trailing UTF-8 continuation bytes are stripped so no partial character is
        // left at the end.
        if (md.size() > 4096) md.resize(4096);
        while (!md.empty() && (static_cast<unsigned char>(md.back()) & 0xC0) == 0x80) md.pop_back();
        // Replaces the last byte with a newline, which also overwrites a lead byte left behind
        // after its continuation bytes were stripped.
        md.back() = '\n';
        return md;
    }
};

// Builds an SQL string literal: single quotes around the text with each embedded quote doubled, so
// it's becomes 'it''s'.
std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}
// An absent optional field becomes NULL rather than an empty string.
std::string sql_opt(const std::optional<std::string>& s) { return s ? sql_text(*s) : "NULL"; }

// An absent field is written as nothing between the commas; a present one is always quoted with
// inner double quotes doubled, so a present empty string still differs from an absent field.
std::string csv_field(const std::optional<std::string>& s) {
    if (!s) return "";
    std::string out = "\"";
    for (char c : *s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Exit status 2 marks bad arguments, apart from the status 1 used for write and storage errors.
int usage() {
    std::cerr << "usage: gen_db_tool OUT [N] [--format db|sql|csv|buku] [--no-content] [--import-pass] [--batch N] "
                 "[--seed S]\n"
                 "       gen_db_tool --words\n";
    return 2;
}

// Needs no seed: the vocabulary is built without the random generator, so these words are the same
// for every seed.
void print_words(const std::vector<std::string>& vocab) {
    std::cout << "common " << vocab[kCommonRank - 1] << "\nmedium " << vocab[kMediumRank - 1] << "\nrare "
              << vocab[kRareRank - 1] << "\n";
}

// Prints sqlite's message, frees it with sqlite3_free, and returns 1 on failure or 0 on success,
// so callers can write if (sqlite_exec(...)) return 1.
int sqlite_exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::cerr << "gen_db_tool: " << (msg ? msg : "sqlite error") << "\n";
        sqlite3_free(msg);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, format = "db";
    std::size_t n = 100000;
    std::uint64_t seed = 20240229;
    std::size_t batch_rows = 0;
    bool with_content = true, positional_n = false, import_pass = false;
    // Options may come in any order; the first non-option argument is OUT and the second is N. A
    // third non-option argument, an unknown option, or an option missing its value all end in
    // usage.
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Prints and exits as soon as it is reached, ignoring the remaining arguments.
        if (a == "--words") {
            print_words(build_vocabulary());
            return 0;
        } else if (a == "--format" && i + 1 < argc) {
            format = argv[++i];
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::stoull(argv[++i]);
        } else if (a == "--no-content") {
            with_content = false;
        } else if (a == "--batch" && i + 1 < argc) {
            // Raised to at least 1 so that an explicit --batch 0 is not read as unset, since 0
            // means unset below.
            batch_rows = std::max<std::size_t>(1, std::stoull(argv[++i]));
        } else if (a == "--import-pass") {
            import_pass = true;
        } else if (out.empty() && !a.starts_with("--")) {
            out = a;
        } else if (!positional_n && !a.starts_with("--")) {
            n = std::stoull(std::string(a));
            positional_n = true;
        } else {
            return usage();
        }
    }
    if (out.empty() || (format != "db" && format != "sql" && format != "csv" && format != "buku")) return usage();

    Generator gen(seed);
    // One timestamp shared by every row of the sql and csv formats.
    const std::string now =
        format_created_at(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));

    if (format == "db") {
        auto s = Storage::open(out);
        if (!s) {
            std::cerr << "gen_db_tool: " << s.error().message << "\n";
            return 1;
        }
        std::size_t inserted = 0;
        // --batch wins; otherwise 2000 rows per transaction for an import pass and 5000 for a
        // plain build.
        const std::size_t batch = batch_rows ? batch_rows : import_pass ? 2000 : 5000;
        for (std::size_t i = 0; i < n;) {
            // Each batch is its own transaction of begin, up to batch rows, and commit; an error
            // at any step exits with status 1.
            if (auto r = s->begin_batch(); !r) {
                std::cerr << "gen_db_tool: " << r.error().message << "\n";
                return 1;
            }
            for (std::size_t end = std::min(n, i + batch); i < end; ++i) {
                // The row is generated even when it is then skipped, so the random sequence and
                // the tracked counts match a run that inserts everything.
                BookmarkRecord rec = gen.row(i, with_content);
                // With the same arguments a second run yields the same URLs, all of which already
                // exist, so nothing is inserted.
                if (import_pass && s->url_exists(rec.url)) continue;
                ++inserted;
                if (auto r = s->insert_bookmark(rec); !r) {
                    std::cerr << "gen_db_tool: " << r.error().message << "\n";
                    return 1;
                }
            }
            if (auto r = s->commit_batch(); !r) {
                std::cerr << "gen_db_tool: " << r.error().message << "\n";
                return 1;
            }
        }
        std::cerr << "inserted " << inserted << " rows\n";
    } else if (format == "buku") {
        sqlite3* db = nullptr;
        if (sqlite3_open(out.c_str(), &db) != SQLITE_OK) {
            std::cerr << "gen_db_tool: " << sqlite3_errmsg(db) << "\n";
            return 1;
        }
        // Creates the table only if absent and opens a transaction that the COMMIT after the loop
        // closes, so all rows go in as one.
        if (sqlite_exec(db,
                        "CREATE TABLE if not exists bookmarks (id integer PRIMARY KEY, URL text NOT NULL UNIQUE, "
                        "metadata text default '', tags text default ',', desc text default '', "
                        "flags integer default 0); BEGIN"))
            return 1;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO bookmarks (URL, metadata, tags, desc, flags) VALUES (?, ?, ?, ?, 0)", -1,
                           &st, nullptr);
        for (std::size_t i = 0; i < n; ++i) {
            BookmarkRecord r = gen.row(i, with_content);
            // Tags become a comma list with leading and trailing commas and no spaces: "rust,
            // mail" becomes ",rust,mail,", and a row without tags keeps ",".
            std::string tags = ",";
            if (r.tags) {
                for (char c : *r.tags)
                    if (c != ' ') tags += c;
                tags += ',';
            }
            sqlite3_bind_text(st, 1, r.url.c_str(), -1, SQLITE_TRANSIENT);
            // The title goes into the metadata column.
            sqlite3_bind_text(st, 2, r.title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, tags.c_str(), -1, SQLITE_TRANSIENT);
            // value_or returns a temporary string that lives to the end of this statement, and
            // SQLITE_TRANSIENT makes sqlite take its own copy before then.
            sqlite3_bind_text(st, 4, r.description.value_or("").c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_DONE) {
                std::cerr << "gen_db_tool: " << sqlite3_errmsg(db) << "\n";
                return 1;
            }
            // Reset so the one prepared statement is reused; the next row's binds replace these
            // values.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        if (sqlite_exec(db, "COMMIT")) return 1;
        sqlite3_close(db);
    } else {
        std::ofstream f(out, std::ios::binary);
        if (!f) {
            std::cerr << "gen_db_tool: cannot write " << out << "\n";
            return 1;
        }
        // The sql script wraps every INSERT in a single BEGIN/COMMIT, closed after the loop.
        if (format == "sql") {
            f << "CREATE VIRTUAL TABLE IF NOT EXISTS bookmarks USING fts5(\n"
                 "    id UNINDEXED, title, url, description, source, content, tags, created_at UNINDEXED\n);\n"
                 "BEGIN;\n";
        } else {
            // The seven column names, in the order the row writer below emits them.
            f << "title,url,description,source,content,tags,created_at\n";
        }
        for (std::size_t i = 0; i < n; ++i) {
            BookmarkRecord r = gen.row(i, with_content);
            if (format == "sql") {
                f << "INSERT INTO bookmarks (title, url, description, source, content, tags, created_at) VALUES ("
                  << sql_text(r.title) << ", " << sql_text(r.url) << ", " << sql_opt(r.description) << ", "
                  << sql_text(r.source) << ", " << sql_opt(r.content) << ", " << sql_opt(r.tags) << ", "
                  << sql_text(now) << ");\n";
            } else {
                f << csv_field(r.title) << ',' << csv_field(r.url) << ',' << csv_field(r.description) << ','
                  << csv_field(r.source) << ',' << csv_field(r.content) << ',' << csv_field(r.tags) << ','
                  << csv_field(now) << '\n';
            }
        }
        if (format == "sql") f << "COMMIT;\n";
        // flush surfaces a write error that the stream insertions above leave unchecked, so a
        // failed write exits with status 1.
        if (!f.flush()) {
            std::cerr << "gen_db_tool: write failed: " << out << "\n";
            return 1;
        }
    }
    // The counts cover every generated row, including rows the import pass skipped.
    const char* names[] = {"common", "medium", "rare"};
    for (std::size_t i = 0; i < 3; ++i)
        std::cerr << names[i] << " " << gen.vocab[gen.tracked[i]] << " in " << gen.rows_with[i] << " of " << n
                  << " rows\n";
    return 0;
}

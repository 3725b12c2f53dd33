/*
 * Updates the running executable from the release feed. It reads the Atom feed, picks the highest
 * version among the entry titles and compares it with kVersion; when newer, it streams the release
 * asset into a temporary file beside the executable, hashing it and keeping its first bytes. The
 * install happens only after the published SHA-256 digest matches and the ELF header fits the
 * running executable; the file is then renamed over the executable. Every request is capped in
 * size and ends when its transfer stalls.
 */
#include "common/fd_io.hpp"
#include "app/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <fmt/format.h>

#include "app/sha256.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "net/http_client.hpp"

namespace tarnwick {

namespace {

// Names the variant of the release build in the asset name.
constexpr std::string_view kAssetSuffix = "-release";

// What one run reads at most: the feed and the digest are small texts, the
// release executable is far below its limit.
constexpr std::size_t kMiB = 1024 * 1024;
// Cap for the feed and the digest file.
constexpr std::size_t kTextLimit = 4 * kMiB;
// Cap for the release executable.
constexpr std::size_t kAssetLimit = 512 * kMiB;
// A transfer that moves less than this for kStallTime has stalled.
constexpr long kStallBytesPerSecond = 1024;
constexpr std::chrono::seconds kStallTime{30};

// The limits of one request. With the test seams built in, tests may shorten
// the stall time (TARNWICK_TEST_STALL_SECONDS) and the asset limit
// (TARNWICK_TEST_ASSET_LIMIT_BYTES).
std::size_t env_number(const char* name, std::size_t fallback) {
#ifdef TARNWICK_TEST_SEAMS
    // Only a positive whole number with nothing after it replaces the fallback; "0", "" or "30s"
    // leave it.
    if (const char* v = std::getenv(name); v && *v) {
        std::size_t n = 0;
        auto [p, ec] = std::from_chars(v, v + std::strlen(v), n);
        if (ec == std::errc() && *p == '\0' && n > 0) return n;
    }
#else
    (void)name;
#endif
    return fallback;
}

// Request options with a body cap and the stall rule: under 1024 bytes per second for the stall
// time ends the transfer.
HttpRequestOptions bounded(std::size_t limit) {
    HttpRequestOptions r;
    r.max_body_bytes = static_cast<long long>(limit);
    r.low_speed_bytes = kStallBytesPerSecond;
    r.low_speed_time =
        std::chrono::seconds(env_number("TARNWICK_TEST_STALL_SECONDS", static_cast<std::size_t>(kStallTime.count())));
    return r;
}

// Whole mebibytes read as "4 MiB"; any other size is given in bytes.
std::string size_text(std::size_t bytes) {
    return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

// What went wrong with a request that one of its limits ended ("" for another failure).
std::string limit_text(const HttpError& e, std::size_t limit) {
    // A size limit is described from the given cap; a speed limit keeps the client's own message.
    switch (e.limit) {
        case HttpError::Limit::size: return "larger than " + size_text(limit);
        case HttpError::Limit::speed: return e.message;
        case HttpError::Limit::none: break;
    }
    return {};
}

// "{what}", or "{what}: {why}" when a limit ended the request.
std::string failure(std::string_view what, const HttpError& e, std::size_t limit) {
    std::string why = limit_text(e, limit);
    return why.empty() ? std::string(what) : fmt::format("{}: {}", what, why);
}

// One leading '+' is allowed; the digit loop rejects signs, spaces and other text that from_chars
// would stop at, and a value over 32 bits fails as out of range; "+07" gives 7.
bool parse_u32(std::string_view s, std::uint32_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Standard reason phrases for the status shown in error messages.
std::string_view reason_phrase(long code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// One client for the whole run: our agent, redirects (only to https) and
// certificate verification; no time limit, as the release may be large (each
// request is bounded in size and gives up when it stalls: bounded()).
Result<std::unique_ptr<HttpClient>, HttpError> make_client() {
    // Redirects that leave https are refused.
    HttpClientOptions o;
    o.redirect_https_only = true;
#ifdef TARNWICK_TEST_SEAMS
    if (const char* ca = std::getenv("TARNWICK_TEST_CA_FILE"); ca && *ca) o.ca_file = ca;
#endif
    return HttpClient::create(std::move(o));
}

// The bytes of an executable's start that check_elf() looks at (and more).
constexpr std::size_t kElfHeadBytes = 64;

// The first 64 bytes of the running executable, fewer when it is shorter, empty when it cannot be
// opened; check_elf then skips its comparison.
std::string own_exe_header() {
    std::string header(kElfHeadBytes, '\0');
    FILE* f = std::fopen("/proc/self/exe", "rb");
    if (!f) return {};
    size_t n = std::fread(header.data(), 1, header.size(), f);
    std::fclose(f);
    header.resize(n);
    return header;
}

// Makes a rename in this directory durable; false when the directory cannot be opened or synced.
bool fsync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::string Version::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

Result<Version, std::string> parse_version(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    auto d1 = s.find('.');
    if (d1 == std::string_view::npos) return "invalid version: " + std::string(s);
    auto d2 = s.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return "invalid version: " + std::string(s);
    Version v;
    if (!parse_u32(s.substr(0, d1), v.major)) return "invalid major in " + std::string(s);
    if (!parse_u32(s.substr(d1 + 1, d2 - d1 - 1), v.minor)) return "invalid minor in " + std::string(s);
    if (!parse_u32(s.substr(d2 + 1), v.patch)) return "invalid patch in " + std::string(s);
    return v;
}

// Keeps the title as written beside its version, for display.
std::optional<std::pair<Version, std::string>> try_parse_version(std::string_view title) {
    auto v = parse_version(title);
    if (!v) return std::nullopt;
    return std::make_pair(*v, std::string(title));
}

namespace self_update {

std::string release_base_url() {
#ifdef TARNWICK_TEST_SEAMS
    if (const char* b = std::getenv("TARNWICK_TEST_RELEASE_BASE_URL"); b && *b) return b;
#endif
    // The build-time base URL; feed and asset URLs are appended to it directly, with no separator
    // added.
    return TARNWICK_RELEASE_BASE_URL;
}

std::string default_feed_url() { return release_base_url() + "releases.atom"; }

std::string default_target() {
#if defined(__x86_64__)
    return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
    return "aarch64-unknown-linux-gnu";
#elif defined(__i386__)
    return "i686-unknown-linux-gnu";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64gc-unknown-linux-gnu";
#else
    return "unknown-unknown-linux-gnu";
#endif
}

std::string asset_name(std::string_view target) { return std::string(target) + std::string(kAssetSuffix); }

// For each "<entry>", the text of the next "<title>...</title>" is taken as is, with no trimming
// or entity decoding; "<entry><title>v1.2.0</title>" gives "v1.2.0".
std::vector<std::string> release_titles(std::string_view feed) {
    std::vector<std::string> titles;
    size_t cursor = 0;
    for (;;) {
        size_t entry = feed.find("<entry>", cursor);
        if (entry == std::string_view::npos) break;
        cursor = entry + 7;
        size_t open = feed.find("<title>", cursor);
        if (open == std::string_view::npos) continue;
        size_t close = feed.find("</title>", open + 7);
        if (close == std::string_view::npos) continue;
        titles.emplace_back(feed.substr(open + 7, close - open - 7));
        cursor = close + 8;
    }
    return titles;
}

std::optional<std::pair<Version, std::string>> latest_release(const std::vector<std::string>& titles) {
    std::optional<std::pair<Version, std::string>> best;
    for (const auto& t : titles) {
        auto v = try_parse_version(t);
        // With >=, a later title of equal version replaces an earlier one; titles that do not
        // parse are ignored.
        if (v && (!best || v->first >= best->first)) best = std::move(v);
    }
    return best;
}

// Checks the ELF magic, then, when the own header is readable ELF, byte 4 (class), byte 5 (byte
// order) and bytes 18-19 (machine) against it.
Status<std::string> check_elf(std::string_view bytes, std::string_view own) {
    if (bytes.size() < 4 || bytes.substr(0, 4) != std::string_view("\x7f"
                                                                   "ELF",
                                                                   4))
        return std::string("Downloaded file is not a valid ELF binary");
    // Class (32/64 bit), byte order and machine must match the running executable.
    if (own.size() >= 20 && own.substr(0, 4) == std::string_view("\x7f"
                                                                 "ELF",
                                                                 4)) {
        if (bytes.size() < 20 || bytes[4] != own[4] || bytes[5] != own[5] || bytes.substr(18, 2) != own.substr(18, 2))
            return std::string("Downloaded binary is for another architecture than this executable");
    }
    return Unit{};
}

// The temporary name is "<exe>.<pid>.tmp"; O_EXCL and O_NOFOLLOW make creation fail rather than
// reuse any existing file or link at that name.
Result<StagedExecutable, std::string> StagedExecutable::create() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::string("Cannot determine current executable path");
    StagedExecutable staged;
    staged.exe_ = exe;
    staged.tmp_ = exe;
    staged.tmp_ += fmt::format(".{}.tmp", ::getpid());
    staged.fd_ = ::open(staged.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (staged.fd_ < 0) {
        // The file at that name was not created here, so the destructor must not unlink it.
        staged.tmp_.clear();  // not ours to remove
        return std::string("Failed to write temporary file");
    }
    return staged;
}

// The source gives up its descriptor and path, so only one object closes and unlinks them.
StagedExecutable::StagedExecutable(StagedExecutable&& o) noexcept
    : exe_(std::move(o.exe_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)) {
    o.tmp_.clear();
}

// Unlinks the temporary file unless install cleared tmp_ after renaming it into place.
StagedExecutable::~StagedExecutable() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

bool StagedExecutable::write(std::string_view bytes) { return fd_ >= 0 && write_all(fd_, bytes) == 0; }

Status<std::string> StagedExecutable::install() {
    // The new file gets the old one's permission bits (0755 when they cannot be read).
    struct stat old {};
    // Only the permission bits are copied; for example mode 0100755 gives 0755, and special bits
    // above 0777 are dropped.
    const mode_t mode = ::stat(exe_.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0755;
    // The data is synced before the rename, so the executable name never points at a partly
    // written file.
    if (::fsync(fd_) != 0) return std::string("Failed to write temporary file");
    if (::fchmod(fd_, mode) != 0) return std::string("Failed to set executable permissions");
    // fd_ is set to -1 before closing, so the destructor never closes it a second time.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::string("Failed to write temporary file");
    if (::rename(tmp_.c_str(), exe_.c_str()) != 0)
        return "Failed to replace current binary - maybe missing write permission? Try running with sudo "
               "or reinstall from " +
               release_base_url();
    // Cleared so the destructor leaves the installed file alone.
    tmp_.clear();
    // Its result is not checked; the install has already happened.
    fsync_dir(exe_.parent_path());
    return Unit{};
}

Status<std::string> check_and_update(const Options& o) {
    auto made = make_client();
    if (!made) return made.error().message;
    HttpClient& client = **made;
    const std::string asset = asset_name(o.target);

    std::printf("Checking for updates at %s...\n", o.feed_url.c_str());
    std::fflush(stdout);
    auto feed = client.get(o.feed_url, bounded(kTextLimit));
    if (!feed) {
        // A failure at the request stage and a failure reading the reply give different messages.
        return failure(feed.error().stage == HttpError::Stage::request ? "Failed to fetch release feed"
                                                                       : "Failed to read release feed",
                       feed.error(), kTextLimit);
    }
    // Read as text like every other reply: a stray byte becomes U+FFFD.
    const std::string feed_text = to_utf8_lossy(feed->body);

    auto titles = release_titles(feed_text);
    if (titles.empty()) {
        std::printf("No releases found in feed.\n");
        return Unit{};
    }
    auto latest = latest_release(titles);
    if (!latest) {
        std::printf("No valid releases found in feed.\n");
        return Unit{};
    }
    std::printf("Latest release: %s\n", latest->second.c_str());
    Version own = *parse_version(kVersion);
    const Version& rel = latest->first;
    // An equal or older release counts as up to date.
    if (!(rel > own)) {
        std::printf("Already up to date (current: %s, latest: %s)\n", own.to_string().c_str(), rel.to_string().c_str());
        return Unit{};
    }
    std::printf("Update available: %s -> %s\n", own.to_string().c_str(), rel.to_string().c_str());
    const std::string url = release_binary_url(rel, asset);
    if (o.dry_run) {
        std::printf("Would download: %s\n", url.c_str());
        return Unit{};
    }
    std::printf("Downloading %s...\n", url.c_str());
    std::fflush(stdout);
    // The download goes straight to its temporary file beside the executable,
    // hashed on the way; the file is removed unless it is installed.
    auto staged = StagedExecutable::create();
    if (!staged) return staged.error();
    const std::size_t asset_limit = env_number("TARNWICK_TEST_ASSET_LIMIT_BYTES", kAssetLimit);
    HttpRequestOptions asset_request = bounded(asset_limit);
    Sha256 hash;
    std::string head;  // the first bytes, for the ELF check
    bool write_failed = false;
    // head gathers the first 64 bytes across pieces (40 then 100 bytes give 40, then 24);
    // returning false after a failed write ends the transfer.
    asset_request.body_sink = [&](std::string_view piece) {
        if (head.size() < kElfHeadBytes) head.append(piece.substr(0, kElfHeadBytes - head.size()));
        hash.update(piece);
        write_failed = !staged->write(piece);
        return !write_failed;
    };
    auto dl = client.get(url, asset_request);
    if (!dl) {
        // Checked first, since a sink that refused a piece also makes the transfer fail.
        if (write_failed) return std::string("Failed to write temporary file");
        if (dl.error().stage == HttpError::Stage::request) return failure("Failed to download update", dl.error(), 0);
        if (dl.error().limit != HttpError::Limit::none)
            return failure("Failed to download update", dl.error(), asset_limit);
        return dl.error().message;
    }
    // A non-2xx body was still written to the temporary file; the destructor removes it when this
    // returns.
    if (dl->status < 200 || dl->status > 299)
        return fmt::format(
            "Download failed (HTTP {} {}) - no binary available for target '{}'. Try --target (e.g. "
            "x86_64-unknown-linux-gnu) or build from source.",
            dl->status, reason_phrase(dl->status), o.target);

    // The digest published beside the asset must match before anything is installed.
    auto digest = client.get(url + ".sha256", bounded(kTextLimit));
    if (!digest)
        return failure(fmt::format("Failed to download the checksum {}.sha256", url), digest.error(), kTextLimit);
    if (digest->status < 200 || digest->status > 299)
        return fmt::format("No checksum for the download (HTTP {} {} for {}.sha256)", digest->status,
                           reason_phrase(digest->status), url);
    // The digest is the first whitespace-separated token of the file, so "<hex>  <name>" lines
    // work; it is lowercased before comparing with the hex output.
    std::string_view d = digest->body;
    size_t b = d.find_first_not_of(" \t\r\n");
    d = b == std::string_view::npos ? std::string_view() : d.substr(b);
    d = d.substr(0, d.find_first_of(" \t\r\n"));
    std::string expected(d);
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string actual = hash.hex();
    // Exactly 64 hex digits are required before comparing.
    if (expected.size() != 64 || expected.find_first_not_of("0123456789abcdef") != std::string::npos)
        return fmt::format("The checksum file {}.sha256 holds no SHA-256 digest", url);
    if (expected != actual)
        return fmt::format("Checksum mismatch for the download: expected {}, got {}", expected, actual);

    // The ELF check comes after the digest check and before anything is renamed.
    if (auto elf = check_elf(head, own_exe_header()); !elf) return elf.error();
    if (auto r = staged->install(); !r) return r.error();
    std::printf("Successfully updated to v%s!\n", rel.to_string().c_str());
    std::printf("Restart any running tarnwick processes to use the new version.\n");
    return Unit{};
}

}  // namespace self_update

// For version 1.4.2 and asset "x86_64-unknown-linux-gnu-release" this gives
// "<base>1.4.2/dist/tarnwick-1.4.2-x86_64-unknown-linux-gnu-release".
std::string release_binary_url(const Version& v, std::string_view asset) {
    std::string ver = v.to_string();
    return fmt::format("{}{}/dist/tarnwick-{}-{}", self_update::release_base_url(), ver, ver, asset);
}

// Unset options take the default feed and the build target; a failure is logged, and nothing is
// returned to the caller.
void run_self_update(const std::optional<std::string>& feed_url, const std::optional<std::string>& target,
                     bool dry_run) {
    self_update::Options o;
    o.feed_url = feed_url ? *feed_url : self_update::default_feed_url();
    o.target = target ? *target : self_update::default_target();
    o.dry_run = dry_run;
    auto r = self_update::check_and_update(o);
    std::fflush(stdout);
    // stdout is flushed before the error is logged, so the progress lines come first.
    if (!r) log::error("Self-update failed: {}", r.error());
}

}  // namespace tarnwick

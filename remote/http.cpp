/*
 * Turns an http, https or s3 URL plus environment settings into a request target, then fetches
 * byte ranges of that object over several libcurl transfers at once. A caller first has resolve
 * fill a Target, then passes it to fetch, which runs one Transfer per Range on a multi handle. For
 * each attempt, start configures an easy handle and signs the request if needed, the two callbacks
 * collect headers and body, and judge decides whether the result is final, worth another try or an
 * error. Easy handles, connections, DNS entries and TLS sessions are shared by the whole process
 * behind mutexes, while everything else belongs to a single fetch call.
 */
#include "http.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace zelk_remote {
namespace {

// ---- Settings from the environment ----

const char *environment(const char *name) {
    const char *value = getenv(name);
    // A variable set to the empty string counts as unset, so callers fall through to their next
    // source or default.
    return value && *value ? value : nullptr;
}

std::string trimmed(const std::string &text) {
    // The casts to unsigned char below matter: isspace is undefined for negative char values,
    // which bytes above 127 can be. Text of nothing but spaces gives an empty string, because the
    // second loop stops at `begin`.
    size_t begin = 0, end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The profile's keys from an AWS credentials file (INI: "[name]", then
// "key = value" lines).  False when the file has no such profile.
bool read_profile(const std::string &path, const std::string &profile, Settings &settings, bool &file_exists) {
    FILE *file = fopen(path.c_str(), "r");
    file_exists = file != nullptr;
    if (!file) return false;
    char line[4096];
    bool inside = false, found = false;
    while (fgets(line, sizeof line, file)) {
        std::string text = trimmed(line);
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        if (text.front() == '[' && text.back() == ']') {
            // Spaces inside the brackets are dropped too, so "[ default ]" matches the profile
            // "default". Any other header ends the section.
            inside = trimmed(text.substr(1, text.size() - 2)) == profile;
            // Seeing the header is enough for success, even if no keys follow. read_settings can
            // then tell a profile with missing keys from a profile that does not exist.
            found = found || inside;
            continue;
        }
        // Splits at the first '=' only, so a value that itself contains '=' stays whole.
        size_t equals = text.find('=');
        if (!inside || equals == std::string::npos) continue;
        std::string key = trimmed(text.substr(0, equals)), value = trimmed(text.substr(equals + 1));
        if (key == "aws_access_key_id") settings.access_key = value;
        else if (key == "aws_secret_access_key") settings.secret_key = value;
        else if (key == "aws_session_token") settings.session_token = value;
    }
    fclose(file);
    return found;
}

// The whole number the variable `name` holds, within [low, high]; false
// with a reason when it holds something else.  `value` stays when unset.
bool number_setting(const char *name, long low, long high, const char *what, long &value, std::string &reason) {
    const char *text = environment(name);
    // Unset is a success that leaves `value` alone, which is why callers pass in the current
    // default.
    if (!text) return true;
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    // `*end` rejects trailing text such as the "s" in "30s", as well as text with no digits at
    // all; `errno` catches numbers too large for a long.
    if (*end || errno || number < low || number > high) {
        reason = std::string(name) + "=" + text + " is not a number " + what + "from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return false;
    }
    value = number;
    return true;
}

// Fills the settings in order of precedence: numbers and CA file for every URL, then, for S3 only,
// the region and credentials, with the environment's keys before the credentials file. Returning
// true with an empty access key means anonymous requests. On false, `settings` may be partly
// filled and should not be used.
bool read_settings(bool for_s3, Settings &settings, std::string &reason) {
    if (const char *ca = environment("ZELK_CA_FILE")) settings.ca_file = ca;
    // The defaults are converted to the units of their variables, so an unset variable comes back
    // unchanged: 65536 bytes become 64 KiB here and 65536 bytes again below. The ranges passed to
    // number_setting keep the later narrowing and shifts from overflowing.
    long attempts = settings.attempts, block_kib = long(settings.block_bytes >> 10),
         cache_mib = long(settings.cache_bytes >> 20);
    if (!number_setting("ZELK_HTTP_TIMEOUT", 1, 86400, "of seconds ", settings.timeout_seconds, reason) ||
        !number_setting("AWS_MAX_ATTEMPTS", 1, 20, "", attempts, reason) ||
        !number_setting("ZELK_REMOTE_BLOCK_KB", 4, 16384, "of KiB ", block_kib, reason) ||
        !number_setting("ZELK_REMOTE_CACHE_MB", 1, 65536, "of MiB ", cache_mib, reason))
        return false;
    settings.attempts = int(attempts);
    settings.block_bytes = size_t(block_kib) << 10;
    settings.cache_bytes = size_t(cache_mib) << 20;
    if (!for_s3) return true;
    const char *region = environment("AWS_REGION");
    if (!region) region = environment("AWS_DEFAULT_REGION");
    settings.region = region ? region : "us-east-1";
    const char *key = environment("AWS_ACCESS_KEY_ID"), *secret = environment("AWS_SECRET_ACCESS_KEY");
    // Half a key pair is an error instead of a reason to look in the file, so that a key from one
    // source is never combined with a secret from another. The session token is likewise taken
    // from the environment only along with both keys.
    if (key || secret) {
        if (!key || !secret) {
            reason = std::string(key ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID") + " is not set, but " +
                     (key ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY") + " is";
            return false;
        }
        settings.access_key = key;
        settings.secret_key = secret;
        if (const char *token = environment("AWS_SESSION_TOKEN")) settings.session_token = token;
        return true;
    }
    // The credentials file: the profile asked for must be there; without a
    // profile asked for and no file, requests go anonymous.
    const char *profile = environment("AWS_PROFILE");
    std::string path;
    if (const char *file = environment("AWS_SHARED_CREDENTIALS_FILE")) path = file;
    else if (const char *home = environment("HOME")) path = std::string(home) + "/.aws/credentials";
    bool exists = false;
    // With no profile asked for, "default" is tried, and its absence is no error. A profile that
    // is present but incomplete is an error either way.
    if (!path.empty() && read_profile(path, profile ? profile : "default", settings, exists)) {
        if (settings.access_key.empty() || settings.secret_key.empty()) {
            reason = "the profile \"" + std::string(profile ? profile : "default") + "\" in " + path +
                     " lacks aws_access_key_id or aws_secret_access_key";
            return false;
        }
        return true;
    }
    if (profile) {
        reason = "the profile \"" + std::string(profile) + "\" is not in " + (path.empty() ? "~/.aws/credentials" : path);
        return false;
    }
    // resolve derives `sign` from the access key, so clearing it is what makes the requests
    // anonymous.
    settings.access_key.clear();
    return true;
}

// ---- URLs ----

// S3's encoding of a key's path: every byte but the unreserved ones and '/'.
std::string encode_path(const std::string &path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : path) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            encoded += char(c);
        } else {
            // The byte's high and low halves each pick one hex digit: a space, 0x20, becomes
            // "%20". Upper-case digits are what the signature's canonical form requires.
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return encoded;
}

// "HOST[:PORT]" and the path of an http(s) URL `url` after its scheme.
bool split_authority(const std::string &rest, std::string &authority, std::string &path) {
    // "localhost:8080/a/b.h5" gives "localhost:8080" and "/a/b.h5". Without a slash the whole text
    // is the authority and the path is empty.
    size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == std::string::npos ? "" : rest.substr(slash);
    return !authority.empty();
}

// ---- Signing ----

std::string hex_of(const unsigned char *bytes, size_t count) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

std::string sha256_hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_of(digest, length);
}

// Returns the raw digest bytes, not hex, because authorization feeds each result in as the key of
// the next call.
std::string hmac(const std::string &key, const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(data.data()), data.size(),
         digest, &length);
    return std::string(reinterpret_cast<const char *>(digest), length);
}

// Goes out as the x-amz-content-sha256 header and also into the signed text, in authorization.
// Both places must use the same value or the signature will not match.
const char empty_payload_hash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The names are in lower case and sorted, as Signature Version 4 demands, and must list exactly
// the headers that authorization puts into the canonical request, in the same order. A header
// added here has to be added there and in start as well.
std::string signed_headers(const Target &target) {
    return target.settings.session_token.empty() ? "host;x-amz-content-sha256;x-amz-date"
                                                 : "host;x-amz-content-sha256;x-amz-date;x-amz-security-token";
}

// ---- Connections ----

// One connection cache (with DNS and TLS sessions) for all transfers, so
// that a file's requests go over connections already open.
struct Shared {
    CURLSH *share = nullptr;
    // One mutex for each kind of data libcurl can share, indexed by the curl_lock_data value its
    // callbacks receive.
    pthread_mutex_t locks[CURL_LOCK_DATA_LAST];
    pthread_mutex_t idle_mutex = PTHREAD_MUTEX_INITIALIZER;
    // Easy handles not in use, guarded by `idle_mutex`. A handle is either in here or owned by one
    // Transfer.
    std::vector<CURL *> idle;
};

Shared &shared() {
    // The static initialiser runs once even when several threads arrive together; the others wait
    // for it. The object is never deleted, so it stays usable by threads still running while the
    // process exits. The lock callbacks call shared() themselves, so nothing in the initialiser
    // may trigger them before it has returned.
    static Shared *s = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        Shared *made = new Shared;
        for (pthread_mutex_t &m : made->locks) pthread_mutex_init(&m, nullptr);
        made->share = curl_share_init();
        // The leading + turns the lambda into a plain function pointer. curl_share_setopt takes
        // variable arguments, so no conversion would happen by itself.
        curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC, +[](CURL *, curl_lock_data data, curl_lock_access, void *) {
            pthread_mutex_lock(&shared().locks[data]);
        });
        curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, +[](CURL *, curl_lock_data data, void *) {
            pthread_mutex_unlock(&shared().locks[data]);
        });
        curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return made;
    }();
    return *s;
}

// Reuses an idle handle if there is one, else makes a new one; null when libcurl cannot. The reset
// drops every option of the earlier use, including pointers to a Transfer that may be gone by now.
CURL *take_handle() {
    Shared &s = shared();
    pthread_mutex_lock(&s.idle_mutex);
    CURL *easy = nullptr;
    if (!s.idle.empty()) {
        easy = s.idle.back();
        s.idle.pop_back();
    }
    pthread_mutex_unlock(&s.idle_mutex);
    if (easy) curl_easy_reset(easy);
    else easy = curl_easy_init();
    return easy;
}

// Takes ownership of `easy`, which must already be off its multi handle. Up to 64 handles are
// kept; `easy` is set to null once the pool holds it, so that only a surplus handle is destroyed,
// and that happens outside the lock.
void give_back(CURL *easy) {
    Shared &s = shared();
    pthread_mutex_lock(&s.idle_mutex);
    if (s.idle.size() < 64) {
        s.idle.push_back(easy);
        easy = nullptr;
    }
    pthread_mutex_unlock(&s.idle_mutex);
    if (easy) curl_easy_cleanup(easy);
}

// ---- One transfer ----

constexpr size_t kept_error_text = 2048;

// The state of one range across all its attempts. `attempt` and `range` last for the whole fetch,
// while start resets the results of the previous try. libcurl holds pointers to this object and to
// `curl_error` during a transfer, so it must not move then.
struct Transfer {
    Range *range = nullptr;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    std::string status_line, content_range, error_text;
    size_t got = 0;
    bool overflow = false, whole_object = false;
    char curl_error[CURL_ERROR_SIZE] = {};
    int attempt = 0;
};

// libcurl calls this once for each complete header line, which is not null-terminated, hence the
// copy into a string. Returning anything but the byte count would abort the transfer. Header names
// are compared without case, since servers differ and HTTP/2 sends them in lower case.
size_t on_header(char *data, size_t size, size_t count, void *user) {
    Transfer &t = *static_cast<Transfer *>(user);
    size_t bytes = size * count;
    std::string line(data, bytes);
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new response (after a redirect or a 100): what came before is void.
        t.status_line = trimmed(line);
        t.content_range.clear();
    } else if (line.size() > 14 && strncasecmp(line.c_str(), "content-range:", 14) == 0) {
        t.content_range = trimmed(line.substr(14));
    }
    return bytes;
}

// Writes a partial response straight into the caller's buffer and keeps the beginning of an error
// body for the message. Returning 0 for a non-empty block makes libcurl stop with a write error;
// the flag set just before tells judge the real cause.
size_t on_body(char *data, size_t size, size_t count, void *user) {
    Transfer &t = *static_cast<Transfer *>(user);
    size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) {
        // Checked before the copy, because `into` has room for `size` bytes only, whatever the
        // server sends.
        if (t.got + bytes > t.range->size) {
            t.overflow = true;
            return 0;
        }
        memcpy(t.range->into + t.got, data, bytes);
        t.got += bytes;
        return bytes;
    }
    if (status == 200) {
        // The whole object instead of the range: stopped here, before it
        // fills memory.
        t.whole_object = true;
        return 0;
    }
    // Beyond the 2048 bytes kept, the rest of an error body is discarded but still reported as
    // consumed, so the transfer ends normally and judge sees the HTTP status instead of a write
    // error.
    if (t.error_text.size() < kept_error_text) t.error_text.append(data, std::min(bytes, kept_error_text - t.error_text.size()));
    return bytes;
}

// The server's own words from an error body: S3's <Message> (with its
// <Code>), else the text of the body without markup, on one line.
std::string server_text(const std::string &body) {
    // The text between the first opening tag and the closing tag after it; empty when either is
    // missing, as in a body cut off at the kept length.
    auto element = [&](const char *name) {
        std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">";
        size_t begin = body.find(open);
        if (begin == std::string::npos) return std::string();
        begin += open.size();
        size_t end = body.find(close, begin);
        return end == std::string::npos ? std::string() : body.substr(begin, end - begin);
    };
    std::string code = element("Code"), message = element("Message"), text;
    if (!message.empty()) {
        text = code.empty() ? message : code + ": " + message;
    } else {
        std::string title = element("title");
        if (!title.empty()) {
            text = title;
        } else {
            bool in_tag = false;
            for (char c : body) {
                if (c == '<') in_tag = true;
                else if (c == '>') in_tag = false;
                else if (!in_tag) text += c;
            }
        }
    }
    // Runs of white space become one space and control characters are dropped, so the text cannot
    // break a one-line message. Bytes above 127 pass through, which keeps UTF-8 text readable.
    std::string line;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (isspace(u)) {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else if (u >= 32 && u != 127) {
            line += c;
        }
    }
    line = trimmed(line);
    // 197 bytes and the three dots make exactly 200.
    if (line.size() > 200) line = line.substr(0, 197) + "...";
    return line;
}

// Prepares one attempt but does not run it: fetch adds the handle to its multi handle afterwards.
// False only when no easy handle could be had. Everything the previous attempt left in `t` is
// cleared first, so that judge cannot mix two attempts.
bool start(const Target &target, Transfer &t) {
    t.easy = take_handle();
    if (!t.easy) return false;
    t.got = 0;
    t.overflow = t.whole_object = false;
    t.status_line.clear();
    t.content_range.clear();
    t.error_text.clear();
    t.curl_error[0] = 0;
    CURL *e = t.easy;
    const Settings &settings = target.settings;
    curl_easy_setopt(e, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, shared().share);
    // Keeps libcurl from using signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Otherwise libcurl would resolve "/./" and "/../" in the path before sending it, and an
    // object key containing them would no longer match the path that was signed.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may not lead from TLS to plain HTTP; a signed request is
    // not followed (its signature names the host).
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, target.https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, target.sign ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 8L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, settings.timeout_seconds);
    // Less than 1 byte per second for the whole timeout counts as stalled. A slow transfer that
    // still makes progress is not cut off, however long it takes.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, settings.timeout_seconds);
    if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "libzelk/1.0");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.curl_error);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Lets fetch find the Transfer again from the easy handle in a completion message.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    char range[64];
    // Both ends of an HTTP range are inclusive: offset 100 and size 50 give "100-149". The size
    // must therefore be at least 1.
    snprintf(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(t.range->offset),
             static_cast<unsigned long long>(t.range->offset + t.range->size - 1));
    curl_easy_setopt(e, CURLOPT_RANGE, range);
    // libcurl does not copy the header list, so it has to live until the transfer is over. The
    // list of the previous attempt is freed here and the last one at the end of fetch.
    if (t.headers) curl_slist_free_all(t.headers);
    t.headers = nullptr;
    if (target.sign) {
        // Signed again at every attempt: a signature holds for minutes.
        char date[32];
        time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &utc);
        // These lines must carry the same host, date and payload hash that authorization signs, so
        // the one `date` string serves both.
        std::string lines[] = {"Host: " + target.host, std::string("x-amz-date: ") + date,
                               std::string("x-amz-content-sha256: ") + empty_payload_hash,
                               "Authorization: " + authorization(target, date)};
        for (const std::string &line : lines) t.headers = curl_slist_append(t.headers, line.c_str());
        if (!target.settings.session_token.empty())
            t.headers = curl_slist_append(t.headers, ("x-amz-security-token: " + target.settings.session_token).c_str());
    }
    if (t.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return true;
}

// `retry` is only advice: fetch turns it into a failure once the attempts are used up.
enum class Verdict { done, retry, fail };

// What became of a finished transfer; `reason` says why it failed.
Verdict judge(const Settings &settings, Transfer &t, CURLcode result, uint64_t &object_size, std::string &reason) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // The two flags come before `result`, because stopping in on_body shows up there as a mere
    // write error, which would hide the reason.
    if (t.whole_object) {
        reason = "the server ignores Range requests (it answered a ranged GET with the whole object)";
        return Verdict::fail;
    }
    if (t.overflow) {
        reason = "the server sent more bytes than the range asked for";
        return Verdict::fail;
    }
    if (result != CURLE_OK) {
        reason = t.curl_error[0] ? t.curl_error : curl_easy_strerror(result);
        if (result == CURLE_OPERATION_TIMEDOUT)
            reason = "no answer or progress for " + std::to_string(settings.timeout_seconds) + " s (ZELK_HTTP_TIMEOUT)";
        // Broken or refused connections and timeouts may pass, so they are tried again. Everything
        // else, such as an unknown host or a certificate that fails verification, is reported at
        // once.
        switch (result) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return Verdict::retry;
        default:
            return Verdict::fail;
        }
    }
    // "HTTP/1.1 404 Not Found": the code and the server's phrase for it.
    size_t space = t.status_line.find(' ');
    std::string status_text = space == std::string::npos ? std::to_string(status) : t.status_line.substr(space + 1);
    if (status != 206) {
        std::string text = server_text(t.error_text);
        reason = "HTTP " + status_text + (text.empty() ? "" : ": " + text);
        // A range starting at byte 0 can be unsatisfiable only if there is no byte 0.
        if (status == 416 && t.range->offset == 0) reason = "the object is empty (" + reason + ")";
        // Server errors and "too many requests" may pass; other answers, such as 403 or 404, would
        // be the same next time.
        return status >= 500 || status == 429 ? Verdict::retry : Verdict::fail;
    }
    // "bytes FIRST-LAST/TOTAL": the range asked for, or its part within the object.
    unsigned long long first = 0, last = 0, total = 0;
    char star = 0;
    int fields = sscanf(t.content_range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total);
    bool total_known = fields == 3;
    if (fields == 2 && sscanf(t.content_range.c_str(), "bytes %llu-%llu/%c", &first, &last, &star) == 3 && star == '*')
        fields = 3;
    if (fields != 3 || first != t.range->offset || last < first || last - first + 1 > t.range->size) {
        reason = "the server answered with another range than asked for (Content-Range: " +
                 (t.content_range.empty() ? std::string("none") : t.content_range) + ")";
        return Verdict::fail;
    }
    // Compares the bytes received with what the server announced, not with what was asked for, as
    // the object may end inside the range.
    if (t.got != last - first + 1) {
        reason = "the response ended before its range did";
        return Verdict::retry;
    }
    if (total_known) {
        // Bytes of two objects must not mix: one replaced since the open
        // (by one of another size) is refused.
        if (object_size != 0 && total != object_size) {
            reason = "the object changed since it was opened (" + std::to_string(object_size) + " bytes, now " +
                     std::to_string(total) + ")";
            return Verdict::fail;
        }
        // The first known total is stored for the caller and binds every range judged after it, so
        // the ranges of one fetch are checked against each other even if it began at 0.
        object_size = total;
    }
    // A short answer is accepted only at the object's end. For offset 1000 and size 500, "bytes
    // 1000-1199/1200" passes with 200 bytes, since 1199 + 1 is the total; with a total of 9000, or
    // an unknown one, it is refused.
    if (t.got < t.range->size && !(total_known && last + 1 == total)) {
        reason = "the server sent less than the range asked for";
        return Verdict::fail;
    }
    t.range->got = t.got;
    return Verdict::done;
}

// Clearing `easy` makes a second call harmless and lets the clean-up loop in fetch skip this
// transfer. The header list is left alone.
void finish(Transfer &t) {
    if (t.easy) give_back(t.easy);
    t.easy = nullptr;
}

}  // namespace

bool resolve(const char *url, Target &target, std::string &reason) {
    std::string text = url;
    std::string authority, path;
    if (text.compare(0, 7, "http://") == 0 || text.compare(0, 8, "https://") == 0) {
        target.https = text[4] == 's';
        if (!split_authority(text.substr(target.https ? 8 : 7), authority, path)) {
            reason = "the URL names no host";
            return false;
        }
        target.url = text;
        // No credentials are looked up for plain URLs, and `sign` keeps its default of false.
        return read_settings(false, target.settings, reason);
    }
    if (text.compare(0, 5, "s3://") != 0) {
        reason = "not an http://, https:// or s3:// URL";
        return false;
    }
    std::string rest = text.substr(5);
    size_t slash = rest.find('/');
    std::string bucket = rest.substr(0, slash), key = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (bucket.empty() || key.empty()) {
        reason = "an s3:// URL needs a bucket and a key (s3://BUCKET/KEY)";
        return false;
    }
    if (!read_settings(true, target.settings, reason)) return false;
    const char *endpoint = environment("AWS_ENDPOINT_URL_S3");
    if (!endpoint) endpoint = environment("AWS_ENDPOINT_URL");
    std::string base;
    if (endpoint) {
        // S3-compatible stores: path-style under the endpoint.
        base = endpoint;
        while (!base.empty() && base.back() == '/') base.pop_back();
        bool https = base.compare(0, 8, "https://") == 0;
        if (!https && base.compare(0, 7, "http://") != 0) {
            reason = "AWS_ENDPOINT_URL=" + base + " is not an http:// or https:// URL";
            return false;
        }
        target.https = https;
        if (!split_authority(base.substr(https ? 8 : 7), authority, path)) {
            reason = "AWS_ENDPOINT_URL=" + base + " names no host";
            return false;
        }
        target.canonical_uri = encode_path(path + "/" + bucket + "/" + key);
    } else if (bucket.find('.') != std::string::npos) {
        // A bucket with dots does not match the wildcard certificate of
        // virtual-hosted names.
        authority = "s3." + target.settings.region + ".amazonaws.com";
        target.https = true;
        target.canonical_uri = encode_path("/" + bucket + "/" + key);
    } else {
        authority = bucket + ".s3." + target.settings.region + ".amazonaws.com";
        target.https = true;
        target.canonical_uri = encode_path("/" + key);
    }
    target.host = authority;
    target.url = std::string(target.https ? "https://" : "http://") + authority + target.canonical_uri;
    target.sign = !target.settings.access_key.empty();
    return true;
}

std::string authorization(const Target &target, const std::string &amz_date) {
    const Settings &s = target.settings;
    // The first eight characters of the timestamp, YYYYMMDD. The day is part of both the scope and
    // the signing key, so both must come from the same `amz_date`.
    std::string day = amz_date.substr(0, 8);
    std::string scope = day + "/" + s.region + "/s3/aws4_request";
    std::string headers = "host:" + target.host + "\n" + "x-amz-content-sha256:" + empty_payload_hash + "\n" +
                          "x-amz-date:" + amz_date + "\n";
    if (!s.session_token.empty()) headers += "x-amz-security-token:" + s.session_token + "\n";
    // The second newline after the URI stands for an empty query string. Each header line brings
    // its own newline, so the one added after `headers` makes the blank line that the format
    // requires.
    std::string canonical = "GET\n" + target.canonical_uri + "\n\n" + headers + "\n" + signed_headers(target) + "\n" +
                            empty_payload_hash;
    std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
    // Read from the inside out: the secret signs the day, that result signs the region, then the
    // service, then the fixed ending. These are the parts of `scope` in the same order, and a
    // mismatch makes the server reject the signature.
    std::string key = hmac(hmac(hmac(hmac("AWS4" + s.secret_key, day), s.region), "s3"), "aws4_request");
    std::string signature = hmac(key, to_sign);
    return "AWS4-HMAC-SHA256 Credential=" + s.access_key + "/" + scope + ", SignedHeaders=" + signed_headers(target) +
           ", Signature=" + hex_of(reinterpret_cast<const unsigned char *>(signature.data()), signature.size());
}

bool fetch(const Target &target, Range *ranges, size_t count, int connections, uint64_t &object_size,
           std::string &reason) {
    if (count == 0) return true;
    CURLM *multi = curl_multi_init();
    if (!multi) {
        reason = "libcurl could not start a transfer";
        return false;
    }
    // Sized once and never grown, because libcurl and the private pointers refer to the elements
    // by address.
    std::vector<Transfer> transfers(count);
    std::vector<size_t> waiting;  // by index, taken from the back
    // Pushed in reverse so that taking from the back starts the ranges in the caller's order:
    // three ranges are stored as 2, 1, 0.
    for (size_t i = count; i-- > 0;) {
        transfers[i].range = &ranges[i];
        waiting.push_back(i);
    }
    std::vector<size_t> again;
    size_t running = 0;
    bool ok = true;
    int round = 1;
    while (ok && (!waiting.empty() || running > 0 || !again.empty())) {
        // Failed ranges wait until nothing else is pending or running, then go again together. The
        // pause stops growing at 6.4 s, from the seventh round on.
        if (waiting.empty() && running == 0) {
            // The round's passing failures, after a back-off that doubles
            // from 100 ms.
            usleep(useconds_t(100000) << (round - 1 < 6 ? round - 1 : 6));
            ++round;
            for (size_t i = again.size(); i-- > 0;) waiting.push_back(again[i]);
            again.clear();
        }
        // `connections` must be at least 1, or no transfer would ever start and the loop would not
        // end.
        while (!waiting.empty() && running < size_t(connections)) {
            Transfer &t = transfers[waiting.back()];
            waiting.pop_back();
            ++t.attempt;
            if (!start(target, t) || curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
                reason = "libcurl could not start a transfer";
                finish(t);
                ok = false;
                break;
            }
            ++running;
        }
        if (!ok) break;
        int still = 0;
        if (curl_multi_perform(multi, &still) != CURLM_OK) {
            reason = "libcurl failed";
            ok = false;
            break;
        }
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            // The message belongs to libcurl and is no longer valid once the handle is removed, so
            // the handle and result are copied out first.
            CURL *easy = message->easy_handle;
            CURLcode result = message->data.result;
            Transfer *which = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &which);
            Transfer &t = *which;
            size_t index = size_t(&t - transfers.data());
            curl_multi_remove_handle(multi, easy);
            --running;
            std::string why;
            Verdict verdict = judge(target.settings, t, result, object_size, why);
            finish(t);
            // `attempt` already counts the try just finished: with 3 attempts allowed, a range is
            // tried again after its first and second failure, and the third one ends the fetch.
            if (verdict == Verdict::retry && t.attempt < target.settings.attempts) {
                again.push_back(index);
            } else if (verdict != Verdict::done) {
                reason = why;
                if (t.attempt > 1) reason += " (after " + std::to_string(t.attempt) + " attempts)";
                ok = false;
            }
        }
        // Sleeps until a socket is ready or a second has passed. With nothing running there is
        // nothing to wait for, and the loop goes straight on to the next round or ends.
        if (ok && running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // After a failure some transfers may still be running. They are detached before their handles
    // go back to the pool, and all of this comes before the multi handle is destroyed.
    for (Transfer &t : transfers) {
        if (t.easy) {
            curl_multi_remove_handle(multi, t.easy);
            finish(t);
        }
        if (t.headers) curl_slist_free_all(t.headers);
    }
    curl_multi_cleanup(multi);
    return ok;
}

}  // namespace zelk_remote

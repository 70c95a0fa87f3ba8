// Ranged GETs of one object over libcurl: where the URL leads, how a
// request is signed, and fetching byte ranges on many connections at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk_remote {

// What the environment says about requests, read when a file is opened.
struct Settings {
    std::string ca_file;            // ZELK_CA_FILE
    long timeout_seconds = 30;      // ZELK_HTTP_TIMEOUT: connecting, or a transfer without progress
    int attempts = 3;               // AWS_MAX_ATTEMPTS: tries of a request that failed for a passing reason
    size_t block_bytes = 64 << 10;  // ZELK_REMOTE_BLOCK_KB: the metadata cache's blocks
    size_t cache_bytes = 64u << 20; // ZELK_REMOTE_CACHE_MB: its bound, per open file
    std::string access_key, secret_key, session_token;  // empty access_key: anonymous
    std::string region;             // AWS_REGION, AWS_DEFAULT_REGION, else us-east-1
};

// One object and how to ask for it.
struct Target {
    std::string url;             // what is requested
    std::string shown;           // the URL as messages name it
    bool https = false;
    bool sign = false;           // s3:// with credentials
    std::string host;            // the Host header signed (s3 only)
    std::string canonical_uri;   // the path signed (s3 only)
    Settings settings;
};

// Resolves `url` (http, https or s3) and the settings from the
// environment.  False with a reason when the URL or the settings are wrong.
bool resolve(const char *url, Target &target, std::string &reason);

// One byte range to fetch into `into`.  `got` is what arrived: `size`, or
// less where the object ends first.
struct Range {
    uint64_t offset = 0;
    size_t size = 0;
    unsigned char *into = nullptr;
    size_t got = 0;
};

// Fetches the ranges, up to `connections` at once, retrying passing
// failures with back-off; the object's size as the server gives it goes
// to `object_size`, which, when not 0, it must equal.  False with a reason (the HTTP status and the server's
// text where there is one) when a range could not be had.
bool fetch(const Target &target, Range *ranges, size_t count, int connections, uint64_t &object_size,
           std::string &reason);

// The AWS Signature Version 4 Authorization header's value of a GET with
// an empty body, at `amz_date` (YYYYMMDDTHHMMSSZ).
std::string authorization(const Target &target, const std::string &amz_date);

}  // namespace zelk_remote

// Files read over HTTP(S) and from S3-compatible object stores: a read-only
// HDF5 file driver of the library's own over libcurl.  Linked into the
// companion library only; nothing here is installed.
//
// A URL names the object:
//   http://HOST[:PORT]/PATH, https://HOST[:PORT]/PATH   fetched as given
//   s3://BUCKET/KEY                                      signed (AWS Signature
//     Version 4) when credentials are found, anonymous otherwise; through
//     AWS_ENDPOINT_URL path-style, else BUCKET.s3.REGION.amazonaws.com
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "chunks.h"

namespace zelk_remote {

// `url` for messages: without a query (a presigned URL carries its secret
// there) and without a password.
std::string shown(const char *url);

// A file access list that opens URLs through the driver, or a negative
// identifier.  The settings (credentials, region, endpoint, CA file,
// timeout) are read from the environment when the driver opens the file.
hid_t file_access();

// Fills the `count` ranges of the file whose driver handle is `file`, many
// at once, from any thread and without calling HDF5 (the chunk engine's
// FetchBytes); false when one could not be had.
bool fetch_for_engine(void *file, const zelk_chunks::FetchRange *ranges, size_t count);

// After HDF5 opened `file` through the driver: a paged file has its pages
// fetched whole from now on, and the page that holds the superblock at
// once.  False (with a reason for last_failure) when that fetch failed.
bool adapt_to(hid_t file);

// Why the calling thread's last open or read through the driver failed,
// in a few words for one message line; empty when it did not.
const std::string &last_failure();
void clear_failure();

}  // namespace zelk_remote

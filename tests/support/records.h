// Test support: the stricter readings of the pool records that tests and fuzz targets check the
// product's readers against.
#pragma once

#include <string_view>

#include "common/errors/result.h"
#include "records/records.h"

namespace tarnwick::records {

// Reads a Job from text holding exactly one JSON value (white space around it allowed).
tarnwick::errors::Result<Job> ReadJob(std::string_view text);

// Reads the first JSON value of an HTTP body as a SubmitReply, strictly: a value of the wrong
// type fails the reply, as do a first value that is neither an object nor a null (which reads
// as an empty reply) and one that is no valid JSON.
tarnwick::errors::Result<SubmitReply> ReadSubmitReply(std::string_view body);

}  // namespace tarnwick::records

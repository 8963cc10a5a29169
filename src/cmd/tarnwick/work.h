// Work distribution and the mining workers: setJob publishes the current work record (see
// state.h), the workers search nonces on it and queue the shares they find.
#pragma once

#include <cstdint>

#include "common/errors/result.h"
#include "cmd/tarnwick/state.h"

namespace tarnwick {

// Body of worker thread `id`: mines the record in cur from a random start nonce, restarting
// on every new generation, idling while there is none; returns once stopping is set.
void worker(int64_t id);

// Starts n detached worker threads with the ids 0 to n - 1. Gives an error when the system
// refuses a thread; the threads started before it keep running.
errors::MaybeError startWorkers(int64_t n);

// The work value of one nonce on the worker's own header copy, whose witness it sets; matrix
// is the worker's buffer of 900 doubles. The one place where a nonce is evaluated.
double evaluate(pow::Header& own, uint64_t nonce, double* matrix);

// Evaluates up to `count` nonces following `nonce` on w (the first is nonce + 1, wrapping
// after 2^64 - 1), counting each in hashes, logging block candidates and offering each share
// to submitCh without waiting. Checks stopping before every nonce. Gives the last nonce
// evaluated.
uint64_t mineBatch(int64_t id, const work& w, pow::Header& own, uint64_t nonce, double* matrix,
                   int count);

}  // namespace tarnwick

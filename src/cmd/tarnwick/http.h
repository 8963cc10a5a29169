// HTTP work polling: the miner asks the pool for the current job every 2 seconds and posts
// each share, on libcurl.
#pragma once

#include "cmd/tarnwick/httpclient.h"
#include "cmd/tarnwick/pool.h"

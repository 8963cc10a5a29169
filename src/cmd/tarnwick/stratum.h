#pragma once

#include "cmd/tarnwick/pool.h"

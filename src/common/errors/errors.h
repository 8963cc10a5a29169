// Coded errors of the chain library: a numeric code beside the message text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/errors/result.h"

namespace tarnwick::errors {

// Builds the error of a code from its message template: each "%v" of the template is filled,
// in order, with the next parameter (numbers in decimal, texts unchanged). A code with a
// template gives a coded error carrying the code and the parameters; any other code gives a
// plain error "system internal error, cannot find the error code <code>".
Error Create(ErrorCode code, std::vector<Param> params = {});

// The message templates of the parameterised codes (1003, 1004, 1006, 1007). Built on first
// use, read-only afterwards, safe to read from any thread.
const std::map<ErrorCode, std::string>& ParameterizedErrors();

// The fixed coded errors without parameters (1001, 1002, 1005). Create does not consult them.
const std::map<ErrorCode, Error>& ConstErrors();

}  // namespace tarnwick::errors

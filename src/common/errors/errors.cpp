#include "common/errors/errors.h"

#include <string_view>
#include <type_traits>

namespace tarnwick::errors {

const std::map<ErrorCode, std::string>& ParameterizedErrors() {
  static const std::map<ErrorCode, std::string> kTable{
      {1003, "Version not supported: %v"},
      {1004, "Invalid address length %v, expected length is %v"},
      {1006, "Shard number invalid: %v"},
      {1007, "Invalid account string: %v"},
  };
  return kTable;
}

const std::map<ErrorCode, Error>& ConstErrors() {
  static const std::map<ErrorCode, Error> kTable{
      {1001, Error(1001, "Could not decrypt key with given passphrase")},
      {1002, Error(1002, "Encryption auth key could not be empty")},
      {1005, Error(1005, "Repeat password is not equal to orignal one")},
  };
  return kTable;
}

namespace {

std::string plainText(const Param& p) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return v;
        } else {
          return std::to_string(v);
        }
      },
      p);
}

// Fills each "%v" of tmpl with the next parameter. A placeholder without a parameter is
// written "%!v(MISSING)" so that a caller's mistake shows in the text; surplus parameters
// are ignored.
std::string fill(std::string_view tmpl, const std::vector<Param>& params) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 'v') {
      out += next < params.size() ? plainText(params[next]) : std::string("%!v(MISSING)");
      ++next;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// Build both tables during start-up, before any caller runs.
[[maybe_unused]] const bool kTablesBuilt = (ParameterizedErrors(), ConstErrors(), true);

}  // namespace

Error Create(ErrorCode code, std::vector<Param> params) {
  const auto& table = ParameterizedErrors();
  auto it = table.find(code);
  if (it == table.end()) {
    return Error("system internal error, cannot find the error code " + std::to_string(code));
  }
  std::string msg = fill(it->second, params);
  return Error(code, std::move(msg), std::move(params));
}

}  // namespace tarnwick::errors

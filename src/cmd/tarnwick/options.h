// The command line of the miner, parsed without any option library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// Values of the options.
struct Options {
  std::string pool;
  std::string http;
  std::string user;
  std::string worker;
  int64_t threads = 0;
  int64_t bench = 0;
  // Unset until the option is given, so that an empty value is told from none.
  std::optional<std::string> tlsFingerprint;
  bool version = false;  // print the version and exit
  std::string proxy;     // -proxy, empty for none (see proxyOption)
};

// The defaults: -pool is the built-in pool host with port 3341, -threads the given processor
// count, everything else empty or 0.
Options defaultOptions(int64_t processors);

// What parsing the arguments gave: the values, a request for help, or an error line.
struct ParseOutcome {
  enum Kind { Ok, Help, Error };
  Kind kind = Ok;
  Options options;      // meaningful when kind is Ok
  std::string message;  // the error line (without line feed) when kind is Error
  // The arguments after the options, which are not read (when kind is Ok), and whether the
  // options ended at "--" rather than at a word that is not an option.
  std::vector<std::string> ignored;
  bool endedAtDashes = false;
};

// Parses the arguments that follow the program name, starting from the given defaults.
// Both "-name value" and "-name=value", with one or two dashes; a yes-or-no option (-version)
// takes no value but may be given one with "=" (true, false, 1, 0, t, f in the usual cases).
// Parsing stops at the first argument not beginning with a dash, at a lone "-" and after "--";
// the last value wins.
ParseOutcome parseOptions(const std::vector<std::string>& args, const Options& defaults);

// The log line's text for the arguments that parsing left unread, or nothing when there are
// none: `ignoring "rig1 -threads 1": options come before any other word` (or `options end at
// --`), the words quoted as one text with escapes.
std::optional<std::string> ignoredText(const ParseOutcome& parsed);

// What -version prints: "tarnwick VERSION" and a line feed.
std::string versionLine();

// Parses an integer option value: decimal, 0x/0X hexadecimal or leading-0 octal, with an
// optional sign, within the signed 64-bit range. On failure gives the reason text
// ("parse error" or "value out of range").
std::pair<int64_t, std::string> parseInt64(std::string_view text);

// The option listing written after an error or on a help request, ending in a line feed.
std::string optionListing(std::string_view program, const Options& defaults);

// The logical processors this process may run on (its affinity mask), at least 1.
int64_t availableProcessors();

// Splits a -user text into the payout address and the worker name: at the first "." or "+"
// when it is not the first character; an explicit worker wins over the suffix.
std::pair<std::string, std::string> splitUser(const std::string& user, const std::string& worker);

// The machine's host name as the system reports it, or "default" when it is empty or cannot
// be had.
std::string hostNameOrDefault();

// The usage line printed when -user is missing (without line feed).
std::string usageLine();

}  // namespace tarnwick

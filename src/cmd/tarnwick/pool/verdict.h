// The pool's verdict on a share, counted the same way for both pool protocols.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

class Miner;

// What the pool said about one share.
struct Verdict {
  bool accepted = false;
  bool block = false;
  std::optional<std::string> error;  // the pool's error text; an error refuses the share
};

// The pool protocol a verdict came over. The two differ where their replies differ:
// - Line: an error counts as rejected ("share rejected: %s"); otherwise an accepted share counts
//   as accepted, a block also in blocks with "BLOCK accepted by pool!"; a reply that neither
//   accepts nor carries an error counts nowhere and writes nothing.
// - HTTP: an accepted share counts as accepted (a block also in blocks, without a log line);
//   anything else counts as rejected with "share rejected: %s" and the error text or nothing.
enum class Protocol { Line, HTTP };

// Counts one verdict in the miner's counters, writes its log line, and writes a status record
// after every verdict it counted. Tells whether it counted the verdict.
bool countVerdict(Miner& m, Protocol p, const Verdict& v);

}  // namespace tarnwick

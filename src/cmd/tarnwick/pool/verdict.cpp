#include "cmd/tarnwick/pool/verdict.h"

#include "cmd/tarnwick/miner.h"
#include "common/printable.h"

namespace tarnwick {

bool countVerdict(Miner& m, Protocol p, const Verdict& v) {
  const bool refused = p == Protocol::Line ? v.error.has_value() : !v.accepted;
  if (refused) {
    m.rejected.fetch_add(1);
    m.logf("share rejected: %s", EscapeText(v.error.value_or("")).c_str());
  } else if (v.accepted) {
    m.accepted.fetch_add(1);
    if (v.block) {
      m.blocks.fetch_add(1);
      if (p == Protocol::Line) m.logf("BLOCK accepted by pool!");
    }
  } else {
    return false;  // line protocol: neither accepted nor refused
  }
  m.emitStatus();
  return true;
}

}  // namespace tarnwick

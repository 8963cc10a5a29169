#include "cmd/tarnwick/pool/session.h"

#include "cmd/tarnwick/miner.h"
#include "common/printable.h"

namespace tarnwick {

void logShareLost(Miner& m, const Share& s, const errors::Error& why) {
  m.logf("share lost: job %s nonce %s: %s", EscapeText(*s.jobID).c_str(), s.nonce.c_str(),
         EscapeText(why.message()).c_str());
}

bool ForeignShares::keep(const Share& s, size_t own) {
  if (s.pool == own) {
    flush();
    return true;
  }
  if (count_ > 0 && s.pool != pool_) flush();
  pool_ = s.pool;
  ++count_;
  if (m_.submitCh.size() == 0) flush();
  return false;
}

void ForeignShares::flush() {
  if (count_ == 0) return;
  const std::string name = pool_ < eps_.size() ? eps_[pool_].text : std::to_string(pool_);
  m_.logf("dropped %zu share%s queued for %s", count_, count_ == 1 ? "" : "s",
          EscapeText(name).c_str());
  count_ = 0;
}

}  // namespace tarnwick

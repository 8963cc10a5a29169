#!/usr/bin/env python3
"""Cycle estimates of the kernel's seeding loop from llvm-mca, for processors not at hand.

Compiles, with the flags the build gives each file, a loop of the seeding step for each build
and lane mix the kernel has (the x86-64 AVX2 file, the arm64 scalar chains, the SVE file), takes
the loop out of the assembly and lets llvm-mca schedule it on the named processor models. A
hash seeds 30 rows of 1851 steps each, so the seeding alone costs 55530 lane-steps per hash.

    python3 scripts/kernel-mca.py [--mca llvm-mca-19]

Needs g++, aarch64-linux-gnu-g++ and an llvm-mca that knows the Neoverse models (LLVM 16 or
later: Debian 12's llvm 14 schedules every arm64 core as a Cortex-A57); scripts/install-deps.sh
--arm64 installs them.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
STEPS_PER_HASH = 30 * 1851

# (file, compiler, flags, [(label, lane type, lanes)], [processor models])
BUILDS = [
    ("lanes_avx2.cpp", "g++", ["-O3", "-mavx2"],
     [("AVX2 6 regs + 8 chains (32 lanes, pipelined batch)", "MixLanes<6, 8, true>", 32),
      ("AVX2 3 regs + 4 chains (16 lanes)", "MixLanes<3, 4, true>", 16)],
     [("x86_64", "znver3")]),
    ("lanes_portable.cpp", "g++", ["-O3"],
     [("portable 8 chains (x86-64 code)", "seedloop::ScalarLanes<8, true>", 8)],
     [("x86_64", "znver3")]),
    ("lanes_portable.cpp", "aarch64-linux-gnu-g++", ["-O3"],
     [("portable 8 chains (arm64 code)", "seedloop::ScalarLanes<8, true>", 8)],
     [("aarch64", "neoverse-n1"), ("aarch64", "neoverse-n2"), ("aarch64", "neoverse-v1"),
      ("aarch64", "neoverse-v2")]),
    ("lanes_arm64.cpp", "aarch64-linux-gnu-g++", ["-O3"],
     [("arm64 16 chains (the batch's, cores with SVE)", "MixLanes<0, 16, true>", 16),
      ("arm64 8 NEON regs", "MixLanes<8, 0, true>", 16),
      ("arm64 2 NEON regs + 12 chains", "MixLanes<2, 12, true>", 16),
      ("arm64 4 NEON regs + 8 chains (the batch's, no SVE)", "MixLanes<4, 8, true>", 16),
      ("arm64 6 NEON regs + 4 chains", "MixLanes<6, 4, true>", 16)],
     [("aarch64", "neoverse-n1"), ("aarch64", "neoverse-n2"), ("aarch64", "neoverse-v1"),
      ("aarch64", "neoverse-v2")]),
    ("lanes_sve.cpp", "aarch64-linux-gnu-g++",
     ["-O3", "-march=armv8.2-a+sve", "-msve-vector-bits=256"],
     [("SVE 4 regs", "MixLanes<4, 0, true>", 16),
      ("SVE 8 regs", "MixLanes<8, 0, true>", 32),
      ("SVE 3 regs + 4 chains", "MixLanes<3, 4, true>", 16),
      ("SVE 2 regs + 8 chains (the 16-lane batch's)", "MixLanes<2, 8, true>", 16),
      ("SVE 6 regs + 8 chains", "MixLanes<6, 8, true>", 32),
      ("SVE 4 regs + 16 chains (the pipelined batch's)", "MixLanes<4, 16, true>", 32)],
     [("aarch64", "neoverse-v1")]),
]


def harness(src, mixes):
    """The kernel file itself, plus one function per mix that runs n steps of it."""
    out = ['#include "pow/kernel/lanes/%s"' % src, "namespace tarnwick::pow::kernel::lanes {"]
    for i, (_, lane_type, lanes) in enumerate(mixes):
        out.append("""extern "C" [[gnu::noinline]] uint64_t mcaLoop%d(int n, const int64_t* seeds) {
  %s g;
  g.init(seeds);
#pragma GCC unroll 1
  for (int i = 0; i < n; ++i) g.step();
  g.start40();
  uint64_t w[%d] = {};
  g.store(0, w);
  uint64_t r = 0;
  for (uint64_t v : w) r ^= v;
  return r;
}""" % (i, lane_type, lanes))
    out.append("}")
    return "\n".join(out) + "\n"


BRANCH = re.compile(r"^\s+(j[a-z]+|b\.[a-z]+|b[a-z]{2}|cbn?z|tbn?z)\s+(?:[^,]*,\s*)*(\.L\w+)\s*$")


def loop_of(asm, name):
    """The largest loop of function name: from a label to the branch back to it."""
    lines = asm[asm.index("\n%s:\n" % name):]
    lines = lines[:lines.index("\t.size\t%s," % name)].split("\n")
    labels = {}
    best = None
    for i, line in enumerate(lines):
        m = re.match(r"^(\.L\w+):", line)
        if m:
            labels[m.group(1)] = i
            continue
        m = BRANCH.match(line)
        if m and m.group(2) in labels:
            body = [l for l in lines[labels[m.group(2)]:i + 1]
                    if l.startswith("\t") and not l.startswith("\t.")]
            if best is None or len(body) > len(best):
                best = body
    if best is None:
        raise SystemExit("no loop found in " + name)
    return "\n".join(best) + "\n"


def mca(tool, triple, cpu, loop):
    # GCC writes x86-64 assembly in AT&T syntax, which llvm-mca reads by default.
    r = subprocess.run([tool, "-mtriple=" + triple, "-mcpu=" + cpu, "-iterations=1000"],
                       input=loop, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("llvm-mca failed on %s:\n%s" % (cpu, r.stderr[-2000:]))
    cycles = int(re.search(r"Total Cycles:\s+(\d+)", r.stdout).group(1))
    return cycles / 1000.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mca", default=next((t for t in ("llvm-mca-19", "llvm-mca-18", "llvm-mca-17",
                                                       "llvm-mca-16", "llvm-mca")
                                           if shutil.which(t)), "llvm-mca"))
    args = ap.parse_args()
    print("llvm-mca: %s; cycles per loop iteration (one step of every lane), per lane-step, and "
          "the seeding's cycles per hash (%d lane-steps)" % (args.mca, STEPS_PER_HASH))
    print("%-52s %-12s %9s %9s %12s" % ("build", "model", "cyc/iter", "cyc/lane", "seed cyc/hash"))
    with tempfile.TemporaryDirectory() as tmp:
        for src, cxx, flags, mixes, models in BUILDS:
            if not shutil.which(cxx):
                print("(%s: %s is not installed)" % (src, cxx))
                continue
            cpp = os.path.join(tmp, "mca_" + src)
            with open(cpp, "w") as f:
                f.write(harness(src, mixes))
            asm = subprocess.run([cxx, "-std=c++20", "-ffp-contract=off", "-fno-fast-math", *flags,
                                  "-I", os.path.join(ROOT, "src"), "-S", "-o", "-", cpp],
                                 capture_output=True, text=True, check=True).stdout
            for i, (label, _, lanes) in enumerate(mixes):
                loop = loop_of(asm, "mcaLoop%d" % i)
                for arch, cpu in models:
                    triple = arch + "-linux-gnu"
                    per_iter = mca(args.mca, triple, cpu, loop)
                    per_lane = per_iter / lanes
                    print("%-52s %-12s %9.1f %9.2f %12.0f" % (label, cpu, per_iter, per_lane,
                                                             per_lane * STEPS_PER_HASH))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A short chaos run (about 80 s): the miner against misbehaving line and HTTP pools on
127.0.0.1. scripts/chaos.sh runs the long one; chaos_pool.py says what is mixed in and what is
checked."""

import json
import os
import sys
import tempfile
import unittest

import chaos_pool


class ChaosTest(unittest.TestCase):
    def test_miner_survives_a_misbehaving_pool(self):
        seed = int(os.environ.get("TARNWICK_CHAOS_SEED", "20261"))
        logs = tempfile.mkdtemp(prefix="tarnwick-chaos-")
        problems, figures = chaos_pool.Run(duration=75, seed=seed, life=36, restarted_slots=1,
                                           logs=logs).run()
        print(json.dumps(figures, sort_keys=True), file=sys.stderr)
        self.assertEqual(problems, [], "seed %d; miner output kept in %s" % (seed, logs))
        # The run did what it is for: losses, refusals, garbage and shares of both kinds.
        for key in ("line: connection losses seen by the miners", "line: connections refused",
                    "line: garbage lines sent", "line: accepted sent", "line: rejected sent",
                    "http: accepted sent", "http: rejected sent", "http: submit errors logged"):
            self.assertGreater(figures.get(key, 0), 0, key)


if __name__ == "__main__":
    unittest.main()

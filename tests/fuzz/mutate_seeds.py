#!/usr/bin/env python3
"""Writes COUNT inputs, each a seed file changed by a few random edits, into
OUT_DIR, drawn from a fixed SEED: fixed inputs for a fuzz target whose own
coverage feedback depends on the timing of threads, so that ctest runs the
same inputs on every machine and every run.

    mutate_seeds.py SEED COUNT OUT_DIR SEED_DIR...
"""
import os
import random
import sys

MAX_LEN = 4096
# Bytes that mean something to a request or a form.
INTERESTING = b"\x00\xff\r\n%&=+;:/\\\"-?# "


def edit(rng, data, seeds):
    """Returns `data` with one random edit."""
    op = rng.randrange(8)
    at = rng.randrange(len(data) + 1)
    if op == 0 and data:  # flip a bit
        at = rng.randrange(len(data))
        data[at] ^= 1 << rng.randrange(8)
    elif op == 1 and data:  # a random byte
        data[rng.randrange(len(data))] = rng.randrange(256)
    elif op == 2:  # insert random bytes
        data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    elif op == 3:  # insert a byte that means something
        data[at:at] = bytes([rng.choice(INTERESTING)]) * rng.randint(1, 4)
    elif op == 4 and data:  # erase a run
        del data[at:at + rng.randint(1, 16)]
    elif op == 5 and data:  # repeat a run
        start = rng.randrange(len(data))
        data[at:at] = data[start:start + rng.randint(1, 32)]
    elif op == 6:  # splice in a piece of another seed
        other = rng.choice(seeds)
        start = rng.randrange(len(other) + 1)
        data[at:] = other[start:] + data[at:at + rng.randint(0, 32)]
    elif op == 7 and len(data) >= 2:  # the leading bytes that pick a mode
        data[rng.randrange(2)] = rng.randrange(256)
    return data


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    seed, count, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    seeds = []
    for folder in sys.argv[4:]:
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                seeds.append(f.read())
    rng = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 6)):
            data = edit(rng, data, seeds)
        with open(os.path.join(out, "input-%06d" % i), "wb") as f:
            f.write(bytes(data[:MAX_LEN]))


if __name__ == "__main__":
    main()

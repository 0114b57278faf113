#!/usr/bin/env python3
"""The transfer status decision over every combination of its eleven inputs,
written from the rules as they are stated (not from the agent's code).

Prints one code per line; combination i sets input k to bit k of i, in the
order D U UD RATE INC REF MF PEERS CONN CONNDOWN NEEDUP."""

NAMES = ["D", "U", "UD", "RATE", "INC", "REF", "MF", "PEERS", "CONN", "CONNDOWN", "NEEDUP"]


def decide(v):
    D, U, UD, RATE, INC, REF, MF, PEERS, CONN, CONNDOWN, NEEDUP = (v[n] for n in NAMES)

    def upward(r):
        if NEEDUP:
            return 5 if r == 3 else 4
        return 7 if r == 0 else r

    def L(a):
        return 3 if (CONNDOWN if a else CONN) else 6

    def N():
        return 3 if not PEERS else upward(3)

    def B():
        return 5 if (not REF and U) else N()

    def J(a):
        if D or RATE:
            return 3
        if not PEERS:
            return 6
        return L(a)

    def C(a):
        if RATE:
            return B()
        if PEERS:
            r = L(a)
            if REF:
                return upward(r)
            if U:
                return 5 if r == 3 else 4
            return upward(r)
        if REF:
            return 6
        return 4 if U else 6

    if MF and not D:
        if not UD and not U:
            return J(True) if INC else 7
        if INC:
            return C(True)
        if not REF and U:
            return 4
        return 7 if not PEERS else upward(0)
    if MF and D:
        if UD:
            return B()
        if not U:
            return 3
        if not REF:
            return 5
        return N()
    if not D:
        if (UD or U) and REF:
            if INC:
                return C(False)
            return 7 if not PEERS else upward(0)
        return J(False) if INC else 7
    if not UD:
        if not U:
            return 3
        if REF:
            return N()
        return J(False)
    if not REF:
        return 3
    return N()


for i in range(1 << len(NAMES)):
    print(decide({n: bool(i >> k & 1) for k, n in enumerate(NAMES)}))

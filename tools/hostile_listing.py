"""Hostile listings for the test services of ours (imported by the doubles
and the HTTP responder): pages of a paged listing that a broken or hostile
service could hand out, one scheme for every provider.

A test writes FOLDER/hostile-listings, JSON [[text, mode], ...]; a listing
whose place (the prefix or the path it lists, as the service reads it)
holds a rule's text gets, instead of what the store holds, the pages of the
first such rule's mode. The rules are read afresh at each listing, so that a
test changes them as it goes. Each page served appends a line
"<place>\\t<mode>\\t<n>" to FOLDER/hostile-pages, n the page's number since
the place's last listing asked without a token (0 for that one).

The n-th page holds one name (relative to the place) and hands on a token:
  same       "k%07d" % n; the token "TOKA" every time
  alternate  "k%07d" % n; "TOKA", "TOKB" in turn
  cycle3     "k%07d" % n; "TOKA", "TOKB", "TOKC" in turn
  backward   "k%07d" % (9999999 - n), every page before the last; a new
             token "T<n>" each page
  fresh      "k%07d" % n, a new name and a new token "T<n>" each page, for
             ever
"""

import json
import os
import threading

_LOCK = threading.Lock()
_PAGES = {}  # place -> pages served since its last listing without a token
_CYCLES = {"same": ["TOKA"], "alternate": ["TOKA", "TOKB"], "cycle3": ["TOKA", "TOKB", "TOKC"]}


def page(folder, place, token):
    """The names and the next token of the page for this listing, or None
    when no rule names the place (the store answers)."""
    try:
        with open(os.path.join(folder, "hostile-listings")) as rules_file:
            rules = json.load(rules_file)
    except (OSError, ValueError):
        return None
    mode = next((mode for text, mode in rules if text in place), None)
    if mode is None:
        return None
    with _LOCK:
        n = _PAGES[place] + 1 if token and place in _PAGES else 0
        _PAGES[place] = n
        with open(os.path.join(folder, "hostile-pages"), "a") as pages:
            pages.write("%s\t%s\t%d\n" % (place, mode, n))
    if mode in _CYCLES:
        cycle = _CYCLES[mode]
        return ["k%07d" % n], cycle[n % len(cycle)]
    if mode == "backward":
        return ["k%07d" % (9999999 - n)], "T%d" % n
    return ["k%07d" % n], "T%d" % n

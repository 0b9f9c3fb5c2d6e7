"""The harness's one way to wait: wait_until, a predicate asked again and again on one clock
(time.monotonic) until it comes true or the wait's limit passes. Every wait of the harness is
bounded so."""

import time


def wait_until(predicate, limit, every=0.02):
    """Calls PREDICATE every EVERY seconds until it is true, for at most LIMIT seconds on the
    monotonic clock; returns whether it came true (asked once more at the limit)."""
    end = time.monotonic() + limit
    while True:
        if predicate():
            return True
        left = end - time.monotonic()
        if left <= 0:
            return bool(predicate())
        time.sleep(min(every, left))

"""Live blocks by the pool class or heap band that serves their size: from
the size histogram when there is one, else at each site's mean size."""

import bisect

from ..constants import LARGE_BLOCK, POOL_CLASSES

HEAP_BANDS = (128, 256, 512, 1024, 2048, 4096, 8192, LARGE_BLOCK - 1)
# The largest caller's size of each row but the last (large blocks).
SIZE_LIMITS = tuple(g - 4 for g in POOL_CLASSES) + HEAP_BANDS


def thousands(n):
    return "{:,}".format(n)


def size_labels():
    """(served by, the caller's sizes, "pool" | "heap") of each row."""
    # A request of 0 bytes is recorded as 1, so class 4 serves none.
    labels = [("class %d" % POOL_CLASSES[0], "none", "pool")]
    for i, gross in enumerate(POOL_CLASSES[1:], 1):
        first, last = (0 if i == 1 else POOL_CLASSES[i - 1] - 3), gross - 4
        labels.append(("class %d" % gross, "%d B" % last if first == last else
                       "%d–%d B" % (first, last), "pool"))
    low = POOL_CLASSES[-1] - 3
    for high in HEAP_BANDS:
        labels.append(("heap", "%s–%s B" % (thousands(low), thousands(high)), "heap"))
        low = high + 1
    labels.append(("heap", "≥ %s B" % thousands(LARGE_BLOCK), "heap"))
    return labels


def row_of(size):
    """The row of a caller's block size."""
    return bisect.bisect_left(SIZE_LIMITS, size)


def size_rows(report, histogram):
    """One row per pooled class and heap band: label, sizes, kind, blocks,
    bytes, peak blocks."""
    rows = [[a, b, kind, 0, 0, 0] for a, b, kind in size_labels()]
    if histogram is not None:
        for size, (current, peak) in histogram["sizes"].items():
            row = rows[row_of(size)]
            row[3] += current
            row[4] += current * size
            row[5] += peak
        large = rows[-1]
        large[3], large[5] = histogram["large"]
        large[4] = histogram["bytes"][0] - sum(r[4] for r in rows[:-1])
    else:
        for site in report["sites"]:
            blocks, size_sum = site["currentNumAllocs"], site["currentTotalSize"]
            if blocks <= 0 or size_sum <= 0:
                continue
            row = rows[row_of(size_sum // blocks)]
            row[3] += blocks
            row[4] += size_sum
    return rows

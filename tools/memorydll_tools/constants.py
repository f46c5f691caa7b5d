"""What the library's C++ side and these tools must agree on; a test reads
the C++ sources and compares, so a change on one side alone fails."""

# The leak report's first line (src/diag/alloc_site_table.cpp).
REPORT_HEAD = "# Leak report format v1.10"
# The per-frame timeline's header line (src/diag/tracking/timeline.h).
TIMELINE_HEADER = ("frame\ttime_s\tlive_bytes_pooled\tlive_blocks_pooled\tlive_bytes_heap\t"
                   "live_blocks_heap\tallocations\treleases\tlargest_allocation\tphysic_frames")
# The blocks file's first line (src/diag/tracking/blocks_file.cpp).
BLOCKS_HEAD = "# MemoryDll blocks v1"
# The last line of a whole timeline and blocks file (src/diag/tracking/timeline.h,
# src/diag/tracking/blocks_file.cpp); files of libraries before it end without.
END_MARK = "# end"
# The categories file's first line (src/diag/tracking/categories.cpp).
CATEGORIES_HEAD = "# MemoryDll categories v1"
# A snapshot's first line (src/diag/tracking/snapshots.cpp).
SNAPSHOT_HEAD = "%% memorydll snapshot v1"
# Gross sizes of the 17 pooled classes (src/alloc/chunk_pools.h); a caller's
# block takes 4 bytes more.
POOL_CLASSES = (4, 8, 12, 16, 20, 24, 28, 32, 48, 58, 64, 68, 72, 76, 80, 84, 88)
# The size from which the histogram counts a block as large (src/stats/histogram.h).
LARGE_BLOCK = 10000

# The report tool's name, as its messages and its server say it.
PROGRAM = "memorydll-report"

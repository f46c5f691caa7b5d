"""What the inputs say once read: runs, the names of their frames, the rows
of sites (one run's, or two runs' matched) and the block sizes."""

"""One module per file format the tracking build writes; each reads its
format, checks it in full and says where it is wrong."""

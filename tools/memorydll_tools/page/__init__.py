"""The page: the offline page of one run or two compared, the live page's parts, and their assets."""

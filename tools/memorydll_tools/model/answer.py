"""One run, or two compared, with every frame named and the rows made: what
the page, the summary and the folded stacks are made of."""

from .names import name_frames, run_modules, shares_symbolized_frame, shorten_paths, source_root
from .rows import make_rows


class Answer:
    def __init__(self, new, base, symbolizer, using, symbolize=None):
        self.new, self.base = new, base
        runs = [new] + ([base] if base is not None else [])
        modules = [run_modules(run["report"], symbolizer) for run in runs]
        maps = [name_frames(run["report"], symbolizer, using, symbolize, m)
                for run, m in zip(runs, modules)]
        self.names = maps[0]
        self.base_names = maps[1] if base is not None else None
        self.root = source_root(maps)
        shorten_paths(maps, self.root, symbolizer, modules)
        self.shared = shares_symbolized_frame(self.names, self.base_names) if base else True
        self.rows = make_rows(new["report"], self.names, base and base["report"], self.base_names)

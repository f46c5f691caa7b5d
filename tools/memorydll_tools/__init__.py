"""The report tools' code, read by tools/memorydll-report and
tools/memorydll-symbolize. Layers, top to bottom; a module imports only the
layers below its own:

    cli          the two programs' command lines
    server       --serve DIR: the snapshot cache and the HTTP handler
    page         the offline page and the live page's parts, with their assets
    outputs      the JSON summary, folded stacks, the all-or-nothing writer
    model        runs, frame names, rows and sizes
    symbols      naming addresses through the modules' files
    formats      one module per file format, each reading and checking it
    constants    what the library's C++ side writes and must agree on
"""

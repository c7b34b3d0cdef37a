"""``python -m quintap``: the same command line as the ``quintap`` script."""

from .cli import main

# Only when run: tools that import every submodule (documentation builders,
# pydoc) must not start the command line.
if __name__ == "__main__":
    raise SystemExit(main())

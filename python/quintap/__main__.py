"""``python -m quintap``: the same command line as the ``quintap`` script."""

from .cli import main

raise SystemExit(main())

"""`python -m orvantel`: the same command as the `orvantel` script."""

from orvantel.cli import main

main()

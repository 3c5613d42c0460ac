import sys

from kavo.cli import main

sys.exit(main())

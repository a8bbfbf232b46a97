import sys
from pathlib import Path

# The package from this checkout unless an installed one is asked for.
here = Path(__file__).resolve().parent
if "morvel" not in sys.modules:
    sys.path.insert(0, str(here.parent))

#!/usr/bin/env python3
"""The code of the spawning helper's clones runs in the program's memory beside its threads: it
must call nothing outside its own object (no library function, no lazily bound symbol, no
sanitizer or coverage hook). Fails when `nm -u` finds an undefined symbol other than the GOT's
own in that object."""

import subprocess
import sys
from pathlib import Path

objects = [Path(o) for o in sys.argv[1:] if Path(o).name == "supervisor.cpp.o"]
if len(objects) != 1:
    sys.exit(f"expected one supervisor.cpp.o among the objects, found {len(objects)}")
undefined = subprocess.run(["nm", "-u", str(objects[0])], capture_output=True, text=True, check=True).stdout.split()
needed = [name for name in undefined if name not in ("U", "_GLOBAL_OFFSET_TABLE_")]
if needed:
    sys.exit(f"{objects[0]} needs symbols from elsewhere: {', '.join(needed)}")
print(f"{objects[0].name}: needs nothing from elsewhere")

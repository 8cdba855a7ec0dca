#!/usr/bin/env python3
"""Rewrites every seed corpus under fuzz/corpus/ by running each
make_<target>_corpus.py of this folder."""
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

for script in sorted(glob.glob(os.path.join(HERE, "make_*_corpus.py"))):
    subprocess.run([sys.executable, script], check=True)

import os
import sys

build = os.environ.get("KIV_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
sys.path.insert(0, os.path.join(os.path.abspath(build), "python"))

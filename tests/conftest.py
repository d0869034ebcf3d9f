"""Test-run isolation: a temporary database and no usage reporting.

The environment is set before the package is first imported, so the import never touches the
user's data directory or the network.
"""
import os
import sys
import tempfile
import types

_TMP = tempfile.mkdtemp(prefix="ruko-tests-")
os.environ.setdefault("RUKO_DSN", "sqlite:///" + os.path.join(_TMP, "ruko.db"))
# A loaded module of this name switches usage reporting off for the whole process.
sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))
# Great Expectations' own usage statistics stay off for the contexts that tests build themselves.
os.environ.setdefault("GE_USAGE_STATS", "FALSE")
